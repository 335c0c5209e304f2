#pragma once
// CLogBuffers: 20 text ring buffers (slots) drained to standard output by a worker thread.
//
// The worker starts with StartWorkingThread() and wakes every 200 ms; each pass copies the pending
// text of every slot in use into a preallocated scratch area and writes it to standard output, so a
// pass allocates nothing. StopWorkingThread() asks for one last full pass and waits for it.
// Writers (AppendToSlot) own their slot's write position; the worker owns the read position, which
// it replaces by an atomic exchange. Start and stop are serialised by a mutex that the worker never
// takes; the stop flag is atomic. After draining the slots, each pass calls OnWorkerPass(), where a
// derived class does its own work on the worker thread (the logger writes its file there).

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace Vandrel {

class CLogBuffers {
public:
    static constexpr std::size_t kSlotCount = 20;
    static constexpr std::size_t kSlotSize = 10000;
    static constexpr std::size_t kDataSize = (kSlotCount + 1) * kSlotSize;  // slots, then scratch

    CLogBuffers();
    virtual ~CLogBuffers();
    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    void StartWorkingThread();
    void StopWorkingThread();

    // Marks a slot as in use and appends text to it; text that does not fit in the free part of the
    // ring (kSlotSize - 1 bytes at most are pending) is cut. Returns false for an unknown slot.
    bool AppendToSlot(std::size_t slot, const std::string& text);

    const std::string& GetImagePath() const { return mImagePath; }
    // A worker runs: started and not yet asked to stop.
    bool IsWorkerRunning() const { return mRunning.load(); }

protected:
    // Called by the worker once per pass, after the slots are drained, and once more on its last
    // pass. A derived class that overrides it must stop the worker before its own members go.
    virtual void OnWorkerPass() {}

private:
    struct Slot {
        std::atomic<std::uint64_t> mReadPosition{0};
        std::atomic<std::uint64_t> mWritePosition{0};
        std::atomic<bool> mInUse{false};
    };

    void WorkerLoop();
    void DrainSlot(Slot& slot, std::size_t index);

    std::string mImagePath;
    std::mutex mMutex;
    std::atomic<bool> mStop{true};
    std::atomic<bool> mRunning{false};
    std::future<void> mWorker;
    std::unique_ptr<char[]> mData;
    std::array<Slot, kSlotCount> mSlots;
};

}  // namespace Vandrel
