#pragma once
// RolloutHealth: halts a staged rollout whose reports say it fails too often.
//
// A release calls for a halt once it has at least `haltAfter` reports and the share of them that
// ended in download_failed or install_failed reaches `haltShare`. RolloutGuard runs after each
// commit of reports (ReportStore's listener, on its writer thread): with the maker's key it halts the
// rollout of each release that calls for it as `rollout --halt` does (ChangeRollout: the share
// reached now is frozen, the statement signed anew) and logs the decision; a release without a
// rollout to halt, or halted already, is left alone and not looked at again. Without a key nothing is
// changed: the dashboard recommends the halt.
//
// RolloutGuard is thread-safe; Check runs on one thread at a time.

#include "Reports.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Vandrel::ResourceServer {

struct HealthOptions {
    std::uint64_t haltAfter = 50;
    std::uint32_t haltShare = 500;  // in hundredths of a percent: 500 is 5 %
};

// Whether `release` calls for a halt under `options`.
bool CallsForHalt(const ReleaseSummary& release, const HealthOptions& options);

// Reads a share such as "5", "5%" or "2.5 %" into hundredths of a percent (0 < share <= 100 %).
bool ParseShare(const std::string& text, std::uint32_t& share);

// The rollout command that halts `release`, for a maker who runs it by hand.
std::string HaltCommand(const std::string& root, const ReleaseKey& release);

class RolloutGuard {
public:
    RolloutGuard(std::string root, std::string privateKeyPath, ReportStore& store, HealthOptions options,
                 std::function<void(const std::string&)> log);

    // Looks at the releases that just received reports and halts those that call for it.
    void Check(const std::vector<ReleaseKey>& releases);
    // The decisions taken so far, one line each, oldest first.
    std::vector<std::string> Decisions() const;
    // Those about the releases of one product.
    std::vector<std::string> Decisions(const std::string& type, const std::string& sku) const;

private:
    std::string mRoot;
    std::string mKey;
    ReportStore& mStore;
    HealthOptions mOptions;
    std::function<void(const std::string&)> mLog;
    mutable std::mutex mMutex;
    std::set<ReleaseKey> mSettled;
    std::vector<std::pair<ReleaseKey, std::string>> mDecisions;
};

}  // namespace Vandrel::ResourceServer
