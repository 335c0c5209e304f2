#pragma once
// Delta: a file that rebuilds one installer (the target) from another (the reference), so that an
// updater that kept the installer of the release it has installed downloads only what changed.
//
// A delta file is a small header followed by one zstd frame made in reference mode (the reference's
// bytes are the frame's prefix, matched with long-distance matching):
//
//   "VDELTA1\n"                      8 bytes of magic
//   kind                             1 byte: 0 = the bytes of the file as they are, 1 = zip entries
//   reference size, target size      2 x 8 bytes, little-endian
//   reference SHA-256                32 bytes: the delta applies to exactly this reference
//   [zip recipe]                     kind 1 only, see below
//   zstd frame                       up to the end of the file; its content size is the target size
//                                    (kind 1: the size of the expanded target)
//
// Kind 1 serves zip archives whose entries are deflated. A change inside a deflated entry changes
// its compressed bytes from there to its end, so the bytes of two releases share little. The zip kind
// diffs inflated data instead and recompresses it on the rebuild into the maker's exact bytes:
//   expanded reference = the reference, zeros up to a multiple of 64 KiB, then the inflated data of
//                        the reference entries listed in the recipe, one after another;
//   expanded target    = the target with the listed entries' compressed bytes zeroed, zeros up to a
//                        multiple of 64 KiB, then the inflated data of those entries;
// and the frame rebuilds the expanded target against the expanded reference. The recipe (numbers
// little-endian) lists, each list in ascending order of offset and without overlaps:
//   count (8 bytes), then per reference entry to inflate (raw deflate):
//       offset of its compressed bytes, their length, the inflated length      3 x 8 bytes
//   count (8 bytes), then per target entry to recompress:
//       offset of its compressed bytes, their length, the inflated length      3 x 8 bytes
//       zlib level, memLevel, strategy, window bits (raw deflate), ending      5 x 1 byte
//       (ending 0: Z_FINISH at once; 1: a Z_SYNC_FLUSH first, as Poco's Zip writes)
// The maker lists only target entries whose compressed bytes are not in the reference and that zlib
// reproduces exactly with some settings (it tries the levels and memory levels), and the reference
// entries of the same names; other entries stay as they are and cost their compressed size. Every
// number in a recipe is checked against the files before it is used: a delta cannot make a rebuild
// read or write outside its files, inflate beyond deflate's largest ratio, or loop.
// Which kind serves a user best depends on the link: the zip kind saves bytes but pays its
// recompression on every rebuild. The maker makes both kinds where the zip kind applies, measures each
// rebuild on its own machine (MakeDeltaKinds), and weighs them by the time a user waits: the delta's
// bytes at a link speed plus the rebuild (ChooseKinds). The kind quickest at the reference link speed is
// the one listed for every updater; the other is kept too when some plausible link is served better by it.
//
// Making a delta reads both files whole (memory-mapped; the zip kind also holds the expanded copies
// in memory). Rebuilding maps the reference and the output and decompresses straight into the mapped
// output, so its memory stays small (the decoder's own state) however large the installer; the zip
// kind lays a scratch file (in the output's folder, unlinked at once) right after each mapping for
// the inflated data. The entries are independent deflate streams: they are recompressed on every core
// (at most kMaxRebuildThreads, each with one deflate state), while the calling thread reports each part
// of the output that holds its final bytes, so the caller hashes behind the writers. The rebuilt file is not trusted by
// this module: the caller verifies it against the signed size and hashes of the target before using it.
//
// Plain functions; thread-safe (each call works on its own files).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Vandrel::Delta {

extern const char* const kDeltaMagic;  // "VDELTA1\n"

struct MakeOptions {
    // zstd level. On a 200 MB installer (bench/run-delta-bench) 12 made the smallest delta of those
    // tried, in about 10 s; 9 was 2 % larger, 19 with two workers took 7 minutes for a 4 % larger one
    // (once long-distance matching has found the reference's runs, a finer search gains little).
    int level = 12;
    // zstd worker threads; 0: compress on the calling thread. Workers cut the target into jobs that
    // each miss some matches: 2 made the delta 4 % larger and was no faster.
    int threads = 0;
    // zstd's match finder and its long-distance matcher; 0 leaves the level's choice.
    int strategy = 0;
    int ldmMinMatch = 0;
    int ldmHashLog = 0;
    int ldmBucketSizeLog = 0;
    int ldmHashRateLog = 0;
    // Whether a zip archive may get the zip kind (see above); false: always the byte kind.
    bool zipEntries = true;
    // The link speed, in bytes per second, at which a user's wait is weighed when one kind is chosen
    // (MakeDelta; ChooseKinds for the kind listed for every updater).
    double linkBytesPerSecond = 20e6;
    // Threads of the rebuilds measured on this machine: the cores an updater is expected to have.
    int rebuildThreads = 2;
    // The most inflated bytes the rebuild may recompress (entries are taken in archive order while
    // they fit; the others stay compressed); 0: no limit. Recompressing costs the updater about what
    // deflating the entries cost the writer (seconds for tens of MB), so it saves time only on links
    // slower than that; it always saves bytes.
    std::uint64_t maxRecompressedBytes = 0;
};

