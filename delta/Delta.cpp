#include "Delta.h"

#include "Digests.h"
#include "FileUtils.h"
#include "MappedFile.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "TextCodes.h"
#include "ZipLayout.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decode straight into the mapped output
#include <zlib.h>
#include <zstd.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Vandrel::Delta {

const char* const kDeltaMagic = "VDELTA1\n";

namespace {

constexpr std::size_t kMagicBytes = 8;
constexpr std::size_t kShaBytes = 32;
constexpr std::size_t kHeaderBytes = kMagicBytes + 1 + 8 + 8 + kShaBytes;
constexpr unsigned char kKindBytes = 0;
constexpr unsigned char kKindZip = 1;
constexpr std::size_t kInflateRecordBytes = 3 * 8;
constexpr std::size_t kDeflateRecordBytes = 3 * 8 + 5;
// Deflate never shrinks data by more than about 1032:1, so no honest entry inflates beyond this.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// The most inflated bytes a zip recipe may add, as a multiple of the file they come from: the rebuild
// reserves room for them beside the files, so a recipe cannot make it reserve a thousand times the
// signed size. The maker keeps its recipes within the same bound.
constexpr std::uint64_t kMaxRecipeRatio = 16;
constexpr std::uint64_t kMaxEntryBytes = 0xFFFFFFFF;  // zip entries without zip64 sizes
constexpr std::size_t kAlignment = SplicedMapping::kSpliceAlignment;
// Input is fed to the decoder in slices of this size, so that progress, stops and finished bytes are
// seen often: a small delta decodes to much output per byte (a run copied from the reference).
constexpr std::size_t kApplySlice = 4096;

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

std::uint64_t AlignUp(std::uint64_t size)
{
    return (size + kAlignment - 1) / kAlignment * kAlignment;
}

// How a writer ended its deflate stream: at once, or (as Poco's Zip does) with a sync flush first,
// which leaves an empty stored block and a final empty block at the end.
constexpr int kEndFinish = 0;
constexpr int kEndSyncFlushFirst = 1;

// The zlib settings that recompress an entry's inflated data into its exact stored bytes.
struct DeflateSettings {
    int level = 6;
    int memLevel = 8;
    int strategy = Z_DEFAULT_STRATEGY;
    int windowBits = 15;
    int ending = kEndFinish;
};

// An old entry the rebuild inflates: its compressed bytes in the reference and its inflated size.
struct InflateStep {
    std::uint64_t offset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
};

// A new entry the rebuild recompresses: where its compressed bytes go in the target, and how.
struct DeflateStep {
    std::uint64_t offset = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    DeflateSettings settings;
};

// The entries a zip-aware delta inflates and recompresses, both in ascending order of offset and not
// overlapping, and the inflated bytes they add after the reference and after the target.
struct ZipRecipe {
    std::vector<InflateStep> inflates;
    std::vector<DeflateStep> deflates;
    std::uint64_t referenceExtra = 0;
    std::uint64_t targetExtra = 0;
};

// Inflates a raw deflate stream that must fill `out` exactly and end exactly at the end of `in`.
// One call with everything in place: it finishes or fails, whatever the bytes are.
bool InflateExactly(const unsigned char* in, std::size_t inSize, unsigned char* out, std::size_t outSize)
{
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = static_cast<uInt>(inSize);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(outSize);
    const int result = inflate(&stream, Z_FINISH);
    const bool exact = result == Z_STREAM_END && stream.avail_in == 0 && stream.avail_out == 0;
    inflateEnd(&stream);
    return exact;
}

bool StartDeflate(z_stream& stream, const DeflateSettings& settings)
{
    stream = z_stream{};
    return deflateInit2(&stream, settings.level, Z_DEFLATED, -settings.windowBits, settings.memLevel,
                        settings.strategy) == Z_OK;
}

// Compresses `in` into exactly `outSize` bytes at `out`; false when the result would be any other size.
bool DeflateExactly(const DeflateSettings& settings, const unsigned char* in, std::size_t inSize, unsigned char* out,
                    std::size_t outSize)
{
    z_stream stream;
    if (!StartDeflate(stream, settings))
        return false;
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = static_cast<uInt>(inSize);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(outSize);
    int result = Z_OK;
    if (settings.ending == kEndSyncFlushFirst) {
        // A complete flush leaves room in the output: the final block still follows.
        result = deflate(&stream, Z_SYNC_FLUSH);
        if (result != Z_OK || stream.avail_in != 0 || stream.avail_out == 0) {
            deflateEnd(&stream);
            return false;
        }
    }
    result = deflate(&stream, Z_FINISH);
    // zlib cannot tell that an output filled to the last byte is complete; one more call with a little
    // room of its own must then finish without writing anything.
    unsigned char spare[64];
    if (result == Z_OK && stream.avail_out == 0) {
        stream.next_out = spare;
        stream.avail_out = sizeof spare;
        result = deflate(&stream, Z_FINISH);
    }
    const bool exact = result == Z_STREAM_END && (stream.avail_out == 0 || stream.next_out == spare);
    deflateEnd(&stream);
    return exact;
}

// Whether compressing `raw` with `settings` gives exactly `stored`; compares as it goes and stops at
// the first difference, so a wrong guess costs about one deflate block.
bool Reproduces(const DeflateSettings& settings, const unsigned char* raw, std::size_t rawSize,
                const unsigned char* stored, std::size_t storedSize)
{
    z_stream stream;
    if (!StartDeflate(stream, settings))
        return false;
    stream.next_in = const_cast<unsigned char*>(raw);
    stream.avail_in = static_cast<uInt>(rawSize);
    unsigned char chunk[1 << 14];
    std::size_t produced = 0;
    bool same = true;
    bool flushed = settings.ending == kEndFinish;
    int result = Z_OK;
    while (same && result == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        result = deflate(&stream, flushed ? Z_FINISH : Z_SYNC_FLUSH);
        flushed = flushed || (stream.avail_in == 0 && stream.avail_out != 0);
        const std::size_t count = sizeof chunk - stream.avail_out;
        same = (result == Z_OK || result == Z_STREAM_END) && count <= storedSize - produced &&
               std::memcmp(chunk, stored + produced, count) == 0;
        produced += count;
    }
    deflateEnd(&stream);
    return same && result == Z_STREAM_END && produced == storedSize;
}

// The settings that reproduce an entry, the most common first: zlib's default level and memory,
// then every other level with the default and the largest memory level, each ended at once and then
// after a sync flush.
bool FindDeflateSettings(const unsigned char* raw, std::size_t rawSize, const unsigned char* stored,
                         std::size_t storedSize, DeflateSettings& found)
{
    static const int levels[] = {6, 9, 1, 5, 4, 3, 2, 7, 8};
    for (int ending : {kEndFinish, kEndSyncFlushFirst}) {
        for (int memLevel : {8, 9}) {
            for (int level : levels) {
                DeflateSettings settings;
                settings.level = level;
                settings.memLevel = memLevel;
                settings.ending = ending;
                if (Reproduces(settings, raw, rawSize, stored, storedSize)) {
                    found = settings;
                    return true;
                }
            }
        }
    }
    return false;
}

// Plans a zip-aware delta: every deflated entry of the target whose compressed bytes are not in the
// reference and that zlib reproduces is inflated in the expanded target (its place in the archive
// zeroed, its data after the archive), and the reference entry of the same name is inflated after the
// reference, so that the frame matches data against data. False when either file is not a zip or no
// entry qualifies: the byte kind then serves as well.
bool PlanZipDelta(const MappedFile& reference, const MappedFile& target, std::uint64_t budget, ZipRecipe& recipe,
                  std::string& referenceExtra, std::string& targetExtra)
{
    std::vector<ZipEntry> oldEntries;
    std::vector<ZipEntry> newEntries;
    if (!ReadZipLayout(reference.Data(), reference.Size(), oldEntries) ||
        !ReadZipLayout(target.Data(), target.Size(), newEntries))
        return false;
    std::map<std::string, const ZipEntry*> oldByName;
    std::multimap<std::pair<std::uint32_t, std::uint64_t>, const ZipEntry*> oldByContent;
    for (const ZipEntry& entry : oldEntries) {
        oldByName.emplace(entry.mName, &entry);
        oldByContent.emplace(std::make_pair(entry.mCrc, entry.mCompressedSize), &entry);
    }
    const auto inReference = [&](const ZipEntry& entry) {
        const auto range = oldByContent.equal_range({entry.mCrc, entry.mCompressedSize});
        for (auto it = range.first; it != range.second; ++it) {
            if (std::memcmp(reference.Data() + it->second->mDataOffset, target.Data() + entry.mDataOffset,
                            entry.mCompressedSize) == 0)
                return true;
        }
        return false;
    };
    const auto plausible = [](const ZipEntry& entry) {
        return entry.mMethod == kZipDeflated && entry.mSize > 0 &&
               entry.mSize <= entry.mCompressedSize * kMaxInflateRatio;
    };

    std::vector<const ZipEntry*> oldToInflate;
    std::vector<std::pair<const ZipEntry*, std::string>> newToDeflate;
    std::uint64_t recompressed = 0;
    for (const ZipEntry& entry : newEntries) {
        if (!plausible(entry) || (budget > 0 && entry.mSize > budget - recompressed) ||
            entry.mSize > target.Size() * kMaxRecipeRatio - recompressed || inReference(entry))
            continue;
        std::string raw(entry.mSize, '\0');
        const unsigned char* stored = target.Data() + entry.mDataOffset;
        DeflateSettings settings;
        if (!InflateExactly(stored, entry.mCompressedSize, reinterpret_cast<unsigned char*>(raw.data()), raw.size()) ||
            !FindDeflateSettings(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), stored,
                                 entry.mCompressedSize, settings))
            continue;
        recompressed += entry.mSize;
        DeflateStep step{entry.mDataOffset, entry.mCompressedSize, entry.mSize, settings};
        recipe.deflates.push_back(step);
        newToDeflate.emplace_back(&entry, std::move(raw));
        const auto old = oldByName.find(entry.mName);
        if (old != oldByName.end() && plausible(*old->second))
            oldToInflate.push_back(old->second);
    }
    if (recipe.deflates.empty())
        return false;

