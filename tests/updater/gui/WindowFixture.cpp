/*
 * A fake engine and a window fixture for the GUI tests. GetProductState throws out_of_range until
 * AddProduct marks the product present. Started clears the calls that Init made, so tests count
 * only their own. Report sets the state and fires a change event for sku-1/soft.
 */
#include "WindowFixture.h"

#include <algorithm>
#include <stdexcept>

namespace Vandrel::Updater {

ProductState FakeEngine::GetProductState(const ProductKey&)
{
    if (!mPresent)
        throw std::out_of_range("no such product");
    return mState;
}

int FakeEngine::Count(const std::string& call) const
{
    return static_cast<int>(std::count(mCalls.begin(), mCalls.end(), call));
}

WindowTest::WindowTest() : mWindow(std::make_unique<TestWindow>(std::make_unique<FakeEngine>()))
{
}

WindowTest::~WindowTest()
{
    mWindow.reset();
}

TestWindow& WindowTest::Started()
{
    mWindow->Init();
    mWindow->Engine().mCalls.clear();
    return *mWindow;
}

void WindowTest::Report(UpdateManager::UpdateStatus status, double downloadProgress, double installProgress)
{
    FakeEngine& engine = mWindow->Engine();
    engine.mState = ProductState{status, downloadProgress, installProgress};
    engine.mSource.FireEvent(UpdateManager::ProductChangedEvent{UpdateManager::ProductKey("sku-1", "soft")});
}

}  // namespace Vandrel::Updater
