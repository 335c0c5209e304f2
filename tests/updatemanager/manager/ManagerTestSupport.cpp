/*
 * Helpers for the update-manager tests. EventRecorder listens to a manager for four kinds of event
 * and logs each one as a text headed by the current tick, and it also keeps the progress and
 * finish events whole; Of and OnTick then pick texts by kind prefix and tick. ManagerTest serves a
 * release through a local server, builds a manager pointed at that server, and drives it with
 * Tick, which first raises the recorder's tick and then lets the manager process its state and its
 * finished installers. The recorder holds a reference to the manager and removes itself from it
 * when destroyed, so it must not outlive the manager.
 */
#include "ManagerTestSupport.h"

#include "Md5.h"

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

namespace Vandrel::TestSupport {

using namespace Vandrel::UpdateManager;

EventRecorder::EventRecorder(UpdateManager::UpdateManager& manager) : mManager(manager)
{
    // The manager is an event source for several event kinds, so each cast picks the one base
    // whose AddListener is meant; the destructor removes the same four.
    static_cast<EventSource<ProductListChangedEvent>&>(manager).AddListener(this);
    static_cast<EventSource<ProductChangedEvent>&>(manager).AddListener(this);
    static_cast<EventSource<DownloadProgressEvent>&>(manager).AddListener(this);
    static_cast<EventSource<InstallFinishedEvent>&>(manager).AddListener(this);
}

EventRecorder::~EventRecorder()
{
    static_cast<EventSource<ProductListChangedEvent>&>(mManager).RemoveListener(this);
    static_cast<EventSource<ProductChangedEvent>&>(mManager).RemoveListener(this);
    static_cast<EventSource<DownloadProgressEvent>&>(mManager).RemoveListener(this);
    static_cast<EventSource<InstallFinishedEvent>&>(mManager).RemoveListener(this);
}

void EventRecorder::notify(const ProductListChangedEvent&)
{
    texts.push_back(std::to_string(tick) + " list");
}

void EventRecorder::notify(const ProductChangedEvent& event)
{
    // The status is read back from the manager when the event arrives, so it shows the product's
    // state at that moment rather than anything carried by the event.
    texts.push_back(std::to_string(tick) + " changed " + event.mKey.mSku + " " +
                    ToString(mManager.GetProduct(event.mKey).mInstaller.GetStatus()));
}

void EventRecorder::notify(const DownloadProgressEvent& event)
{
    progress.push_back(event);
    std::ostringstream text;
    text << tick << " progress " << event.mKey.mSku << " " << event.mProgress << (event.mCompleted ? " completed" : "")
         << (event.mInterrupted ? " interrupted" : "");
    texts.push_back(text.str());
}

void EventRecorder::notify(const InstallFinishedEvent& event)
{
    finished.push_back(event);
    texts.push_back(std::to_string(tick) + " finished " + event.mKey.mSku + (event.mSuccess ? " success" : " failure") +
                    (event.mUninstall ? " uninstall" : ""));
}

std::vector<std::string> EventRecorder::Of(const std::string& kind, int onTick) const
{
    std::vector<std::string> found;
    for (const std::string& text : texts) {
        const std::string::size_type space = text.find(' ');
        // Each text starts with its tick and a space; a negative onTick keeps every tick.
        if (onTick >= 0 && text.substr(0, space) != std::to_string(onTick))
            continue;
        // The kind is matched as a prefix of what follows the space, so an empty kind matches
        // every text, which OnTick relies on; for example, Of("changed", 3) keeps "3 changed APP
        // ...".
        if (text.compare(space + 1, kind.size(), kind) == 0)
            found.push_back(text);
    }
    return found;
}

std::vector<std::string> EventRecorder::OnTick(int onTick) const
{
    return Of("", onTick);
}

std::string ManagerTest::ResourcePath(const std::string& sku, const std::string& type)
{
    return "/api/resources/" + type + "/" + sku + "/mac/latest";
}

std::string ManagerTest::Host() const
{
    return "127.0.0.1:" + std::to_string(mServer.Port());
}

std::string ManagerTest::ReleaseElement(const std::string& sku, const std::string& version,
                                        const std::string& permalink, const std::string& content) const
{
    // The element states the size and MD5 checksum of exactly the content that the permalink
    // serves, so both match the bytes downloaded.
    return R"({"product_sku": ")" + sku + R"(", "name": "Product )" + sku + R"(", "version": ")" + version +
           R"(", "permalink": ")" + permalink + R"(", "resources_site_link": "http://example.com/)" + sku +
           R"(", "size": )" + std::to_string(content.size()) + R"(, "checksum": ")" + Md5(content) + R"("})";
}

void ManagerTest::ServeRelease(const std::string& sku, const std::string& version, const std::string& fileName,
                               const std::string& content, const std::string& type)
{
    mServer.ServeFile("/files/" + fileName, content);
    // The resource path answers with a list of one release whose permalink is the file served just
    // above.
    mServer.Route(
        ResourcePath(sku, type),
        Reply::Text(200, R"({"resources": [)" +
                             ReleaseElement(sku, version, mServer.Url("/files/" + fileName), content) + "]}"));
}

std::unique_ptr<ManagerTest::Manager> ManagerTest::MakeManager(Manager::DownloadMode mode,
                                                               const std::string& scannerFile)
{
    return std::make_unique<Manager>(scannerFile, Host(), Manager::kNativePlatform, mode);
}

void ManagerTest::Tick(Manager& manager, EventRecorder& events)
{
    // The tick is raised before processing, so the events of this pass are recorded under the new
    // number.
    ++events.tick;
    manager.ProcessState();
    manager.ProcessCompletedInstallers();
}

bool ManagerTest::TickUntil(Manager& manager, EventRecorder& events, const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        Tick(manager, events);
        // done is asked again before sleeping, so a pass that ends the wait returns at once; the
        // wait gives up and returns false after two minutes.
        if (!done())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void ManagerTest::TearDown()
{
    // The manager's log is printed only when the test failed.
    if (HasFailure())
        for (const std::string& line : mLog.Lines())
            std::cerr << line;
}

UpdateStatus ManagerTest::StatusOf(const Manager& manager, const std::string& sku, const std::string& type)
{
    return manager.GetProduct(sku, type).mInstaller.GetStatus();
}

}  // namespace Vandrel::TestSupport