    // Entries in archive order keep the steps ascending, as the rebuild requires.
    const auto byOffset = [](const auto& a, const auto& b) { return a.offset < b.offset; };
    std::sort(recipe.deflates.begin(), recipe.deflates.end(), byOffset);
    std::sort(newToDeflate.begin(), newToDeflate.end(),
              [](const auto& a, const auto& b) { return a.first->mDataOffset < b.first->mDataOffset; });
    for (const auto& entry : newToDeflate)
        targetExtra += entry.second;
    std::sort(oldToInflate.begin(), oldToInflate.end(),
              [](const ZipEntry* a, const ZipEntry* b) { return a->mDataOffset < b->mDataOffset; });
    oldToInflate.erase(std::unique(oldToInflate.begin(), oldToInflate.end()), oldToInflate.end());
    for (const ZipEntry* entry : oldToInflate) {
        if (entry->mSize > reference.Size() * kMaxRecipeRatio - referenceExtra.size())
            continue;
        std::string raw(entry->mSize, '\0');
        if (!InflateExactly(reference.Data() + entry->mDataOffset, entry->mCompressedSize,
                            reinterpret_cast<unsigned char*>(raw.data()), raw.size()))
            continue;
        recipe.inflates.push_back({entry->mDataOffset, entry->mCompressedSize, entry->mSize});
        referenceExtra += raw;
    }
    recipe.referenceExtra = referenceExtra.size();
    recipe.targetExtra = targetExtra.size();
    return true;
}

