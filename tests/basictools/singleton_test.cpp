/*
 * Checks that CSingleton::getInstance builds a single shared instance when two threads ask at
 * once. It also checks that no caller gets the object before its constructor finishes. Finally,
 * after releaseInstance, the next getInstance must build a fresh one.
 */
#include "CSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> gConstructions{0};

class SlowSingleton : public Vandrel::CSingleton<SlowSingleton> {
public:
    SlowSingleton()
    {
        ++gConstructions;
        // The 50 ms sleep keeps the first construction running while the other thread reaches
        // getInstance.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mReady = 7;
    }
    int mReady = 0;
};

}  // namespace

TEST(CSingletonTest, TwoThreadsGetOneInstanceConstructedOnce)
{
    SlowSingleton* seen[2] = {nullptr, nullptr};
    int ready[2] = {0, 0};
    std::thread a([&] {
        seen[0] = &SlowSingleton::getInstance();
        // This reads 7 only if getInstance returned after the constructor had finished.
        ready[0] = seen[0]->mReady;
    });
    std::thread b([&] {
        seen[1] = &SlowSingleton::getInstance();
        ready[1] = seen[1]->mReady;
    });
    a.join();
    b.join();
    EXPECT_EQ(gConstructions.load(), 1);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(ready[0], 7);
    EXPECT_EQ(ready[1], 7);

    SlowSingleton::releaseInstance();
    EXPECT_NE(&SlowSingleton::getInstance(), nullptr);
    EXPECT_EQ(gConstructions.load(), 2) << "a released singleton is created again on next use";
}
