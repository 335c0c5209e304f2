#pragma once
// Answers: the body of the answer to "GET /api/resources/TYPE/IDS/PLATFORM/latest", built from a
// release folder. The live server sends it for each request; export writes it into static files, so
// that both hand out the same bytes.
//
// The body is a JSON object whose "resources" list holds the latest release of each product named in
// IDS (joined by ";") in the view of a channel ("latest": the stable releases; a channel's name: its
// releases and the stable ones, ReleaseFolder.h), each product once, in the order asked; a product
// without a release for the platform is left out. A release whose statement has a staged rollout
// carries the release before it in the same view as its member "previous" (an element of the same
// members), for the installations that the rollout has not reached. Each element carries the release's metadata, the installer's size and MD5,
// its permalink under the base URL (/files/TYPE/PRODUCT/VERSION/INSTALLER) and, when both files lie
// beside the installer, the maker's signed statement.
//
// A plain function, run on the caller's thread; safe to call from several threads at once (the folder
// keeps no state and the checksum cache locks itself).

#include "ChecksumCache.h"
#include "ReleaseFolder.h"

#include <cstddef>
#include <functional>
#include <string>

namespace Vandrel::ResourceServer {

// The first path segment of the served installer files.
constexpr const char* kFilesPrefix = "files";

struct Answer {
    std::string body;
    std::size_t count = 0;  // how many releases "resources" lists
};

// `baseUrl` is the scheme and authority the permalinks start with, without a trailing "/"
// ("http://host:port"). `warn` gets one line per release passed over (may be empty). `channel` is ""
// for the stable view ("latest"), else the channel's name.
Answer BuildAnswer(const ReleaseFolder& folder, ChecksumCache& checksums, const std::string& type,
                   const std::string& ids, const std::string& platform, const std::string& baseUrl,
                   const std::function<void(const std::string&)>& warn, const std::string& channel = "");

// Percent-encodes one path segment of a URL.
std::string EncodeSegment(const std::string& segment);

}  // namespace Vandrel::ResourceServer
