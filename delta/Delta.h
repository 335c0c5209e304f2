#pragma once
// Delta: a file that rebuilds one installer (the target) from another (the reference), so that an
// updater that kept the installer of the release it has installed downloads only what changed.
//
// A delta file is a small header followed by one zstd frame made in reference mode (the reference's
// bytes are the frame's prefix, matched with long-distance matching):
//
//   "VDELTA1\n"                      8 bytes of magic
//   kind                             1 byte: 0 = the bytes of the file as they are
//   reference size, target size      2 x 8 bytes, little-endian
//   reference SHA-256                32 bytes: the delta applies to exactly this reference
//   zstd frame                       up to the end of the file; its content size is the target size
//
// Making a delta reads both files whole (memory-mapped). Rebuilding maps the reference and the output
// and decompresses straight into the mapped output, so its memory stays small (the decoder's own state)
// however large the installer. The rebuilt file is not trusted by this module: the caller verifies it
// against the signed size and hashes of the target before using it.
//
// Plain functions; thread-safe (each call works on its own files).

#include <cstdint>
#include <functional>
#include <string>

namespace Vandrel::Delta {

extern const char* const kDeltaMagic;  // "VDELTA1\n"

struct MakeOptions {
    int level = 19;  // zstd level; higher makes smaller deltas, more slowly
    int threads = 0;  // zstd worker threads; 0: compress on the calling thread
};

// Writes a delta that rebuilds `targetPath` from `referencePath` to `deltaPath` (atomically: a
// reader sees no file or the whole delta). False with the reason in `error`.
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
};

// Rebuilds the target from `referencePath` and the delta at `deltaPath` into `outputPath` (replaced
// when it exists; never written through a link). Space for the whole output is reserved first, so a
// full disk is an error, not a crash. On any failure the output is removed and the reason is in
// `error`: a header that does not parse, a reference of another size, a frame that is corrupt or
// does not fill the output exactly.
bool ApplyDelta(const std::string& referencePath, const std::string& deltaPath, const std::string& outputPath,
                const ApplyOptions& options, std::string& error);

}  // namespace Vandrel::Delta