// The kinds of delta (the first byte after the magic).
enum class Kind { kBytes = 0, kZip = 1 };

// Link speeds between which a kind is worth keeping for the links it serves best, in bytes per second.
constexpr double kSlowestLink = 0.5e6;
constexpr double kFastestLink = 1e9;
constexpr int kMaxRebuildThreads = 8;

// One kind of delta made for a pair of installers.
struct MadeKind {
    Kind kind = Kind::kBytes;
    std::string path;
    std::uint64_t size = 0;       // the delta file's bytes
    double rebuildSeconds = 0.0;  // its rebuild measured on this machine (MakeOptions::rebuildThreads)
};

// The time a user waits for a file of `size` bytes at `bytesPerSecond`, then `rebuildSeconds`.
double WaitSeconds(std::uint64_t size, double rebuildSeconds, double bytesPerSecond);

// Which of `made` to list for a target of `fullSize` bytes: `primary`, the kind with the least wait at
// `linkBytesPerSecond` among those quicker than the whole download there (none: no delta is worth
// listing), and `alternative`, another kind quicker than both the primary and the whole download at
// some link speed from kSlowestLink to kFastestLink (none: the primary serves every link as well).
struct KindChoice {
    int primary = -1;
    int alternative = -1;
};
KindChoice ChooseKinds(const std::vector<MadeKind>& made, std::uint64_t fullSize, double linkBytesPerSecond);

// Makes the byte kind of delta from `referencePath` to `targetPath` at `bytesPath` and, when both files
// are zips with entries that qualify (and `options` allow it), the zip kind at `zipPath`; rebuilds each
// once into a scratch file beside it to measure the rebuild. `made` gets the kinds made, the byte kind
// first. False with the reason in `error` (and no file left).
bool MakeDeltaKinds(const std::string& referencePath, const std::string& targetPath, const std::string& bytesPath,
                    const std::string& zipPath, const MakeOptions& options, std::vector<MadeKind>& made,
                    std::string& error);

// Writes one delta that rebuilds `targetPath` from `referencePath` to `deltaPath` (atomically: a reader
// sees no file or the whole delta): of the kinds MakeDeltaKinds makes, the one a user waits least for at
// options.linkBytesPerSecond. False with the reason in `error`.
bool MakeDelta(const std::string& referencePath, const std::string& targetPath, const std::string& deltaPath,
               const MakeOptions& options, std::string& error);

struct ApplyOptions {
    // The most bytes the output may have (the signed size of the target); a delta that announces
    // more is refused before anything is written. 0: no limit.
    std::uint64_t maxOutputSize = 0;
    // The SHA-256 (64 lowercase hex digits) the reference must have by the delta's header; empty:
    // not compared. A delta made from another file is refused before anything is written.
    std::string referenceSha256;
    // Called now and then with the fraction done (0..1); returning false stops the rebuild (the
    // output is then removed and the call returns false with "stopped" in `error`).
    std::function<bool(double)> progress;
    // Called on the rebuilding thread with n when bytes [0, n) of the output hold their final bytes
    // (as the frame decodes, up to the first entry the zip kind recompresses, then past each entry as
    // those before it are done; always last with the whole size, and never less than before), so
    // that the caller can hash the output right behind the rebuild instead of reading it again after.
    std::function<void(std::uint64_t)> finished;
    // Threads that recompress the zip kind's entries; 0: one per core. At most kMaxRebuildThreads; 1
    // recompresses on the calling thread. The output is the same whatever the count.
    int threads = 0;
};

// Rebuilds the target from `referencePath` and the delta at `deltaPath` into `outputPath` (replaced
// when it exists; never written through a link). Space for the whole output is reserved first, so a
// full disk is an error, not a crash. On any failure the output is removed and the reason is in
// `error`: a header that does not parse, a reference of another size, a frame that is corrupt or
// does not fill the output exactly.
bool ApplyDelta(const std::string& referencePath, const std::string& deltaPath, const std::string& outputPath,
                const ApplyOptions& options, std::string& error);

}  // namespace Vandrel::Delta
