/*
 * Parses one HTTP/1.1 response out of a single buffer. ReadHead finds the blank line that ends a
 * head, parses it with Poco and loops past interim answers, leaving any bytes after the head
 * buffered for the body. BeginBody then sets the framing and starts the speed window. Each Next
 * first takes what the buffer already holds (TakeBuffered, or the chunk state machine in
 * StepChunked) and only then waits one slice in Receive. Fill may move bytes within the buffer, so
 * a view handed out is valid only until the next call.
 */
#include "resources/ResponseReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace Vandrel::UpdateManager {

namespace {

// Bounds the response head and, alike, the trailer section after the last chunk.
const std::size_t kMaxHeadSize = 64 * 1024;
const std::size_t kMaxLineSize = 8 * 1024;

// A chunk-size line: hexadecimal digits, then optional blanks and ";extensions". False for
// anything else or a size that does not fit a signed 64-bit value.
bool ParseChunkSize(const std::string& line, std::int64_t& size)
{
    std::size_t i = 0;
    std::uint64_t value = 0;
    for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
        // Checked before multiplying: a value of at most INT64_MAX >> 4, times 16 plus the largest
        // digit 15, still fits, so an oversized size is refused instead of wrapping.
        if (value > (static_cast<std::uint64_t>(INT64_MAX) >> 4))
            return false;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // A line with no leading digit, such as an empty line or one starting with a blank, is no
    // size. For "1A;name=x" the loop stops at ';' with value 26, and only blanks may stand between
    // the digits and the ';'.
    if (i == 0)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i < line.size() && line[i] != ';')
        return false;
    size = static_cast<std::int64_t>(value);
    return true;
}

// The end of a head ("\r\n\r\n" or "\n\n") in [begin, end): the index just past it, or 0.
std::size_t HeadEnd(const char* begin, const char* end)
{
    // Only LF is searched for, so LF LF, CR LF CR LF and mixed forms all end a head. In CR LF CR
    // LF, the first LF is followed by CR LF, and 4 is returned. Any hit is at least 2, so 0 can
    // mean none.
    for (const char* p = begin; p < end; ++p) {
        if (*p != '\n')
            continue;
        if (p + 1 < end && p[1] == '\n')
            return static_cast<std::size_t>(p + 2 - begin);
        if (p + 2 < end && p[1] == '\r' && p[2] == '\n')
            return static_cast<std::size_t>(p + 3 - begin);
    }
    return 0;
}

}  // namespace

ResponseReader::ResponseReader(std::size_t bufferSize) : mBuffer(bufferSize)
{
}

void ResponseReader::Reset()
{
    mBegin = mEnd = 0;
    mFraming = Framing::kNone;
    mRemaining = 0;
    mChunk = Chunk::kSize;
    mBroken = false;
    mTrailerBytes = 0;
}

int ResponseReader::Fill(ByteSource& source)
{
    // An emptied buffer restarts at offset 0 at no cost. Unread bytes are moved to the front only
    // once the tail is full, so most reads append without copying.
    if (mBegin == mEnd) {
        mBegin = mEnd = 0;
    } else if (mEnd == mBuffer.size()) {
        std::memmove(mBuffer.data(), mBuffer.data() + mBegin, mEnd - mBegin);
        mEnd -= mBegin;
        mBegin = 0;
    }
    const int count = source.ReadSome(mBuffer.data() + mEnd, static_cast<int>(mBuffer.size() - mEnd));
    if (count <= 0)
        return count < 0 ? -1 : 0;
    mEnd += static_cast<std::size_t>(count);
    return count;
}

