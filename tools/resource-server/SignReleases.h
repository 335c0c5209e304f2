#pragma once
// SignReleases: the maker's signing step. For every release of a release folder it writes, beside the
// installer, "<installer>.sig" (a detached Ed25519 signature of the installer, see ReleaseSignature.h)
// and the signed release statement "<installer>.statement" with "<installer>.statement.sig" (see
// ReleaseStatement.h), replacing older ones, so that the server hands them out with the release.
//
// The statement's publication time is the time of signing. Its counter grows from one signing run to
// the next and, within a product, with its versions: a run gives each release of a product its own
// counter, in the order of their versions, from the signing time in seconds or one above the highest
// counter any statement of the product holds, whichever is higher. An updater that has seen a later
// version's statement thus refuses an earlier version's as older, however often both are re-signed.
// The statement names the release's channel (release.json), and keeps the rollout and critical mark
// of the statement signed before for the same installer, when that one is the maker's own: it
// verifies with the signing key or with a key that the folder's keys document lists (so a rotation to
// a new key keeps them). A statement before that is not the maker's own but carries such decisions
// is not replaced unless forced: signing would drop them without a word. Statements expire 30 days
// after signing by default and must be signed again before then (a run over the whole folder renews all).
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

// Statements expire this many days after signing unless the maker asks for none: an updater whose
// mirror keeps serving an old answer then notices the freeze once the statement it names expires.
inline constexpr std::uint64_t kDefaultExpiryDays = 30;

struct SignOptions {
    // The statements expire this many days after signing; 0: never (asked for with --no-expiry).
    std::uint64_t expiryDays = kDefaultExpiryDays;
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
    // Sign even with a key that the folder's keys document does not list (see KeyListedInFolder), and
    // over a statement whose decisions cannot be kept because it verifies with none of `makerKeys`.
    bool force = false;
    // Besides the signing key, the keys whose statements are the maker's own (see MakerKeys).
    std::vector<Signing::PublicKey> makerKeys;
};

// The highest counter of any statement beside an installer of the product `folder` names (by type and
// product folder), read without checking signatures: 0 when there is none.
std::uint64_t HighestCounter(const ReleaseFolder& folder, const std::string& type, const std::string& product);

// Whether updaters that read the keys document of `folder` ("keys.txt" at its top, when there is one)
// would trust `key` at `now`: true when there is no such document (the updaters then trust the keys
// they are given), or when it lists the key unexpired. False with the reason in `error`: a document
// that cannot be read, or one that no longer lists the key (signing with it would make releases
// that every updater refuses). The document's signature is not checked: it is the maker's own folder.
bool KeyListedInFolder(const ReleaseFolder& folder, const Signing::PublicKey& key, std::int64_t now,
                       std::string& error);

// Signs the installer of `release` (its resolved path, names and platform as ReleaseFolder reads them) and
// writes its statement with the counter `options.counter` (the signing time when 0); `statement`
// receives what was stated. `report` gets one line per delta dropped (may be empty). False with the
// reason in `error`; the key is not checked beforehand.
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
