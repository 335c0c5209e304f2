#pragma once
// Publish: puts one installer into a release folder (ReleaseFolder.h) as a new release of a product.
//
// The release is built in a temporary folder ".publish.XXXXXX" beside its final place
// (ROOT/TYPE/PRODUCT/), filled (the installer, release.json, release-notes.html, and the signature
// and signed statement when a key is given, as SignReleases writes them) and flushed, and only then
// renamed to ROOT/TYPE/PRODUCT/VERSION: a new version by renameat2(RENAME_NOREPLACE), a replaced one
// by renameat2(RENAME_EXCHANGE), after which the old release, now under the temporary name, is
// removed. A server reading the folder therefore sees the whole release or none of it; the server
// passes over the temporary folder (its name is no version), and the next publish of the product
// removes what an interrupted one left. product.json is written for a product's first release when
// a name or a product id is given.
//
// A signed release gets deltas (Delta.h) from the installers of the product's latest earlier releases,
// written into the temporary folder as "<installer>.from-<from-version>.vdelta" and listed in the
// statement, so that an updater that kept one of those installers downloads only the delta. Both kinds
// are made where the zip kind applies, each rebuild is measured on this machine, and the kind a user
// waits least for at the link speed (an option, 20 MB/s by default) is the version's delta; the other
// kind is kept beside it as "<installer>.from-<from-version>.alternative.vdelta" when it serves some link
// from 0.5 MB/s to 1 GB/s better (the updater then picks by its own download speed). Alternatives are
// left out where the statement would have no room for them. The
// from-releases are the highest versions below the new one that an installation which may take the new
// release could have installed: releases for a platform the new one is also for (a release for every
// platform matches any), and of the stable channel or the new release's channel; for a stable release,
// releases of other channels fill the places that stable ones leave. A delta that is not smaller than
// kMaxDeltaPercent of the installer or that no user waits less for than for the whole installer at the
// link speed is left out, and a from-release whose installer cannot be read is skipped, each with a
// report line; neither fails the publish.
//
// Every name (type, SKU, version, product id, platform, the installer's file name) must be a plain
// name that does not start with "."; the type and product folders are opened without following
// links, so nothing is written outside the root. Publishes of one product are serialised by a lock
// (flock) on its folder.
//
// Test hook: when the environment variable VANDREL_PUBLISH_KILL_AFTER_STEP holds a number N, the
// process kills itself (SIGKILL) right after step N: 1 the installer copied into the temporary
// folder, 2 the metadata written, 5 the first delta written (after step 2, before the other deltas and
// step 3), 3 signed, 4 renamed into place (the replaced release not yet removed). Unset (the normal
// case) it does nothing.
//
// A plain function, run on the caller's thread.

#include "SignReleases.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Vandrel::ResourceServer {

inline constexpr const char* kPublishKillAfterStepVariable = "VANDREL_PUBLISH_KILL_AFTER_STEP";
// The temporary folders of publishes under way (or interrupted) start with this.
inline constexpr const char* kPublishTemporaryPrefix = ".publish.";
// Deltas made by default, and at most; a delta at least this share of the installer's size is left out.
inline constexpr std::size_t kDefaultDeltas = 3;
inline constexpr std::size_t kMaxDeltas = 10;
inline constexpr std::uint64_t kMaxDeltaPercent = 90;
inline constexpr double kDefaultLinkMegabytesPerSecond = 20;

struct PublishOptions {
    std::string root;
    std::string type = "soft";
    std::string sku;                                // the product folder's name
    std::string version;                            // the release folder's name; must read as a version
    std::string name;                               // product.json "name" (a product's first release only)
    std::string productId;                          // product.json "product_id" (a product's first release only)
    std::string notes;                              // a file whose bytes become release-notes.html; empty: none
    std::string platform;                           // release.json "platform"; empty: every platform
    std::string minOs;                              // release.json "platform_min_version"
    std::string maxOs;                              // release.json "platform_max_version"
    std::string key;                                // the maker's PEM private key; empty: not signed
    std::uint64_t expiryDays = kDefaultExpiryDays;  // the statement's days until it expires; 0: never
    bool replace = false;                           // an existing release of the version is replaced
    bool allowOlder = false;                        // a version not newer than the latest is published all the same
    std::string channel;                            // release.json "channel" and the statement's; empty: stable
    std::uint64_t rolloutDays = 0;  // with a key: a staged rollout over this many days from now; 0: none
    bool critical = false;          // with a key: the statement marks the release critical
    bool force = false;             // with a key: signed even when the folder's keys document does not list it
    std::string installer;          // the installer file to publish
    // With a key: deltas are made from this many earlier releases (0..kMaxDeltas).
    std::size_t deltas = kDefaultDeltas;
    // The link speed, in MB/s, at which the kind of each delta is chosen (see above).
    double linkMegabytesPerSecond = kDefaultLinkMegabytesPerSecond;
};

// The outcomes; their values are the program's exit statuses.
enum class PublishStatus {
    kPublished = 0,
    kBadInput = 2,    // a name that is not plain, a version that does not read as one
    kBadRoot = 3,     // the release folder cannot be read
    kCannotSign = 5,  // the key cannot be read or the installer cannot be signed
    kExists = 6,      // the version is published already (and no replace was asked for)
    kNotNewer = 7,    // the version is not newer than the latest (and older ones were not allowed)
    kFailed = 8,      // a file cannot be read or written; nothing was published
};

// `report` gets one line per thing done (may be empty); `error` the reason for any other outcome than
// kPublished.
PublishStatus Publish(const PublishOptions& options, const std::function<void(const std::string&)>& report,
                      std::string& error);

}  // namespace Vandrel::ResourceServer