void ResponseReader::ReadHead(ByteSource& source, Poco::Net::HTTPResponse& response, const std::atomic<bool>* cancel,
                              const TransferLimits& limits, Clock::time_point deadline)
{
    for (;;) {
        const std::size_t end = HeadEnd(mBuffer.data() + mBegin, mBuffer.data() + mEnd);
        if (end > 0) {
            std::istringstream head(std::string(mBuffer.data() + mBegin, end));
            mBegin += end;
            // A fresh object, so that headers of a skipped interim answer do not carry over into
            // the final one.
            response = Poco::Net::HTTPResponse();
            response.read(head);
            const int status = response.getStatus();
            // Interim answers (100 Continue, 103 Early Hints...) precede the real one; 101 would
            // switch protocols, which is never asked for, so it counts as the final answer.
            if (status >= 100 && status < 200 && status != 101)
                continue;
            return;
        }
        if (mEnd - mBegin >= kMaxHeadSize)
            throw Poco::Net::MessageException("response head too large");
        // A cancel is honoured only when nothing can be read at once, so bytes already there are
        // still parsed.
        if (cancel && cancel->load() && !source.WaitReadable(std::chrono::milliseconds(0)))
            throw Poco::TimeoutException("cancelled while waiting for the response");
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            throw Poco::TimeoutException("no complete response head in time");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast truncates, so with 0.4 ms left `left` is 0. The extra millisecond keeps the
        // wait from returning at once and spinning, and the next pass sees the deadline passed. If
        // Fill returns -1, or the wait ends without bytes, the loop runs again and rechecks the
        // cancel and the deadline.
        if (source.WaitReadable(std::min(left + std::chrono::milliseconds(1), limits.slice)) && Fill(source) == 0)
            throw Poco::Net::NoMessageException("connection closed before the response head");
    }
}

void ResponseReader::BeginBody(Framing framing, std::int64_t length, const TransferLimits& limits)
{
    mFraming = framing;
    // Only a Content-Length body counts down from here; for chunks, each size line sets
    // mRemaining. The buffer is kept, since it may already hold the start of the body.
    mRemaining = framing == Framing::kLength ? length : 0;
    mChunk = Chunk::kSize;
    mBroken = false;
    mTrailerBytes = 0;
    mLimits = limits;
    mWindowStart = Clock::now();
    mWindowBytes = 0;
}

bool ResponseReader::TakeLine(std::string& line)
{
    const char* begin = mBuffer.data() + mBegin;
    // Without a newline, every buffered byte belongs to the unfinished line, which is why the
    // whole buffered length is compared with kMaxLineSize.
    const char* newline = static_cast<const char*>(std::memchr(begin, '\n', mEnd - mBegin));
    if (!newline) {
        if (mEnd - mBegin > kMaxLineSize)
            mBroken = true;
        return false;
    }
    const char* last = newline;
    if (last > begin && last[-1] == '\r')
        --last;
    line.assign(begin, last);
    mBegin += static_cast<std::size_t>(newline + 1 - begin);
    return true;
}

ResponseReader::Step ResponseReader::StepChunked(const char*& data, std::size_t& size, bool framingOnly)
{
    std::string line;
    for (;;) {
        // The flag is sticky: once the framing is malformed, every later call reports kBroken
        // without touching the buffer.
        if (mBroken)
            return Step::kBroken;
        switch (mChunk) {
        case Chunk::kSize:
            if (!TakeLine(line))
                return mBroken ? Step::kBroken : Step::kWaiting;
            if (!ParseChunkSize(line, mRemaining))
                return mBroken = true, Step::kBroken;
            mChunk = mRemaining == 0 ? Chunk::kTrailer : Chunk::kData;
            break;
        case Chunk::kData:
            if (mRemaining == 0) {
                mChunk = Chunk::kDataEnd;
                break;
            }
            // With framingOnly (from Complete), no body byte is taken, so a chunk with data left
            // means the body is not known to be complete.
            if (mEnd == mBegin || framingOnly)
                return Step::kWaiting;
            // Example: 10 bytes left in the chunk and 4 buffered give a view of 4 and leave 6.
            // Bytes past the chunk stay buffered for the empty line that must follow it.
            size = static_cast<std::size_t>(std::min<std::int64_t>(mRemaining, std::int64_t(mEnd - mBegin)));
            data = mBuffer.data() + mBegin;
            mBegin += size;
            mRemaining -= static_cast<std::int64_t>(size);
            return Step::kData;
        case Chunk::kDataEnd:
            if (!TakeLine(line))
                return mBroken ? Step::kBroken : Step::kWaiting;
            if (!line.empty())
                return mBroken = true, Step::kBroken;
            mChunk = Chunk::kSize;
            break;
        case Chunk::kTrailer: {
            // Trailer lines are read and dropped; like a head, the section has a size limit, so
            // that a peer cannot keep a finished body open with endless lines.
            const std::size_t before = mBegin;
            if (!TakeLine(line)) {
                // The unfinished line counts too, so the limit holds even when the peer never
                // sends a newline.
                if (mTrailerBytes + (mEnd - mBegin) > kMaxHeadSize)
                    mBroken = true;
                return mBroken ? Step::kBroken : Step::kWaiting;
            }
            mTrailerBytes += mBegin - before;
            if (mTrailerBytes > kMaxHeadSize)
                return mBroken = true, Step::kBroken;
            if (line.empty())
                mChunk = Chunk::kDone;
            break;
        }
        case Chunk::kDone:
            return Step::kEnd;
        }
    }
}

