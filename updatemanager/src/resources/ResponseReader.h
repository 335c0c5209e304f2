#pragma once
// ResponseReader: reads one HTTP/1.1 response from a connection: the head (skipping interim 1xx
// answers) within an overall deadline, then the body framed by Content-Length, by chunks or by
// the end of the connection. A wait for bytes never lasts longer than one short slice, so the
// caller can stop a transfer promptly; a body that arrives slower than a floor for a set time
// ends as too slow instead of holding the transfer open for hours (only body bytes count, not the
// chunk framing). The trailer section after the last chunk is bounded like the head.
//
// Bytes are received straight into the reader's own buffer and handed out as views into it (no
// further copy). Threads: driven by one thread (the HttpClient's); the cancel flag it is given may
// be set from any thread.

#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vandrel::UpdateManager {

// Where a ResponseReader takes its bytes from (a connection).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // True when a read would find bytes (or the end of the connection) within `wait`.
    virtual bool WaitReadable(std::chrono::milliseconds wait) = 0;
    // Reads up to `size` bytes: at least one; 0 when the peer has closed; -1 when nothing can be
    // handed on yet without waiting (a TLS record that has not arrived whole).
    virtual int ReadSome(char* buffer, int size) = 0;
};

struct TransferLimits {
    // The TCP connect and the TLS handshake together must end within this time.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // The whole response head (interim answers included) must arrive within this time; it covers
    // a request and every redirect it follows together.
    std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
    // A body that delivers fewer than lowSpeedBytesPerSecond on average over lowSpeedTime ends
    // too slow (so does one that delivers nothing for that long).
    std::int64_t lowSpeedBytesPerSecond = 1024;
    std::chrono::milliseconds lowSpeedTime{std::chrono::seconds(60)};
    // Longest single wait for bytes; bounds how late a cancel is seen.
    std::chrono::milliseconds slice{100};
};

class ResponseReader {
public:
    enum class Framing { kNone, kLength, kChunked, kUntilClose };
    enum class Step {
        kData,       // `data`/`size` hold body bytes
        kWaiting,    // nothing arrived within one slice; ask again
        kEnd,        // the body is complete
        kBroken,     // the peer closed early, or the framing is malformed
        kCancelled,  // the cancel flag was set
        kTooSlow,    // below the speed floor for the set time
    };

    explicit ResponseReader(std::size_t bufferSize);

    // Forgets buffered bytes and body state (a new request or connection).
    void Reset();
    // Reads interim answers and the final head into `response` by `deadline` (a request and the
    // redirects it leads to share one). Throws Poco::TimeoutException (deadline passed or
    // cancelled) or Poco::Net::MessageException (closed, malformed, too large).
    void ReadHead(ByteSource& source, Poco::Net::HTTPResponse& response, const std::atomic<bool>* cancel,
                  const TransferLimits& limits, std::chrono::steady_clock::time_point deadline);
    void BeginBody(Framing framing, std::int64_t length, const TransferLimits& limits);
    // The next piece of the body; `data` points into the reader's buffer until the next call.
    Step Next(ByteSource& source, const std::atomic<bool>* cancel, const char*& data, std::size_t& size);
    // Processes framing already buffered (no I/O); true when the body is known to be complete.
    bool Complete();
    // Bytes received past the end of the body (the connection is then not reusable).
    bool HasLeftover() const { return mEnd > mBegin; }

private:
    enum class Chunk { kSize, kData, kDataEnd, kTrailer, kDone };
    using Clock = std::chrono::steady_clock;

    // Receives more bytes into the buffer; returns how many (0: the peer closed; -1: none yet).
    int Fill(ByteSource& source);
    // Takes the next line (without CR LF) from the buffer; false when none is complete yet.
    bool TakeLine(std::string& line);
    // Advances the chunk framing over buffered bytes; kData with a view, kWaiting when it needs
    // more bytes, kEnd or kBroken. With `framingOnly`, stops before data (kWaiting).
    Step StepChunked(const char*& data, std::size_t& size, bool framingOnly);
    bool TooSlow(Clock::time_point now);
    // The next piece of the body from the bytes already buffered (no I/O): kData with a view, kEnd,
    // kBroken, or kWaiting when the buffer holds no more of the body.
    Step TakeBuffered(const char*& data, std::size_t& size);
    // Waits at most one slice for bytes and appends them to the buffer: true when some arrived.
    // False with the step that ends the caller's Next: kCancelled, kTooSlow, kWaiting (nothing
    // arrived), or, when the peer closed, kEnd for a body that runs until the close and else kBroken.
    bool Receive(ByteSource& source, const std::atomic<bool>* cancel, Step& outcome);

    std::vector<char> mBuffer;
    std::size_t mBegin = 0;
    std::size_t mEnd = 0;
    Framing mFraming = Framing::kNone;
    std::int64_t mRemaining = 0;  // of a Content-Length body, or of the current chunk
    Chunk mChunk = Chunk::kSize;
    bool mBroken = false;
    std::size_t mTrailerBytes = 0;  // of the trailer section so far, bounded like a head
    TransferLimits mLimits;
    Clock::time_point mWindowStart;
    std::int64_t mWindowBytes = 0;  // body bytes handed out in the window (framing not counted)
};

}  // namespace Vandrel::UpdateManager
