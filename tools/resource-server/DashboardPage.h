#pragma once
// DashboardPage: the HTML of the maker's dashboard (Dashboard.h) from what it gathered: one page per
// product and an index. Pure functions of their arguments; every text is escaped (HtmlEscape) and
// every path segment percent-encoded, whatever it holds. The pages need nothing from outside: their
// style is inline and the adoption chart an inline SVG.

#include "ReleaseStatement.h"
#include "Reports.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Vandrel::ResourceServer {

// One release as a product page shows it: from the folder (and its statement) and from the reports.
struct ReleaseView {
    enum class Signed { kNo, kVerified, kUnchecked, kRefused };

    std::string version;
    std::string channel;    // "" : stable
    std::string platform;   // "" : every platform
    bool inFolder = false;  // false: only the reports name it
    Signed statementState = Signed::kNo;
    std::string refusal;                  // kRefused: why the statement is not taken
    Signing::ReleaseStatement statement;  // kVerified, kUnchecked
    ReleaseSummary reports;               // every outcome word (0 included), the top failure reasons
    bool haltRecommended = false;         // its reports call for a halt of the rollout that still grows
};

struct ProductView {
    std::string type;
    std::string sku;
    std::string name;
    std::string root;                       // the release folder, for the command to run
    std::vector<ReleaseView> releases;      // latest first
    std::vector<ReleaseSummary> summaries;  // the daily roll-up's summary (adoption per version and channel)
    std::int64_t today = 0;                 // days since 1970 (UTC)
    std::int64_t now = 0;                   // seconds since 1970 (UTC)
    bool reportsKept = false;               // the server takes reports
    bool writable = false;                  // the page carries the token field and the buttons
    std::vector<std::string> decisions;     // the automatic halts of this product
    bool noticeDone = false;
    std::string notice;  // what a change just did, or why not; empty: none
};

struct ProductEntry {
    std::string type;
    std::string sku;
    std::string name;
    std::string latest;  // the latest version in the folder; empty: none there
    std::size_t releases = 0;
    std::uint64_t reports = 0;
};

std::string ProductPageHtml(const ProductView& product);
std::string IndexPageHtml(const std::vector<ProductEntry>& products, const std::vector<std::string>& decisions,
                          bool reportsKept, bool writable);
// A page that says one thing (a refusal, an error).
std::string MessagePage(const std::string& text);
// The chart of the runs that ended on each version on each of the `days` days up to `today`.
std::string AdoptionChart(const std::vector<ReleaseSummary>& summaries, std::int64_t today, int days = 30);

}  // namespace Vandrel::ResourceServer