// Reads the recipe after the header of a zip-aware delta and checks every number in it against the
// files it describes; `at` moves past it. False with the reason in `error`.
bool ReadZipRecipe(const MappedFile& delta, std::size_t& at, std::uint64_t referenceSize, std::uint64_t targetSize,
                   ZipRecipe& recipe, std::string& error)
{
    const auto take = [&](std::uint64_t& value) {
        if (delta.Size() - at < 8)
            return false;
        value = GetLittleEndian(delta.Data() + at);
        at += 8;
        return true;
    };
    const auto bad = [&](const std::string& what) {
        error = "the delta's zip recipe is invalid: " + what;
        return false;
    };
    // A step's sizes: within its file after the previous step, and an inflated size deflate can give.
    const auto checkStep = [&](std::uint64_t offset, std::uint64_t compressed, std::uint64_t size,
                               std::uint64_t previousEnd, std::uint64_t fileSize, std::uint64_t& extra) {
        if (offset < previousEnd || offset > fileSize || compressed > fileSize - offset)
            return bad("an entry lies outside the archive or overlaps another");
        if (compressed > kMaxEntryBytes || size > kMaxEntryBytes || size > compressed * kMaxInflateRatio)
            return bad("an entry's sizes are impossible");
        // Cannot overflow: the steps do not overlap, so the sum stays under kMaxInflateRatio x fileSize.
        extra += size;
        return true;
    };

    std::uint64_t inflateCount = 0;
    if (!take(inflateCount) || inflateCount > (delta.Size() - at) / kInflateRecordBytes)
        return bad("the count of inflated entries");
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < inflateCount; ++i) {
        InflateStep step;
        take(step.offset);
        take(step.compressedSize);
        take(step.size);
        if (!checkStep(step.offset, step.compressedSize, step.size, end, referenceSize, recipe.referenceExtra))
            return false;
        end = step.offset + step.compressedSize;
        recipe.inflates.push_back(step);
    }
    std::uint64_t deflateCount = 0;
    if (!take(deflateCount) || deflateCount > (delta.Size() - at) / kDeflateRecordBytes)
        return bad("the count of recompressed entries");
    end = 0;
    for (std::uint64_t i = 0; i < deflateCount; ++i) {
        DeflateStep step;
        take(step.offset);
        take(step.compressedSize);
        take(step.size);
        const unsigned char* settings = delta.Data() + at;
        at += 5;
        step.settings = {settings[0], settings[1], settings[2], settings[3], settings[4]};
        if (step.settings.level < 1 || step.settings.level > 9 || step.settings.memLevel < 1 ||
            step.settings.memLevel > 9 || step.settings.strategy > Z_FIXED || step.settings.windowBits < 9 ||
            step.settings.windowBits > 15 || step.settings.ending > kEndSyncFlushFirst || step.compressedSize == 0)
            return bad("an entry's compression settings");
        if (!checkStep(step.offset, step.compressedSize, step.size, end, targetSize, recipe.targetExtra))
            return false;
        end = step.offset + step.compressedSize;
        recipe.deflates.push_back(step);
    }
    if (recipe.referenceExtra > referenceSize * kMaxRecipeRatio || recipe.targetExtra > targetSize * kMaxRecipeRatio)
        return bad("it inflates more than " + std::to_string(kMaxRecipeRatio) + " times the archive");
    return true;
}

