#include "eventsystem.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

struct Ping {
    int mValue;
};

struct Recorder : Vandrel::IEventListener<Ping> {
    explicit Recorder(std::vector<const Recorder*>* order = nullptr) : mOrder(order) {}
    void notify(const Ping& event) override
    {
        mSeen.push_back(event.mValue);
        if (mOrder)
            mOrder->push_back(this);
    }
    std::vector<int> mSeen;
    std::vector<const Recorder*>* mOrder;
};

struct Thrower : Vandrel::IEventListener<Ping> {
    void notify(const Ping&) override { throw std::runtime_error("listener failed"); }
};

}  // namespace

TEST(EventSourceTest, ListenersAreCalledOnceInPointerOrder)
{
    Vandrel::EventSource<Ping> source;
    source.FireEvent(Ping{0});  // no listeners: no effect

    std::vector<const Recorder*> order;
    Recorder listeners[2] = {Recorder(&order), Recorder(&order)};
    Recorder removed;
    source.AddListener(&listeners[1]);
    source.AddListener(&listeners[0]);
    source.AddListener(&listeners[0]);
    source.AddListener(&removed);
    source.RemoveListener(&removed);
    source.RemoveListener(&removed);
    source.FireEvent(Ping{5});

    EXPECT_EQ(listeners[0].mSeen, std::vector<int>{5});
    EXPECT_EQ(listeners[1].mSeen, std::vector<int>{5});
    EXPECT_TRUE(removed.mSeen.empty());
    EXPECT_EQ(order, (std::vector<const Recorder*>{&listeners[0], &listeners[1]}));
}

TEST(EventSourceTest, ListenerExceptionReachesTheCaller)
{
    Vandrel::EventSource<Ping> source;
    Thrower thrower;
    source.AddListener(&thrower);
    EXPECT_THROW(source.FireEvent(Ping{1}), std::runtime_error);
}
