// The main of the GUI tests: the tests run on the process's main thread, which becomes the JUCE
// message thread once the framework has been started. The framework starts only when tests run,
// so listing the tests needs no display. The framework is told it runs a standalone application,
// as in the updater itself: it then sets up Xlib for threads and keeps X errors (such as those of a
// virtual server without a window manager) from ending the process.

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace {

class JuceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        mJuce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { mJuce.reset(); }
    // A test that ends its process on purpose leaves its windows behind; shutting the framework
    // down under them from the exit handlers would crash instead of ending with the test's status.
    ~JuceEnvironment() override { static_cast<void>(mJuce.release()); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> mJuce;
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new JuceEnvironment);
    return RUN_ALL_TESTS();
}
