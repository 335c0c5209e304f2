#pragma once
// KeysDocumentClient: fetches the maker's keys document ("<server>/keys.txt") and its signature
// ("<server>/keys.txt.sig") from the resource server, verifies them with the root keys
// (Signing::RootKeysSetting()) and refuses an expired document or one older than the highest version
// seen from that server. The highest version is kept per server in the user's state folder
// (StateFolderSetting()), in "<state folder>/keys/<escaped server>.version" (the decimal version and a
// line end), written atomically once a newer document verified.
//
// Runs on the thread that drives the update manager and blocks it until both answers are read or have
// failed; each body is bounded (a longer one is not read on) and the client's limits and cancel flag
// apply (SetLimits, SetCancelFlag, Interrupt from another thread).

#include "KeysDocument.h"
#include "resources/HttpClient.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vandrel::UpdateManager {

// The file that holds the highest keys-document version seen from `server`.
std::string KeysVersionPath(const std::string& stateFolder, const std::string& server);

class KeysDocumentClient : public HttpClient {
public:
    // Fetches, verifies and accepts the keys document of `server` (as the update manager's host is
    // given: "http://host:port" or "host") at `now` (seconds since 1970), then records its version; the
    // document read in `document`, its exact bytes and signature in `signedDocument`. False with the
    // reason in `error`.
    bool Fetch(const std::string& server, const Headers& headers, std::int64_t now, Signing::KeysDocument& document,
               Signing::SignedBytes& signedDocument, std::string& error);

private:
    // The whole body of `url` when it is at most `maxSize` bytes; false with the reason in `error`.
    bool GetBody(const std::string& url, const Headers& headers, std::size_t maxSize, std::string& body,
                 std::string& error);
};

}  // namespace Vandrel::UpdateManager
