/*
 * Decides from report totals whether a release's rollout calls for a halt. In RolloutGuard, it
 * also carries out and records that halt through ChangeRollout. Check holds the guard's mutex only
 * while it reads or updates the settled set and the decision list. The folder read and the signing
 * therefore run unlocked, and Decisions can be read from other threads meanwhile.
 */
#include "RolloutHealth.h"

#include "ReleaseFolder.h"
#include "Rollout.h"

#include <cctype>

namespace Vandrel::ResourceServer {

bool CallsForHalt(const ReleaseSummary& release, const HealthOptions& options)
{
    const std::uint64_t total = release.Total();
    // The total > 0 test keeps a haltAfter of 0 from halting a release with no reports. The share
    // is compared by cross-multiplying instead of dividing: with 50 reports and a haltShare of
    // 500, 3 failures give 30000 >= 25000 and call for a halt, while 2 failures give 20000 and do
    // not.
    return total > 0 && total >= options.haltAfter &&
           release.Failures() * 10000 >= static_cast<std::uint64_t>(options.haltShare) * total;
}

bool ParseShare(const std::string& text, std::uint32_t& share)
{
    std::string number = text;
    // Only trailing '%' signs and spaces are dropped, so a leading space fails the digit check.
    while (!number.empty() && (number.back() == '%' || number.back() == ' '))
        number.pop_back();
    const std::size_t dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string part = dot == std::string::npos ? "" : number.substr(dot + 1);
    const auto digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    // At most three whole digits and two decimals are allowed, and a dot must have digits after
    // it: "5." and "1000" fail, which also keeps stoul in range.
    if (whole.empty() || whole.size() > 3 || part.size() > 2 || !digits(whole) || !digits(part) ||
        (dot != std::string::npos && part.empty()))
        return false;
    std::uint32_t value = static_cast<std::uint32_t>(std::stoul(whole)) * 100;
    if (!part.empty())
        value += static_cast<std::uint32_t>(std::stoul(part)) * (part.size() == 1 ? 10 : 1);
    // 0 is refused, as is anything above 100 %: "100.01" would be 10001.
    if (value == 0 || value > 10000)
        return false;
    share = value;
    return true;
}

std::string HaltCommand(const std::string& root, const ReleaseKey& release)
{
    // The key path stays as the placeholder PRIVATE.pem, and the product is named by its SKU,
    // which ChangeRollout accepts as a product.
    return "resource-server rollout --root " + root + " --key PRIVATE.pem --type " + release.type + " --product " +
           release.sku + " --version " + release.version + " --halt";
}

RolloutGuard::RolloutGuard(std::string root, std::string privateKeyPath, ReportStore& store, HealthOptions options,
                           std::function<void(const std::string&)> log)
    : mRoot(std::move(root)), mKey(std::move(privateKeyPath)), mStore(store), mOptions(options), mLog(std::move(log))
{
}

void RolloutGuard::Check(const std::vector<ReleaseKey>& releases)
{
    for (const ReleaseKey& key : releases) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A release with no version, or one already decided, is skipped; the lock is released
            // before the store and the folder are read.
            if (key.version.empty() || mSettled.count(key))
                continue;
        }
        const ReleaseSummary totals = mStore.ReleaseTotals(key);
        if (!CallsForHalt(totals, mOptions))
            continue;
        const std::string counts =
            std::to_string(totals.Failures()) + " of " + std::to_string(totals.Total()) + " reports failed";
        std::string line;
        RolloutOptions options;
        options.type = key.type;
        options.product = key.sku;
        options.version = key.version;
        options.change = RolloutChange::kHalt;
        std::string report;
        std::string error;
        try {
            // A fresh ReleaseFolder is opened for each release, so the lookup sees the folder as
            // it is now. options.now stays 0, so ChangeRollout uses the clock.
            if (ChangeRollout(ReleaseFolder(mRoot), mKey, options, report, error))
                line = "auto-halt: " + report + " (" + counts + ")";
            else
                line = "auto-halt: " + key.type + "/" + key.sku + " " + key.version + " calls for a halt (" + counts +
                       ") but is left as it is: " + error;
        } catch (const std::exception& e) {
            line = std::string("auto-halt: cannot read the release folder: ") + e.what();
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A release is settled whatever the outcome (halted, refused or unreadable), so later
            // reports do not retry it. A release that does not yet call for a halt stays unsettled
            // and is checked again.
            mSettled.insert(key);
            mDecisions.emplace_back(key, line);
        }
        // The log is called outside the lock, so a slow log does not hold up Decisions.
        if (mLog)
            mLog(line);
    }
}

std::vector<std::string> RolloutGuard::Decisions() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> lines;
    for (const auto& [key, line] : mDecisions)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> RolloutGuard::Decisions(const std::string& type, const std::string& sku) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> lines;
    for (const auto& [key, line] : mDecisions) {
        if (key.type == type && key.sku == sku)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace Vandrel::ResourceServer
