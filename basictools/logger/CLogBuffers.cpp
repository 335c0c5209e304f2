#include "logger/CLogBuffers.h"

#include "DyLibPath.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

namespace Vandrel {

CLogBuffers::CLogBuffers() : mImagePath(GetDyLibFullPath()), mData(new char[kDataSize]())
{
}

CLogBuffers::~CLogBuffers()
{
    StopWorkingThread();
}

void CLogBuffers::StartWorkingThread()
{
    if (mWorker.valid())
        return;
    std::cout << "LOG - START THREAD " << mImagePath << std::endl;
    std::lock_guard<std::mutex> lock(mMutex);
    mStop.store(false);
    mRunning.store(true);
    mWorker = std::async(std::launch::async, [this] { WorkerLoop(); });
}

void CLogBuffers::StopWorkingThread()
{
    if (!mWorker.valid())
        return;
    std::cout << "LOG - STOP THREAD asked " << mImagePath << std::endl;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop.store(true);
        mRunning.store(false);
        mWorker.get();
    }
    std::cout << "LOG FLUSH DONE " << mImagePath << std::endl;
}

bool CLogBuffers::AppendToSlot(std::size_t index, const std::string& text)
{
    if (index >= kSlotCount)
        return false;
    Slot& slot = mSlots[index];
    char* area = mData.get() + index * kSlotSize;
    std::uint64_t write = slot.mWritePosition.load(std::memory_order_relaxed);
    const std::uint64_t read = slot.mReadPosition.load(std::memory_order_acquire);
    const std::uint64_t pending = (write + kSlotSize - read) % kSlotSize;
    const std::size_t room = kSlotSize - 1 - pending;
    const std::size_t count = std::min(room, text.size());
    for (std::size_t i = 0; i < count; ++i) {
        area[write] = text[i];
        write = (write + 1) % kSlotSize;
    }
    slot.mWritePosition.store(write, std::memory_order_release);
    slot.mInUse.store(true, std::memory_order_release);
    return count == text.size();
}

void CLogBuffers::DrainSlot(Slot& slot, std::size_t index)
{
    const std::uint64_t write = slot.mWritePosition.load(std::memory_order_acquire);
    const std::uint64_t read = slot.mReadPosition.load(std::memory_order_acquire);
    if (write == read)
        return;
    const char* area = mData.get() + index * kSlotSize;
    char* scratch = mData.get() + kSlotCount * kSlotSize;
    std::size_t length = 0;
    if (write > read) {
        length = write - read;
        std::memcpy(scratch, area + read, length);
    } else {
        const std::size_t tail = kSlotSize - read;
        std::memcpy(scratch, area + read, tail);
        std::memcpy(scratch + tail, area, write);
        length = tail + write;
    }
    scratch[length] = '\0';
    slot.mReadPosition.exchange(write, std::memory_order_acq_rel);
    std::cout.write(scratch, static_cast<std::streamsize>(length));
    std::cout.flush();
}

void CLogBuffers::WorkerLoop()
{
    for (;;) {
        const bool stopRequested = mStop.load();
        for (std::size_t i = 0; i < kSlotCount; ++i) {
            Slot& slot = mSlots[i];
            if (slot.mInUse.load(std::memory_order_acquire))
                DrainSlot(slot, i);
        }
        OnWorkerPass();
        if (stopRequested)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace Vandrel
