#pragma once
// SignReleases: the maker's signing step. For every release of a release folder it writes, beside the
// installer, "<installer>.sig" (a detached Ed25519 signature of the installer, see ReleaseSignature.h)
// and the signed release statement "<installer>.statement" with "<installer>.statement.sig" (see
// ReleaseStatement.h), replacing older ones, so that the server hands them out with the release.
//
// The statement's publication time is the time of signing; its counter is that time in seconds unless
// one is given, so that it grows from one signing run to the next without any record kept. The
// statement names the release's channel (release.json), and keeps the rollout and critical mark of
// the statement signed before for the same installer, when that one verifies with the same key. A statement
// with an expiry must be signed again before it expires (a run over the whole folder renews all).
//
// The deltas that statement lists (files "<installer>.from-V.vdelta" beside the installer, see
// ReleaseStatement.h) are kept too, each only while its file is still there with the size and SHA-256
// stated and the installer is still the one it rebuilds; any other is dropped from the new statement
// with a report line. A publish states the deltas it made instead.
//
// A plain function, run on the caller's thread.

#include "ReleaseFolder.h"
#include "ReleaseStatement.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::ResourceServer {

struct SignOptions {
    std::uint64_t expiryDays = 0;  // the statements expire this many days after signing; 0: never
    std::uint64_t counter = 0;     // the statements' counter; 0: the signing time in seconds
    std::string platform = "mac";  // the platform of a release whose release.json names none
    std::int64_t now = 0;          // the signing time in seconds since 1970; 0: the clock's
    // A staged rollout from the signing time over this many days (0: none), and the critical mark.
    // With neither, a release keeps the rollout and mark of the statement signed before for it (when
    // that one verifies with the same key).
    std::uint64_t rolloutDays = 0;
    bool critical = false;
    // The deltas the statement lists, in ascending (byte) order of their from-version. None: those of
    // the statement signed before that still match (see above).
    std::optional<std::vector<Signing::ReleaseDelta>> deltas;
};

// Signs the installer of `release` (its resolved path, names and platform as ReleaseFolder reads them) and
// writes its statement; `statement` receives what was stated. `report` gets one line per delta dropped
// (may be empty). False with the reason in `error`; the key is not checked beforehand.
bool SignRelease(const Release& release, const std::string& privateKeyPath, const SignOptions& options,
                 Signing::ReleaseStatement& statement, std::string& error,
                 const std::function<void(const std::string&)>& report = {});

// ", N deltas" when `statement` lists any, else nothing: the end of a "signed ..." report line.
std::string DeltaCount(const Signing::ReleaseStatement& statement);

// Signs every installer of `folder` with the PEM private key at `privateKeyPath` and writes its
// statement. `report` gets one line per file signed and per delta dropped (may be empty). False with the reason in `error`
// at the first file that cannot be signed; `signedCount` counts the installers signed until then.
bool SignReleases(const ReleaseFolder& folder, const std::string& privateKeyPath, const SignOptions& options,
                  const std::function<void(const std::string&)>& report, std::size_t& signedCount, std::string& error);

}  // namespace Vandrel::ResourceServer
