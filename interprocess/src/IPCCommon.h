#pragma once
// The names and the message format shared by the updater and the privileged helper.
// A message is a dictionary with exactly two entries: kPropertySource (string, the sender's client
// name) and kPropertyMessage (data, the message text as bytes without terminator). A reply carries
// its text in kPropertyMessage; its other entries are ignored.
//
// The helper's protocol, in message texts:
//   kGetVersionCommand                  -> the bundle version of the helper's property list
//   kRunCommandPrefix + command line    -> kReplyOk when the command ran and exited with status 0,
//                                          kReplyUpToDate when a package's version is the one already
//                                          installed for its product (nothing ran; a success),
//                                          kFailedPrefix + reason when it ran and failed,
//                                          kRefusedPrefix + reason when its form is not accepted
// A package install command names the product it installs for (type and SKU) after the package, and
// may carry the package's signed release statement and the keys document the updater holds, each as
// base64 of its bytes and 128 hex digits of its signature:
//   <installer> -verboseR -target / -pkg <package> -product <type> <sku> [-statement <b64> <hex>] [-keys <b64> <hex>]

#include "ChannelMessage.h"

#include <string>

namespace Vandrel::IPC {

extern const std::string kMacDomainName;    // "com.Vandrel.": the prefix of every service name
extern const std::string kPropertySource;   // "source"
extern const std::string kPropertyMessage;  // "message"

extern const std::string kGetVersionCommand;  // "GETVERSION"
extern const std::string kRunCommandPrefix;   // "run "
extern const std::string kReplyOk;            // "ok"
extern const std::string kReplyUpToDate;      // "up to date"
extern const std::string kProductOption;      // "-product"
extern const std::string kStatementOption;    // "-statement"
extern const std::string kKeysOption;         // "-keys"
extern const std::string kRefusedPrefix;      // "refused: "
extern const std::string kFailedPrefix;       // "failed: "

// The details of a connection failure after the request had been sent: the service may have acted
// on it, so a command must not be sent again.
extern const std::string kDeliveryUncertain;
// The details of a connection failure before the request was sent, because the service's queue of
// waiting connections stayed full: the service is there, but busy.
extern const std::string kServiceBusy;

// A message dictionary from `source` carrying `message`.
Platform::ChannelMessage CreateMessage(const std::string& source, const std::string& message);

}  // namespace Vandrel::IPC
