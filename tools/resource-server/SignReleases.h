#pragma once
// SignReleases: the maker's signing step. Writes "<installer>.sig" (a detached Ed25519 signature, see
// ReleaseSignature.h) beside the installer of every release of a release folder, replacing older
// signatures, so that the server hands each one out next to its installer.
//
// A plain function, run on the caller's thread.

#include "ReleaseFolder.h"

#include <functional>
#include <string>

namespace Vandrel::ResourceServer {

// Signs every installer of `folder` with the PEM private key at `privateKeyPath`. `report` gets one
// line per file signed (may be empty). False with the reason in `error` at the first file that
// cannot be signed; `signedCount` counts the files signed until then.
bool SignReleases(const ReleaseFolder& folder, const std::string& privateKeyPath,
                  const std::function<void(const std::string&)>& report, std::size_t& signedCount, std::string& error);

}  // namespace Vandrel::ResourceServer