void PutZipRecipe(std::string& out, const ZipRecipe& recipe)
{
    PutLittleEndian(out, recipe.inflates.size());
    for (const InflateStep& step : recipe.inflates) {
        PutLittleEndian(out, step.offset);
        PutLittleEndian(out, step.compressedSize);
        PutLittleEndian(out, step.size);
    }
    PutLittleEndian(out, recipe.deflates.size());
    for (const DeflateStep& step : recipe.deflates) {
        PutLittleEndian(out, step.offset);
        PutLittleEndian(out, step.compressedSize);
        PutLittleEndian(out, step.size);
        for (int setting : {step.settings.level, step.settings.memLevel, step.settings.strategy,
                            step.settings.windowBits, step.settings.ending})
            out.push_back(static_cast<char>(setting));
    }
}

// Decodes the frame into `out` (which it must fill exactly) against `prefix`, reporting progress as
// the share of `out` written times `progressScale`, and each slice written below `finalEnd` (the bytes
// the frame writes as the output's final ones) as finished. False with the reason in `problem`.
bool DecodeFrame(const unsigned char* frame, std::size_t frameSize, const unsigned char* prefix, std::size_t prefixSize,
                 unsigned char* out, std::size_t outSize, const ApplyOptions& options, double progressScale,
                 std::uint64_t finalEnd, std::string& problem)
{
    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context) {
        problem = "cannot start the decoder";
        return false;
    }
    ZSTD_DCtx* const d = context.get();
    if (ZstdFailed(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX), "window", problem) ||
        ZstdFailed(ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1), "output", problem) ||
        ZstdFailed(ZSTD_DCtx_refPrefix(d, prefix, prefixSize), "reference", problem))
        return false;
    ZSTD_outBuffer output{out, outSize, 0};
    ZSTD_inBuffer in{frame, 0, 0};
    std::size_t remaining = 1;
    while (in.size < frameSize) {
        in.size = std::min(frameSize, in.size + kApplySlice);
        remaining = ZSTD_decompressStream(d, &output, &in);
        if (ZstdFailed(remaining, "the delta is corrupt", problem))
            return false;
        if (remaining == 0 && in.pos < frameSize) {
            problem = "the delta has bytes after its frame";
            return false;
        }
        if (finalEnd > 0 && options.finished)
            options.finished(std::min<std::uint64_t>(output.pos, finalEnd));
        const double done = outSize == 0 ? 1.0 : double(output.pos) / double(outSize);
        if (options.progress && !options.progress(done * progressScale)) {
            problem = "stopped";
            return false;
        }
    }
    if (remaining != 0 || output.pos != outSize) {
        problem = "the delta ends before the file it rebuilds";
        return false;
    }
    return true;
}

// Runs `work` for each of `count` steps on a few threads, the heaviest steps first so that one large
// entry does not end up last; false when any step fails (the others still end).
template <typename Weight, typename Work>
bool RunSteps(std::size_t count, std::size_t threadCount, Weight weight, Work work)
{
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight(a) > weight(b); });
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto worker = [&] {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            if (!work(order[i]))
                failed = true;
        }
    };
    const std::size_t threads = std::min(threadCount, count);
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < threads; ++i)
            helpers.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads then; the steps still all run.
    }
    worker();
    for (std::thread& helper : helpers)
        helper.join();
    return !failed;
}

// The threads a rebuild uses: `wanted`, or one per core, within 1..kMaxRebuildThreads.
std::size_t RebuildThreads(int wanted)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = wanted > 0 ? static_cast<std::size_t>(wanted) : cores;
    return std::clamp<std::size_t>(count, 1, kMaxRebuildThreads);
}

