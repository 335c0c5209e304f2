/*
 * Defines the protocol strings shared by the updater and the helper, and builds message
 * dictionaries from them.
 */
#include "IPCCommon.h"

namespace Vandrel::IPC {

const std::string kMacDomainName = "com.Vandrel.";
const std::string kPropertySource = "source";
const std::string kPropertyMessage = "message";

const std::string kGetVersionCommand = "GETVERSION";
const std::string kRunCommandPrefix = "run ";
const std::string kReplyOk = "ok";
const std::string kReplyUpToDate = "up to date";
const std::string kProductOption = "-product";
const std::string kStatementOption = "-statement";
const std::string kKeysOption = "-keys";
const std::string kRefusedPrefix = "refused: ";
const std::string kFailedPrefix = "failed: ";
const std::string kDeliveryUncertain = "the request was sent; whether it was carried out is unknown";
const std::string kServiceBusy = "the service is busy: its queue of waiting connections stayed full";

// The source goes in as a string entry and the text as data, the types a reader asks for with
// GetString and GetData; the dictionary holds exactly these two entries.
Platform::ChannelMessage CreateMessage(const std::string& source, const std::string& message)
{
    Platform::ChannelMessage dictionary;
    dictionary.SetString(kPropertySource, source);
    dictionary.SetData(kPropertyMessage, message);
    return dictionary;
}

}  // namespace Vandrel::IPC
