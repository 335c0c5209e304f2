#include "IPCCommon.h"

namespace Vandrel::IPC {

const std::string kMacDomainName = "com.Vandrel.";
const std::string kPropertySource = "source";
const std::string kPropertyMessage = "message";

Platform::ChannelMessage CreateMessage(const std::string& source, const std::string& message)
{
    Platform::ChannelMessage dictionary;
    dictionary.SetString(kPropertySource, source);
    dictionary.SetData(kPropertyMessage, message);
    return dictionary;
}

} // namespace Vandrel::IPC