// Recompresses the recipe's entries from their inflated data at `raw` into their places in `out` (the
// output of `outSize` bytes). Serially on the calling thread, or on `threadCount` workers, the largest
// entries first, while the calling thread reports as finished each part of the output whose entries
// are all done (in order of offset, so the caller hashes right behind the writers) and the progress
// from `progressFrom` to 1 by inflated bytes done. A stop lets the running entries end and starts no
// other. False with the reason in `problem`.
bool RecompressEntries(const std::vector<DeflateStep>& steps, const unsigned char* raw, unsigned char* out,
                       std::uint64_t outSize, std::size_t threadCount, const ApplyOptions& options, double progressFrom,
                       std::string& problem)
{
    const std::size_t count = steps.size();
    std::vector<std::uint64_t> starts(count, 0);
    for (std::size_t i = 1; i < count; ++i)
        starts[i] = starts[i - 1] + steps[i - 1].size;
    const std::uint64_t total = count == 0 ? 0 : starts.back() + steps.back().size;
    const auto compress = [&](std::size_t i) {
        return DeflateExactly(steps[i].settings, raw + starts[i], steps[i].size, out + steps[i].offset,
                              steps[i].compressedSize);
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<char> done(count, 0);
    std::uint64_t doneBytes = 0;
    bool failed = false;
    bool stopped = false;
    std::size_t completed = 0;
    std::size_t finishedEntries = 0;  // the entries before this one in offset order are all done
    std::uint64_t reportedEnd = 0;
    // Called with `mutex` held; reports outside it. False once the caller asks to stop.
    const auto report = [&](std::unique_lock<std::mutex>& lock) {
        while (finishedEntries < count && done[finishedEntries])
            ++finishedEntries;
        const std::uint64_t finalEnd = finishedEntries < count ? steps[finishedEntries].offset : outSize;
        const double fraction = total == 0 ? 1.0 : double(doneBytes) / double(total);
        lock.unlock();
        if (options.finished && finalEnd > reportedEnd)
            options.finished(finalEnd);
        reportedEnd = std::max(reportedEnd, finalEnd);
        const bool goOn = !options.progress || options.progress(progressFrom + (1.0 - progressFrom) * fraction);
        lock.lock();
        return goOn;
    };

    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::size_t next = 0;  // the next entry of `order` a worker takes
    std::vector<std::thread> workers;
    if (threadCount > 1 && count > 1) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return steps[a].size > steps[b].size; });
        const auto work = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            while (next < count && !failed && !stopped) {
                const std::size_t i = order[next++];
                lock.unlock();
                const bool exact = compress(i);
                lock.lock();
                failed = failed || !exact;
                done[i] = 1;
                doneBytes += steps[i].size;
                ++completed;
                changed.notify_all();
            }
        };
        try {
            for (std::size_t i = 0; i < std::min(threadCount, count); ++i)
                workers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer workers then; the calling thread recompresses what no worker took.
        }
        if (!workers.empty()) {
            std::unique_lock<std::mutex> lock(mutex);
            std::size_t seen = 0;
            while (true) {
                changed.wait(lock, [&] { return completed != seen; });
                seen = completed;
                if (!failed && !stopped && !report(lock))
                    stopped = true;
                // Every entry taken is done and no other will be taken.
                if (completed == next && (next == count || failed || stopped))
                    break;
            }
            lock.unlock();
            for (std::thread& worker : workers)
                worker.join();
            if (failed || stopped) {
                problem = failed ? "the delta's zip recipe does not recompress an entry to its size" : "stopped";
                return false;
            }
            return true;
        }
        std::iota(order.begin(), order.end(), std::size_t{0});
    }
    // One thread: the entries in order of offset, each reported as soon as it is done.
    std::unique_lock<std::mutex> lock(mutex);
    for (const std::size_t i : order) {
        lock.unlock();
        if (!compress(i)) {
            problem = "the delta's zip recipe does not recompress an entry to its size";
            return false;
        }
        lock.lock();
        done[i] = 1;
        doneBytes += steps[i].size;
        if (!report(lock)) {
            problem = "stopped";
            return false;
        }
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// The bytes of a delta from `referencePath` to `targetPath`: the zip kind when `options` allow it and
// an entry qualifies, else the byte kind. False with the reason in `error`.
bool BuildDelta(const std::string& referencePath, const std::string& targetPath, const MakeOptions& options,
                std::string& delta, std::string& error)
{
    MappedFile reference;
    MappedFile target;
    if (!reference.OpenForReading(referencePath, error) || !target.OpenForReading(targetPath, error))
        return false;
    Digests::Sha256 sha;
    sha.Update(reference.Data(), reference.Size());

    // The zip kind diffs expanded copies of both files; the byte kind the files themselves.
    ZipRecipe recipe;
    std::string referenceExtra;
    std::string targetExtra;
    const bool zip = options.zipEntries &&
                     PlanZipDelta(reference, target, options.maxRecompressedBytes, recipe, referenceExtra, targetExtra);
    std::string expandedReference;
    std::string expandedTarget;
    const unsigned char* prefix = reference.Data();
    std::size_t prefixSize = reference.Size();
    const unsigned char* content = target.Data();
    std::size_t contentSize = target.Size();
    if (zip) {
        expandedReference.assign(reinterpret_cast<const char*>(reference.Data()), reference.Size());
        expandedReference.resize(AlignUp(reference.Size()), '\0');
        expandedReference += referenceExtra;
        expandedTarget.assign(reinterpret_cast<const char*>(target.Data()), target.Size());
        for (const DeflateStep& step : recipe.deflates)
            std::fill_n(expandedTarget.begin() + step.offset, step.compressedSize, '\0');
        expandedTarget.resize(AlignUp(target.Size()), '\0');
        expandedTarget += targetExtra;
        std::string().swap(referenceExtra);
        std::string().swap(targetExtra);
        prefix = reinterpret_cast<const unsigned char*>(expandedReference.data());
        prefixSize = expandedReference.size();
        content = reinterpret_cast<const unsigned char*>(expandedTarget.data());
        contentSize = expandedTarget.size();
    }

    delta.assign(kDeltaMagic, kMagicBytes);
    delta.push_back(static_cast<char>(zip ? kKindZip : kKindBytes));
    PutLittleEndian(delta, reference.Size());
    PutLittleEndian(delta, target.Size());
    std::string digest;
    TextCodes::FromHex(sha.FinalHex(), digest);
    delta += digest;
    if (zip)
        PutZipRecipe(delta, recipe);

    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) {
        error = "cannot start the compressor";
        return false;
    }
    ZSTD_CCtx* const c = context.get();
    const int windowLog = WindowLogFor(static_cast<std::uint64_t>(prefixSize) + contentSize);
    const auto set = [&](ZSTD_cParameter parameter, int value, const char* what) {
        return value == 0 || !ZstdFailed(ZSTD_CCtx_setParameter(c, parameter, value), what, error);
    };
    if (!set(ZSTD_c_compressionLevel, options.level, "compression level") ||
        !set(ZSTD_c_strategy, options.strategy, "strategy") ||
        !set(ZSTD_c_enableLongDistanceMatching, 1, "long matching") ||
        !set(ZSTD_c_ldmMinMatch, options.ldmMinMatch, "long match length") ||
        !set(ZSTD_c_ldmHashLog, options.ldmHashLog, "long match table") ||
        !set(ZSTD_c_ldmBucketSizeLog, options.ldmBucketSizeLog, "long match buckets") ||
        !set(ZSTD_c_ldmHashRateLog, options.ldmHashRateLog, "long match rate") ||
        !set(ZSTD_c_windowLog, windowLog, "window") || !set(ZSTD_c_checksumFlag, 1, "checksum") ||
        !set(ZSTD_c_nbWorkers, options.threads, "threads") ||
        ZstdFailed(ZSTD_CCtx_refPrefix(c, prefix, prefixSize), "reference", error))
        return false;
    std::string frame(ZSTD_compressBound(contentSize), '\0');
    const std::size_t written = ZSTD_compress2(c, frame.data(), frame.size(), content, contentSize);
    if (ZstdFailed(written, "cannot compress the delta", error))
        return false;
    frame.resize(written);
    delta += frame;
    return true;
}

}  // namespace

