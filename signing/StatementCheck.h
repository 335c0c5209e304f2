#pragma once
// StatementCheck: what a verified release statement must satisfy before its release is taken. The
// updater applies it before a download, the root helper before it runs a package; both pass what
// they know about the product in a StatementExpectation.
//
// The checks, in this order; the first that fails gives the reason:
//   1. the product: the statement's SKU, or its product id, is the product expected (a product may be
//      known by either, as the resource server's answers name it), and its type is the one expected;
//   2. the platform expected;
//   3. the installer file at hand, when the caller has one (the helper: the package it was given);
//   4. the version the server's answer offers, when the caller has one (the updater);
//   5. the channel: a stable release, or one of the channel followed, when the caller follows one;
//   6. no expiry at or before now;
//   7. a counter not below the highest seen for the product (else an older statement offered again);
//   8. a version that ranks above 0 (VersionOrder.h);
//   9. a zip archive, disk image or package of a size that can be downloaded;
//  10. a version newer than the installed one (kInstalled when it is the same, kNotNewer when older);
//  11. a counter above the one of the installed version's statement, when the caller knows it (the
//      helper: a newer release has a newer statement).
//
// Plain function; thread-safe.

#include "ReleaseStatement.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Vandrel::Signing {

struct StatementExpectation {
    std::string mType;                               // the product type
    std::string mProduct;                            // the product's SKU or its product id
    std::string mPlatform;                           // the platform word releases must be for
    std::optional<std::string> mInstaller;           // the installer's file name at hand; none: any
    std::optional<std::string> mVersion;             // the version the answer offers; none: any
    std::optional<std::string> mChannel;             // the channel followed ("": stable only); none: any
    std::int64_t mNow = 0;                           // seconds since 1970 (UTC)
    std::uint64_t mHighestCounter = 0;               // the highest counter seen for the product
    std::string mInstalledVersion;                   // what is installed; a text of rank 0: nothing
    std::optional<std::uint64_t> mInstalledCounter;  // the counter of the installed version's statement
};

enum class StatementVerdict {
    kTake,       // the release to take
    kInstalled,  // the version installed already; nothing else is wrong with the statement
    kNotNewer,   // an older version than the one installed; nothing else is wrong with the statement
    kRefused,    // anything else
};

struct StatementCheck {
    StatementVerdict mVerdict = StatementVerdict::kTake;
    std::string mReason;  // why the release is not taken; "" for kTake
};

StatementCheck CheckStatement(const ReleaseStatement& statement, const StatementExpectation& expectation);

// Whether the file name `name` is of a kind the updater installs: a zip archive, disk image or package
// (".zip", ".dmg", ".pkg").
bool IsInstallerKind(const std::string& name);

// Whether an installation that follows `followed` ("" = stable only) takes a release of `channel`
// ("" = stable): stable releases always, the others only in the channel followed.
bool TakesChannel(const std::string& followed, const std::string& channel);

}  // namespace Vandrel::Signing
