#include "Delta.h"

#include "FileUtils.h"
#include "MappedFile.h"
#include "ReleaseStatement.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decode straight into the mapped output
#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Vandrel::Delta {

const char* const kDeltaMagic = "VDELTA1\n";

namespace {

constexpr std::size_t kMagicBytes = 8;
constexpr std::size_t kShaBytes = 32;
constexpr std::size_t kHeaderBytes = kMagicBytes + 1 + 8 + 8 + kShaBytes;
constexpr unsigned char kKindBytes = 0;
// Input is fed to the decoder in slices of this size, so that progress and stops are seen often.
constexpr std::size_t kApplySlice = 1 << 20;

struct CCtxFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

void PutLittleEndian(std::string& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t GetLittleEndian(const unsigned char* in)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

std::string HexToBytes(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string BytesToHex(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0F]);
    }
    return hex;
}

// The window a frame needs to reach from any byte of the target back to the start of the reference.
int WindowLogFor(std::uint64_t reach)
{
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < ZSTD_WINDOWLOG_MAX && (std::uint64_t{1} << log) < reach)
        ++log;
    return log;
}

bool ZstdFailed(std::size_t result, const char* what, std::string& error)
{
    if (!ZSTD_isError(result))
        return false;
    error = std::string(what) + ": " + ZSTD_getErrorName(result);
    return true;
}

}  // namespace

bool MakeDelta(const std::string& referencePath, const std::string& targetPath, const std::string& deltaPath,
               const MakeOptions& options, std::string& error)
{
    MappedFile reference;
    MappedFile target;
    if (!reference.OpenForReading(referencePath, error) || !target.OpenForReading(targetPath, error))
        return false;
    Signing::Sha256 sha;
    sha.Update(reference.Data(), reference.Size());

    std::string delta(kDeltaMagic, kMagicBytes);
    delta.push_back(static_cast<char>(kKindBytes));
    PutLittleEndian(delta, reference.Size());
    PutLittleEndian(delta, target.Size());
    delta += HexToBytes(sha.FinalHex());

    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) {
        error = "cannot start the compressor";
        return false;
    }
    ZSTD_CCtx* const c = context.get();
    const int windowLog = WindowLogFor(static_cast<std::uint64_t>(reference.Size()) + target.Size());
    if (ZstdFailed(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.level), "compression level", error) ||
        ZstdFailed(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "long matching", error) ||
        ZstdFailed(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), "window", error) ||
        ZstdFailed(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum", error) ||
        ZstdFailed(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, options.threads), "threads", error) ||
        ZstdFailed(ZSTD_CCtx_refPrefix(c, reference.Data(), reference.Size()), "reference", error))
        return false;
    std::string frame(ZSTD_compressBound(target.Size()), '\0');
    const std::size_t written = ZSTD_compress2(c, frame.data(), frame.size(), target.Data(), target.Size());
    if (ZstdFailed(written, "cannot compress the delta", error))
        return false;
    frame.resize(written);
    delta += frame;
    return FileUtils::WriteFileAtomically(deltaPath, delta, 0644, error);
}

bool ApplyDelta(const std::string& referencePath, const std::string& deltaPath, const std::string& outputPath,
                const ApplyOptions& options, std::string& error)
{
    MappedFile delta;
    if (!delta.OpenForReading(deltaPath, error))
        return false;
    if (delta.Size() < kHeaderBytes || std::memcmp(delta.Data(), kDeltaMagic, kMagicBytes) != 0 ||
        delta.Data()[kMagicBytes] != kKindBytes) {
        error = deltaPath + " is not a delta";
        return false;
    }
    const unsigned char* header = delta.Data() + kMagicBytes + 1;
    const std::uint64_t referenceSize = GetLittleEndian(header);
    const std::uint64_t targetSize = GetLittleEndian(header + 8);
    const std::string referenceSha = BytesToHex(header + 16, kShaBytes);
    if (options.maxOutputSize > 0 && targetSize > options.maxOutputSize) {
        error = "the delta rebuilds " + std::to_string(targetSize) + " bytes, more than the expected " +
                std::to_string(options.maxOutputSize);
        return false;
    }
    if (!options.referenceSha256.empty() && options.referenceSha256 != referenceSha) {
        error = "the delta was made from another file (SHA-256 " + referenceSha + ")";
        return false;
    }
    MappedFile reference;
    if (!reference.OpenForReading(referencePath, error))
        return false;
    if (reference.Size() != referenceSize) {
        error = "the delta was made from a file of " + std::to_string(referenceSize) + " bytes, not " +
                std::to_string(reference.Size());
        return false;
    }
    const unsigned char* frame = delta.Data() + kHeaderBytes;
    const std::size_t frameSize = delta.Size() - kHeaderBytes;
    if (ZSTD_getFrameContentSize(frame, frameSize) != targetSize) {
        error = "the delta's frame does not announce the " + std::to_string(targetSize) + " bytes of its header";
        return false;
    }

    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    MappedFile output;
    if (!context || !output.CreateForWriting(outputPath, targetSize, error)) {
        if (!context)
            error = "cannot start the decoder";
        return false;
    }
    const auto fail = [&](const std::string& reason) {
        error = reason;
        ::unlink(outputPath.c_str());
        return false;
    };
    ZSTD_DCtx* const d = context.get();
    std::string problem;
    if (ZstdFailed(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX), "window", problem) ||
        ZstdFailed(ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1), "output", problem) ||
        ZstdFailed(ZSTD_DCtx_refPrefix(d, reference.Data(), reference.Size()), "reference", problem))
        return fail(problem);
    ZSTD_outBuffer out{output.MutableData(), output.Size(), 0};
    ZSTD_inBuffer in{frame, 0, 0};
    std::size_t remaining = 1;
    while (in.size < frameSize) {
        in.size = std::min(frameSize, in.size + kApplySlice);
        remaining = ZSTD_decompressStream(d, &out, &in);
        if (ZstdFailed(remaining, "the delta is corrupt", problem))
            return fail(problem);
        if (remaining == 0 && in.pos < frameSize)
            return fail("the delta has bytes after its frame");
        if (options.progress && !options.progress(targetSize == 0 ? 1.0 : double(out.pos) / double(targetSize)))
            return fail("stopped");
    }
    if (remaining != 0 || out.pos != targetSize)
        return fail("the delta ends before the file it rebuilds");
    if (!output.Sync(problem))
        return fail(problem);
    return true;
}

}  // namespace Vandrel::Delta