double WaitSeconds(std::uint64_t size, double rebuildSeconds, double bytesPerSecond)
{
    return double(size) / bytesPerSecond + rebuildSeconds;
}

KindChoice ChooseKinds(const std::vector<MadeKind>& made, std::uint64_t fullSize, double linkBytesPerSecond)
{
    KindChoice choice;
    const double full = WaitSeconds(fullSize, 0.0, linkBytesPerSecond);
    for (std::size_t i = 0; i < made.size(); ++i) {
        const double wait = WaitSeconds(made[i].size, made[i].rebuildSeconds, linkBytesPerSecond);
        if (wait < full &&
            (choice.primary < 0 ||
             wait < WaitSeconds(made[choice.primary].size, made[choice.primary].rebuildSeconds, linkBytesPerSecond)))
            choice.primary = static_cast<int>(i);
    }
    if (choice.primary < 0)
        return choice;
    // Waits are linear in x = 1 / speed: kind j beats kind k where (size_j - size_k) x + (rebuild_j -
    // rebuild_k) < 0, a half-line. Another kind is kept when its half-lines against the primary and
    // the whole download meet within the plausible links.
    const MadeKind& primary = made[choice.primary];
    for (std::size_t j = 0; j < made.size(); ++j) {
        if (static_cast<int>(j) == choice.primary)
            continue;
        double low = 1.0 / kFastestLink;
        double high = 1.0 / kSlowestLink;
        const auto quicker = [&](double slope, double offset) {
            if (slope > 0)
                high = std::min(high, -offset / slope);
            else if (slope < 0)
                low = std::max(low, -offset / slope);
            else if (offset >= 0)
                high = low;
        };
        quicker(double(made[j].size) - double(primary.size), made[j].rebuildSeconds - primary.rebuildSeconds);
        quicker(double(made[j].size) - double(fullSize), made[j].rebuildSeconds);
        if (low < high && (choice.alternative < 0 || made[j].size < made[choice.alternative].size))
            choice.alternative = static_cast<int>(j);
    }
    return choice;
}