bool ResponseReader::Complete()
{
    switch (mFraming) {
    case Framing::kNone:
        return true;
    case Framing::kLength:
        return mRemaining == 0;
    case Framing::kUntilClose:
        return false;
    case Framing::kChunked: {
        const char* data = nullptr;
        std::size_t size = 0;
        // Consumes framing that is already buffered, such as the empty line after the last data,
        // the zero-size line and the end of the trailers, so the end can be seen without another
        // read.
        return StepChunked(data, size, true) == Step::kEnd;
    }
    }
    return false;
}

bool ResponseReader::TooSlow(Clock::time_point now)
{
    if (now - mWindowStart < mLimits.lowSpeedTime)
        return false;
    const auto seconds = std::chrono::duration<double>(now - mWindowStart).count();
    // With the defaults of 1024 bytes per second over 60 s: after 61 s with 50,000 body bytes the
    // floor is 62,464, so the body is too slow. With 70,000 bytes, the window restarts at `now`
    // with a count of 0.
    if (static_cast<double>(mWindowBytes) < static_cast<double>(mLimits.lowSpeedBytesPerSecond) * seconds)
        return true;
    mWindowStart = now;
    mWindowBytes = 0;
    return false;
}

ResponseReader::Step ResponseReader::Next(ByteSource& source, const std::atomic<bool>* cancel, const char*& data,
                                          std::size_t& size)
{
    // Only body bytes count toward the speed floor: framing (chunk sizes, extensions, trailers)
    // alone must not keep a transfer alive.
    Step step = TakeBuffered(data, size);
    // Buffered bytes are used before any wait, and at most one Receive happens per call, so each
    // Next lasts about one slice at most.
    if (step == Step::kWaiting) {
        Step outcome = Step::kWaiting;
        if (!Receive(source, cancel, outcome))
            return outcome;
        step = TakeBuffered(data, size);  // kWaiting when the read brought framing bytes only
    }
    if (step == Step::kData)
        mWindowBytes += static_cast<std::int64_t>(size);
    return step;
}

ResponseReader::Step ResponseReader::TakeBuffered(const char*& data, std::size_t& size)
{
    switch (mFraming) {
    case Framing::kNone:
        // There is no body to read. For kLength, bytes past the body stay buffered and show in
        // HasLeftover.
        return Step::kEnd;
    case Framing::kLength:
        if (mRemaining == 0)
            return Step::kEnd;
        if (mEnd > mBegin) {
            size = static_cast<std::size_t>(std::min<std::int64_t>(mRemaining, std::int64_t(mEnd - mBegin)));
            data = mBuffer.data() + mBegin;
            mBegin += size;
            mRemaining -= static_cast<std::int64_t>(size);
            return Step::kData;
        }
        break;
    case Framing::kUntilClose:
        if (mEnd > mBegin) {
            size = mEnd - mBegin;
            data = mBuffer.data() + mBegin;
            mBegin = mEnd;
            return Step::kData;
        }
        break;
    case Framing::kChunked:
        return StepChunked(data, size, false);
    }
    return Step::kWaiting;
}

bool ResponseReader::Receive(ByteSource& source, const std::atomic<bool>* cancel, Step& outcome)
{
    // A cancel cuts a wait short; bytes that are already there are still handed on.
    if (cancel && cancel->load() && !source.WaitReadable(std::chrono::milliseconds(0))) {
        outcome = Step::kCancelled;
        return false;
    }
    // Checked before each wait, so a silent peer ends as too slow once a window passes with too
    // few bytes, not only when bytes arrive.
    if (TooSlow(Clock::now())) {
        outcome = Step::kTooSlow;
        return false;
    }
    if (!source.WaitReadable(mLimits.slice)) {
        outcome = Step::kWaiting;
        return false;
    }
    const int count = Fill(source);
    if (count < 0) {
        outcome = Step::kWaiting;  // part of a TLS record: the rest is waited for like any byte
        return false;
    }
    if (count == 0) {
        // A close is the normal end only for a body framed by the close; for a length or chunked
        // body it comes too early.
        outcome = mFraming == Framing::kUntilClose ? Step::kEnd : Step::kBroken;
        return false;
    }
    return true;
}

}  // namespace Vandrel::UpdateManager
