#pragma once
// The names and the message format shared by the updater and the privileged helper.
// A message is a dictionary with exactly two entries: kPropertySource (string, the sender's client
// name) and kPropertyMessage (data, the message text as bytes without terminator). A reply carries
// its text in kPropertyMessage; its other entries are ignored.

#include "ChannelMessage.h"

#include <string>

namespace Vandrel::IPC {

extern const std::string kMacDomainName;    // "com.Vandrel.": the prefix of every service name
extern const std::string kPropertySource;   // "source"
extern const std::string kPropertyMessage;  // "message"

// A message dictionary from `source` carrying `message`.
Platform::ChannelMessage CreateMessage(const std::string& source, const std::string& message);

} // namespace Vandrel::IPC