namespace {

// Rebuilds the target from the delta at `deltaPath` into a scratch file beside it, as an updater with
// `threads` cores would; the seconds it took, or a negative number when it failed.
double MeasureRebuild(const std::string& referencePath, const std::string& deltaPath, int threads, std::string& error)
{
    const std::string scratch = deltaPath + ".rebuilt";
    ApplyOptions options;
    options.threads = threads;
    const auto start = std::chrono::steady_clock::now();
    const bool rebuilt = ApplyDelta(referencePath, deltaPath, scratch, options, error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::unlink(scratch.c_str());
    return rebuilt ? seconds : -1.0;
}

}  // namespace

bool MakeDeltaKinds(const std::string& referencePath, const std::string& targetPath, const std::string& bytesPath,
                    const std::string& zipPath, const MakeOptions& options, std::vector<MadeKind>& made,
                    std::string& error)
{
    made.clear();
    const auto removeAll = [&] {
        for (const MadeKind& kind : made)
            ::unlink(kind.path.c_str());
        made.clear();
        return false;
    };
    MakeOptions bytesOnly = options;
    bytesOnly.zipEntries = false;
    for (const bool zip : {false, true}) {
        if (zip && !options.zipEntries)
            break;
        std::string delta;
        if (!BuildDelta(referencePath, targetPath, zip ? options : bytesOnly, delta, error))
            return removeAll();
        if (zip && delta[kMagicBytes] != static_cast<char>(kKindZip))
            break;  // no entry qualifies: the byte kind is all there is
        MadeKind kind;
        kind.kind = zip ? Kind::kZip : Kind::kBytes;
        kind.path = zip ? zipPath : bytesPath;
        kind.size = delta.size();
        if (!FileUtils::WriteFileAtomically(kind.path, delta, 0644, error))
            return removeAll();
        made.push_back(kind);
        made.back().rebuildSeconds = MeasureRebuild(referencePath, kind.path, options.rebuildThreads, error);
        if (made.back().rebuildSeconds < 0) {
            error = "the delta made does not rebuild the target: " + error;
            return removeAll();
        }
    }
    return true;
}

bool MakeDelta(const std::string& referencePath, const std::string& targetPath, const std::string& deltaPath,
               const MakeOptions& options, std::string& error)
{
    std::vector<MadeKind> made;
    if (!MakeDeltaKinds(referencePath, targetPath, deltaPath + ".bytes", deltaPath + ".zip", options, made, error))
        return false;
    // The least wait at the link speed, even where the whole download would be quicker: the caller
    // asked for a delta.
    std::size_t best = 0;
    for (std::size_t i = 1; i < made.size(); ++i) {
        if (WaitSeconds(made[i].size, made[i].rebuildSeconds, options.linkBytesPerSecond) <
            WaitSeconds(made[best].size, made[best].rebuildSeconds, options.linkBytesPerSecond))
            best = i;
    }
    bool moved = true;
    if (::rename(made[best].path.c_str(), deltaPath.c_str()) != 0) {
        error = "cannot rename " + made[best].path + " to " + deltaPath + ": " + std::strerror(errno);
        moved = false;
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (i != best || !moved)
            ::unlink(made[i].path.c_str());
    }
    return moved;
}

bool ApplyDelta(const std::string& referencePath, const std::string& deltaPath, const std::string& outputPath,
                const ApplyOptions& options, std::string& error)
{
    MappedFile delta;
    if (!delta.OpenForReading(deltaPath, error))
        return false;
    if (delta.Size() < kHeaderBytes || std::memcmp(delta.Data(), kDeltaMagic, kMagicBytes) != 0 ||
        (delta.Data()[kMagicBytes] != kKindBytes && delta.Data()[kMagicBytes] != kKindZip)) {
        error = deltaPath + " is not a delta";
        return false;
    }
    const bool zip = delta.Data()[kMagicBytes] == kKindZip;
    const unsigned char* header = delta.Data() + kMagicBytes + 1;
    const std::uint64_t referenceSize = GetLittleEndian(header);
    const std::uint64_t targetSize = GetLittleEndian(header + 8);
    const std::string referenceSha =
        TextCodes::ToHex(std::string(reinterpret_cast<const char*>(header + 16), kShaBytes));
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
    // Sizes beyond the address space cannot be mapped; refusing them here keeps the arithmetic below exact.
    if (targetSize > (std::uint64_t{1} << 48)) {
        error = "the delta rebuilds an impossible " + std::to_string(targetSize) + " bytes";
        return false;
    }
    std::size_t at = kHeaderBytes;
    ZipRecipe recipe;
    if (zip && !ReadZipRecipe(delta, at, referenceSize, targetSize, recipe, error))
        return false;
    const std::uint64_t contentSize = zip ? AlignUp(targetSize) + recipe.targetExtra : targetSize;
    const unsigned char* frame = delta.Data() + at;
    const std::size_t frameSize = delta.Size() - at;
    if (ZSTD_getFrameContentSize(frame, frameSize) != contentSize) {
        error = "the delta's frame does not announce the " + std::to_string(contentSize) + " bytes of its header";
        return false;
    }

    // Everything the rebuild reserves beside the files must fit before any of it is reserved.
    const std::uint64_t reserved = targetSize + (zip ? recipe.referenceExtra + recipe.targetExtra : 0);
    struct statvfs space;
    if (statvfs(FolderOf(outputPath).c_str(), &space) == 0 &&
        static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < reserved) {
        error = "not enough free space to rebuild " + outputPath + ": " + std::to_string(reserved) + " bytes needed";
        return false;
    }
    MappedFile output;
    if (!output.CreateForWriting(outputPath, targetSize, error))
        return false;
    const auto fail = [&](const std::string& reason) {
        error = reason;
        ::unlink(outputPath.c_str());
        return false;
    };
    std::string problem;
    if (!zip) {
        if (!DecodeFrame(frame, frameSize, reference.Data(), reference.Size(), output.MutableData(), output.Size(),
                         options, 1.0, targetSize, problem))
            return fail(problem);
    } else {
        // The old entries' data is inflated after the reference, the frame decodes the archive and the
        // new entries' data after it, and the new entries are compressed into their places.
        const std::string folder = FolderOf(outputPath);
        SplicedMapping expandedReference;
        SplicedMapping expandedOutput;
        if (!expandedReference.Map(reference, false, AlignUp(referenceSize), recipe.referenceExtra, folder, problem) ||
            !expandedOutput.Map(output, true, AlignUp(targetSize), recipe.targetExtra, folder, problem))
            return fail(problem);
        // Each step's inflated data follows the previous step's.
        std::vector<std::uint64_t> starts(recipe.inflates.size());
        for (std::size_t i = 1; i < starts.size(); ++i)
            starts[i] = starts[i - 1] + recipe.inflates[i - 1].size;
        unsigned char* extra = expandedReference.Data() + AlignUp(referenceSize);
        const auto inflateStep = [&](std::size_t i) {
            const InflateStep& step = recipe.inflates[i];
            return InflateExactly(reference.Data() + step.offset, step.compressedSize, extra + starts[i], step.size);
        };
        const std::size_t threads = RebuildThreads(options.threads);
        if (!RunSteps(
                starts.size(), threads, [&](std::size_t i) { return recipe.inflates[i].size; }, inflateStep))
            return fail("the delta's zip recipe names an entry that does not inflate");
        // The frame writes the archive's final bytes up to the first entry that is recompressed.
        const std::uint64_t firstRecompressed = recipe.deflates.empty() ? targetSize : recipe.deflates[0].offset;
        if (!DecodeFrame(frame, frameSize, expandedReference.Data(), expandedReference.Size(), expandedOutput.Data(),
                         expandedOutput.Size(), options, 0.9, firstRecompressed, problem))
            return fail(problem);
        if (!RecompressEntries(recipe.deflates, expandedOutput.Data() + AlignUp(targetSize), expandedOutput.Data(),
                               targetSize, threads, options, 0.9, problem))
            return fail(problem);
        if (options.progress && !options.progress(1.0))
            return fail("stopped");
    }
    // Not flushed to disk here: like a downloaded installer, the output is verified before it is used
    // and again right before it is installed, so a write lost to a crash is found then.
    if (options.finished)
        options.finished(targetSize);
    return true;
}

}  // namespace Vandrel::Delta
