#pragma once
// A fixture that runs a real UpdateManager against the loopback test server with a temporary HOME
// (downloads go to HOME/Downloads), drives it by ticks as the updater window does, and records
// every event it publishes.

#include "LogCapture.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "TestHttpServer.h"
#include "UpdateManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vandrel::TestSupport {

// Listens to all four events of a manager; each event becomes one text, with the tick it came on:
//   "<tick> list", "<tick> changed <sku> <status text>", "<tick> progress <sku> <progress>[ completed][ interrupted]",
//   "<tick> finished <sku> success|failure[ uninstall]".
class EventRecorder : public IEventListener<UpdateManager::ProductListChangedEvent>,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public IEventListener<UpdateManager::DownloadProgressEvent>,
                      public IEventListener<UpdateManager::InstallFinishedEvent> {
public:
    explicit EventRecorder(UpdateManager::UpdateManager& manager);
    ~EventRecorder() override;

    void notify(const UpdateManager::ProductListChangedEvent& event) override;
    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void notify(const UpdateManager::DownloadProgressEvent& event) override;
    void notify(const UpdateManager::InstallFinishedEvent& event) override;

    // The recorded texts that start with "<tick> " + `kind` (all ticks when `tick` is negative).
    std::vector<std::string> Of(const std::string& kind, int tick = -1) const;
    std::vector<std::string> OnTick(int tick) const;
    std::vector<UpdateManager::DownloadProgressEvent> progress;
    std::vector<UpdateManager::InstallFinishedEvent> finished;
    std::vector<std::string> texts;
    int tick = 0;

private:
    UpdateManager::UpdateManager& mManager;
};

class ManagerTest : public ::testing::Test {
protected:
    using Manager = UpdateManager::UpdateManager;

    // The resource server's answer for a single product of `type` names `sku` with `version` and
    // the installer at /files/<fileName> of this server; the file serves `content`.
    void ServeRelease(const std::string& sku, const std::string& version, const std::string& fileName,
                      const std::string& content, const std::string& type = "soft");
    // The answer element for one release (JSON object text).
    std::string ReleaseElement(const std::string& sku, const std::string& version, const std::string& permalink,
                               const std::string& content) const;
    static std::string ResourcePath(const std::string& sku, const std::string& type = "soft");
    std::string Host() const;

    std::unique_ptr<Manager> MakeManager(Manager::DownloadMode mode = Manager::kParallel,
                                         const std::string& scannerFile = "");
    // One timer tick of the window: ProcessState, then ProcessCompletedInstallers.
    void Tick(Manager& manager, EventRecorder& events);
    // Ticks until `done` holds; false (a failed test, never a hang) after a generous limit.
    bool TickUntil(Manager& manager, EventRecorder& events, const std::function<bool()>& done);
    static UpdateManager::UpdateStatus StatusOf(const Manager& manager, const std::string& sku,
                                                const std::string& type = "soft");

    // A failed test shows what the manager logged.
    void TearDown() override;

    boost::filesystem::path Downloads() const { return mHome.Path() / "Downloads"; }

    TempDir mHome;
    ScopedHome mScopedHome{mHome.Str()};
    TestHttpServer mServer;
    LogCapture mLog;
};

}  // namespace Vandrel::TestSupport
