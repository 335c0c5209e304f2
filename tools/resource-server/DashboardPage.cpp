/*
 * Builds the dashboard's HTML as strings, without reading the folder or the reports itself.
 * IndexPageHtml, ProductPageHtml and MessagePage each hand a body to Page, which adds the head and
 * the inline style. A product page renders a ProductView from Dashboard::ProductPage as a releases
 * table, one row per view with statement, outcome and action cells, followed by an SVG adoption
 * chart from the daily summaries. Texts from the folder, the reports and notices go through
 * HtmlEscape before they are placed, while fixed strings and numbers go in as they are. The
 * rollout buttons sit inside one form that also holds the token field, and TakeChange parses what
 * they send.
 */
#include "DashboardPage.h"

#include "Answers.h"
#include "Dashboard.h"
#include "Rollout.h"
#include "RolloutHealth.h"
#include "UtcTime.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace Vandrel::ResourceServer {

namespace {

// The style is inline because the Content-Security-Policy set by SendPage allows styles only
// inline. The classes n, muted, bad, notice, done, failed and critical are the ones the builders
// below put on cells and notices.
constexpr const char* kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#1d2330;background:#fafbfc}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px}"
    "table{border-collapse:collapse;background:#fff}th,td{border:1px solid #d8dde6;padding:4px 8px;"
    "text-align:left;vertical-align:top}th{background:#eef1f6}td.n{text-align:right}"
    ".muted{color:#6b7385}.bad{color:#b42318;font-weight:600}.ok{color:#067647}"
    ".notice{padding:8px 12px;border:1px solid;margin:12px 0}.notice.done{border-color:#067647;background:#ecfdf3}"
    ".notice.failed{border-color:#b42318;background:#fef3f2}code{background:#eef1f6;padding:1px 4px}"
    ".critical{color:#fff;background:#b42318;padding:0 6px;border-radius:3px}"
    "button{margin:2px}label{display:inline-block;margin:8px 0}";

// Eight series colours: version v takes colour v % 8, so the ninth version reuses the first.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#7f7f7f"};

std::string Page(const std::string& title, const std::string& body)
{
    // Only the title is escaped here; callers escape every text they put into `body`.
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
           "</title><style>" + kStyle + "</style></head><body>\n" + body + "</body></html>\n";
}

std::string ProductPath(const std::string& type, const std::string& sku)
{
    // Used both as a link and as the form's action; each caller escapes it again when placing it
    // in an attribute.
    return std::string("/") + kDashboardPrefix + "/" + EncodeSegment(type) + "/" + EncodeSegment(sku);
}

// A time as people read it: "2025-06-01 12:00 UTC".
std::string TimeText(std::int64_t seconds)
{
    // Takes the first ten characters, a blank, then five characters from index 11, so text shaped
    // like "YYYY-MM-DDTHH:MM:SSZ" gives "YYYY-MM-DD HH:MM UTC". A text under 16 characters is
    // shown as it is.
    const std::string text = Signing::FormatUtcTime(seconds);
    return text.size() < 16 ? text : text.substr(0, 10) + " " + text.substr(11, 5) + " UTC";
}

std::string SizeText(std::uint64_t bytes)
{
    std::ostringstream text;
    // One decimal, fixed only for KiB and MiB: 512 gives "512 B", 1536 gives "1.5 KiB", and
    // 1048575 rounds to "1024.0 KiB" because it stays under the MiB bound.
    text.precision(1);
    if (bytes < 1024)
        text << bytes << " B";
    else if (bytes < 1024 * 1024)
        text << std::fixed << bytes / 1024.0 << " KiB";
    else
        text << std::fixed << bytes / (1024.0 * 1024.0) << " MiB";
    return text.str();
}

std::string RolloutCell(const ReleaseView& release, std::int64_t now)
{
    const Signing::ReleaseStatement& s = release.statement;
    // The order decides. Critical wins over any rollout, a statement without a rollout reads
    // complete, and a set mRolloutShare is the share a halt froze.
    if (s.mCritical)
        return "every installation (critical)";
    if (!Signing::HasRollout(s))
        return "complete";
    if (s.mRolloutShare)
        return "<span class=\"bad\">halted</span> at " + SharePercent(*s.mRolloutShare);
    // Once its schedule has passed, the share reaches kRolloutAll and the release is shown
    // complete even though no change was made.
    const std::uint32_t share = Signing::RolloutShare(s, now);
    if (share >= Signing::kRolloutAll)
        return "complete (its schedule has ended)";
    // The end shown is the rollout's start plus its length in seconds, not the time the share was
    // computed for.
    const std::int64_t end = *s.mRolloutStart + static_cast<std::int64_t>(s.mRolloutSeconds);
    return SharePercent(share) + " now, growing to all by " + HtmlEscape(TimeText(end));
}

std::string DeltasCell(const Signing::ReleaseStatement& statement)
{
    if (statement.mDeltas.empty())
        return "none";
    std::string cell;
    for (const Signing::ReleaseDelta& delta : statement.mDeltas) {
        // One line per delta, e.g. "from 1.1 (2.0 MiB, alternative)".
        cell += (cell.empty() ? "" : "<br>") + std::string("from ") + HtmlEscape(delta.mFromVersion) + " (" +
                SizeText(delta.mSize) + (delta.mAlternative ? ", alternative" : "") + ")";
    }
    return cell;
}

// The columns of a release that its statement gives; "" for each without one.
std::string StatementCells(const ReleaseView& release, std::int64_t now)
{
    // Always five cells, matching the headers from Published to Deltas. A release not in the
    // folder gets one cell spanning five instead (see ReleasesTable).
    const auto cells = [](const std::string& published, const std::string& expires, const std::string& rollout,
                          const std::string& critical, const std::string& deltas) {
        return "<td class=\"published\">" + published + "</td><td class=\"expires\">" + expires +
               "</td><td class=\"rollout\">" + rollout + "</td><td class=\"critical-mark\">" + critical +
               "</td><td class=\"deltas\">" + deltas + "</td>";
    };
    switch (release.statementState) {
    case ReleaseView::Signed::kNo:
        // With no statement the release is shown as unsigned, with a complete rollout and no
        // deltas.
        return cells("<span class=\"muted\">unsigned</span>", "", "complete", "", "none");
    case ReleaseView::Signed::kRefused:
        // The refusal text is escaped, and every other column stays empty because the statement
        // was not accepted.
        return cells("<span class=\"bad\">statement refused: " + HtmlEscape(release.refusal) + "</span>", "", "", "",
                     "");
    case ReleaseView::Signed::kVerified:
    case ReleaseView::Signed::kUnchecked:
        break;
    }
    const Signing::ReleaseStatement& s = release.statement;
    std::string published = HtmlEscape(TimeText(s.mPublished));
    // Unchecked statements were parsed without any known key (see ReadStatement), so their times
    // carry that warning.
    if (release.statementState == ReleaseView::Signed::kUnchecked)
        published += " <span class=\"muted\">(signature not checked: no key of the maker's known)</span>";
    std::string expires = "never";
    // A statement without mExpires never expires; an expired one keeps its time and gets a mark.
    if (s.mExpires)
        expires = HtmlEscape(TimeText(*s.mExpires)) +
                  (Signing::IsExpired(s, now) ? " <span class=\"bad\">expired</span>" : std::string());
    return cells(published, expires, RolloutCell(release, now),
                 s.mCritical ? "<span class=\"critical\">critical</span>" : "", DeltasCell(s));
}

std::string OutcomeCells(const ReleaseView& release)
{
    std::string cells;
    // One cell per kReportOutcomes word, in the order of the header row ReleasesTable writes, with
    // 0 for a word no report gave.
    for (const char* word : kReportOutcomes) {
        const auto it = release.reports.outcomes.find(word);
        cells += "<td class=\"n outcome-" + std::string(word) + "\">" +
                 std::to_string(it == release.reports.outcomes.end() ? 0 : it->second) + "</td>";
    }
    const std::uint64_t total = release.reports.Total();
    const std::uint64_t failed = release.reports.Failures();
    // The failure share passed to SharePercent is in ten-thousandths, so 3 failures of 8 give
    // 3750. With no reports the cell is "-" and nothing is divided.
    cells += "<td class=\"n total\">" + std::to_string(total) + "</td><td class=\"n failure-share\">" +
             (total ? SharePercent(static_cast<std::uint32_t>(failed * 10000 / total)) : std::string("-")) + "</td>";
    std::string reasons;
    // The reasons arrive merged across channels and cut to five by Dashboard::ProductPage.
    for (const auto& [reason, count] : release.reports.topReasons)
        reasons += (reasons.empty() ? "" : "<br>") + HtmlEscape(reason) + " (" + std::to_string(count) + ")";
    return cells + "<td class=\"reasons\">" + reasons + "</td>";
}

std::string ActionsCell(const ProductView& product, const ReleaseView& release)
{
    std::string cell;
    // The recommendation and its command show whether or not the page is writable, so a read-only
    // dashboard still tells what to run.
    if (release.haltRecommended) {
        const ReleaseKey key{product.type, product.sku, release.version};
        cell += "<div class=\"bad halt-recommended\">halt recommended</div><div>run <code class=\"halt-command\">" +
                HtmlEscape(HaltCommand(product.root, key)) + "</code></div>";
    }
    const Signing::ReleaseStatement& s = release.statement;
    const bool own = release.statementState == ReleaseView::Signed::kVerified;
    // Buttons appear only on a writable page and for a statement verified with a known key; an
    // unchecked statement gets none.
    if (product.writable && own && Signing::HasRollout(s)) {
        const std::string version = HtmlEscape(release.version);
        // Halt shows only while the rollout still grows, the same test RolloutGrows makes.
        // Complete shows for any rollout, halted or ended too.
        if (!s.mRolloutShare && !s.mCritical && Signing::RolloutShare(s, product.now) < Signing::kRolloutAll)
            cell +=
                "<button type=\"submit\" name=\"change\" class=\"halt\" value=\"halt:" + version + "\">Halt</button>";
        // TakeChange splits the value "halt:VERSION" or "complete:VERSION" at its first ':'. The
        // browser undoes the attribute escaping before it sends the value.
        cell += "<button type=\"submit\" name=\"change\" class=\"complete\" value=\"complete:" + version +
                "\">Complete</button>";
    }
    return cell;
}

std::string ReleasesTable(const ProductView& product)
{
    // The columns are version, channel, platform, five statement columns, one per outcome,
    // reports, failed, reasons and an unnamed actions column; every row writes the same number of
    // cells.
    std::string table =
        "<table id=\"releases\"><thead><tr><th>Version</th><th>Channel</th><th>Platform</th><th>Published</th>"
        "<th>Expires</th><th>Rollout now</th><th>Critical</th><th>Deltas</th>";
    for (const char* word : kReportOutcomes)
        table += "<th>" + std::string(word) + "</th>";
    table += "<th>Reports</th><th>Failed</th><th>Top failure reasons</th><th></th></tr></thead><tbody>\n";
    for (const ReleaseView& release : product.releases) {
        // An empty channel is shown as "stable" and an empty platform as "every".
        table += "<tr class=\"release\" data-version=\"" + HtmlEscape(release.version) + "\"><td class=\"version\">" +
                 HtmlEscape(release.version) + "</td><td class=\"channel\">" +
                 HtmlEscape(release.channel.empty() ? "stable" : release.channel) + "</td><td>" +
                 HtmlEscape(release.platform.empty() ? "every" : release.platform) + "</td>";
        table += release.inFolder ? StatementCells(release, product.now)
                                  : "<td colspan=\"5\" class=\"muted\">not in the release folder</td>";
        table += OutcomeCells(release) + "<td class=\"actions\">" + ActionsCell(product, release) + "</td></tr>\n";
    }
    return table + "</tbody></table>\n";
}

}  // namespace

std::string AdoptionChart(const std::vector<ReleaseSummary>& summaries, std::int64_t today, int days)
{
    // Runs per version and day, the channels of a version summed.
    std::map<std::string, std::map<std::string, std::uint64_t>> runs;
    std::vector<std::string> versions;  // in the summary's order: latest first
    // `most` is the largest count of one version on one day after its channels are summed, and it
    // scales the y axis.
    std::uint64_t most = 0;
    for (const ReleaseSummary& summary : summaries) {
        for (const auto& [day, count] : summary.adoption) {
            // A version enters `versions` the first time it has a day, so its colour follows its
            // first place in the summaries.
            if (!runs.count(summary.version))
                versions.push_back(summary.version);
            most = std::max(most, runs[summary.version][day] += count);
        }
    }
    // When no version has an adoption day, a note replaces the chart.
    if (versions.empty())
        return "<p class=\"muted\" id=\"adoption-empty\">No runs ended on a release in the last " +
               std::to_string(days) + " days.</p>\n";
    // The plot is 532 by 172 pixels (720 - 48 - 140 and 220 - 12 - 36). The 140 on the right hold
    // the legend, and the 36 below hold the day labels.
    const int width = 720;
    const int height = 220;
    const int left = 48;
    const int top = 12;
    const int plotWidth = width - left - 140;
    const int plotHeight = height - top - 36;
    // Days spread over the plot width: with 30 days, day 0 is at x 48 and day 29 at 48 + 532 =
    // 580. A single day sits at the left edge.
    const auto x = [&](int i) { return left + (days > 1 ? i * plotWidth / (days - 1) : 0); };
    // Counts scale linearly with integer division: the busiest day is at y 12, zero is at 184, and
    // half of `most` lies halfway between.
    const auto y = [&](std::uint64_t count) {
        return top + plotHeight - static_cast<int>(count * static_cast<std::uint64_t>(plotHeight) / most);
    };
    std::vector<std::string> dayTexts;
    // `today` counts days since the epoch. The texts run from days - 1 days before it up to today,
    // and, cut to ten characters, they must equal the adoption map's day keys for a count to be
    // found.
    for (int i = 0; i < days; ++i)
        dayTexts.push_back(Signing::FormatUtcTime((today - days + 1 + i) * 86400).substr(0, 10));

    std::ostringstream svg;
    svg << "<svg id=\"adoption\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\" role=\"img\" aria-labelledby=\"adoption-title\">"
        << "<title id=\"adoption-title\">Runs that ended on each version, per day, " << HtmlEscape(dayTexts.front())
        << " to " << HtmlEscape(dayTexts.back()) << "</title>"
        << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << plotWidth << "\" height=\"" << plotHeight
        << "\" fill=\"#fff\" stroke=\"#d8dde6\"/>"
        << "<text x=\"" << left - 6 << "\" y=\"" << top + 10 << "\" text-anchor=\"end\" font-size=\"11\">" << most
        << "</text><text x=\"" << left - 6 << "\" y=\"" << top + plotHeight << "\" text-anchor=\"end\" "
        << "font-size=\"11\">0</text>"
        << "<text x=\"" << left << "\" y=\"" << height - 12 << "\" font-size=\"11\">" << HtmlEscape(dayTexts.front())
        << "</text><text x=\"" << left + plotWidth << "\" y=\"" << height - 12
        << "\" text-anchor=\"end\" font-size=\"11\">" << HtmlEscape(dayTexts.back()) << "</text>";
    // Each version is one polyline over every day, at 0 where it has no count, with a legend entry
    // beside the plot 18 pixels below the one before.
    for (std::size_t v = 0; v < versions.size(); ++v) {
        const std::string colour = kColours[v % std::size(kColours)];
        const auto& perDay = runs[versions[v]];
        std::uint64_t total = 0;
        svg << "<polyline class=\"series\" data-version=\"" << HtmlEscape(versions[v]) << "\" fill=\"none\" stroke=\""
            << colour << "\" stroke-width=\"2\" points=\"";
        for (int i = 0; i < days; ++i) {
            const auto it = perDay.find(dayTexts[static_cast<std::size_t>(i)]);
            const std::uint64_t count = it == perDay.end() ? 0 : it->second;
            // The total in the tooltip and the legend counts only days inside the chart.
            total += count;
            svg << (i ? " " : "") << x(i) << ',' << y(count);
        }
        svg << "\"><title>" << HtmlEscape(versions[v]) << ": " << total << " runs</title></polyline>";
        const int legendY = top + 14 + static_cast<int>(v) * 18;
        svg << "<rect x=\"" << left + plotWidth + 14 << "\" y=\"" << legendY - 9 << "\" width=\"10\" height=\"10\" "
            << "fill=\"" << colour << "\"/><text x=\"" << left + plotWidth + 30 << "\" y=\"" << legendY
            << "\" font-size=\"12\">" << HtmlEscape(versions[v]) << " (" << total << ")</text>";
    }
    svg << "</svg>\n";
    return svg.str();
}

std::string ProductPageHtml(const ProductView& product)
{
    // The page is titled with the product's name, or with its SKU when no release gave one.
    const std::string title = product.name.empty() ? product.sku : product.name;
    std::string body = "<p><a href=\"/" + std::string(kDashboardPrefix) + "\">All products</a></p><h1>" +
                       HtmlEscape(title) + "</h1><p class=\"muted\">" + HtmlEscape(product.type) + " / " +
                       HtmlEscape(product.sku) + "</p>\n";
    // `notice` comes from a change just taken: green when it was done, red when it failed.
    if (!product.notice.empty())
        body += std::string("<div id=\"notice\" class=\"notice ") + (product.noticeDone ? "done" : "failed") + "\">" +
                HtmlEscape(product.notice) + "</div>\n";
    // The guard's decisions for this product appear as red notices above the releases.
    for (const std::string& decision : product.decisions)
        body += "<div class=\"notice failed decision\">" + HtmlEscape(decision) + "</div>\n";
    if (!product.reportsKept)
        body += "<p class=\"muted\">This server takes no install reports (start it with --reports-db).</p>\n";

    body += "<h2>Releases</h2>\n";
    // The form opens before the table and closes after it, so each button in ActionsCell sends the
    // token field along with its own change. It posts back to the product's own path, which
    // form-action 'self' allows.
    if (product.writable)
        body += "<form id=\"changes\" method=\"post\" action=\"" + HtmlEscape(ProductPath(product.type, product.sku)) +
                "\"><label>Maker's token <input type=\"password\" name=\"token\" id=\"token\" autocomplete=\"off\">"
                "</label> Halt freezes a rollout's share where it stands; Complete sends the release to every "
                "installation. Either signs the release's statement anew.\n";
    else
        body +=
            "<p class=\"muted\" id=\"read-only\">Read-only: rollouts can be changed here when the server runs "
            "with --dashboard-token-file and --key.</p>\n";
    // An empty release list gets a note instead of a table.
    body += product.releases.empty() ? "<p class=\"muted\">No releases.</p>\n" : ReleasesTable(product);
    if (product.writable)
        body += "</form>\n";

    body += "<h2>Adoption, last 30 days</h2>\n" + AdoptionChart(product.summaries, product.today);
    return Page(title + " - releases", body);
}

std::string IndexPageHtml(const std::vector<ProductEntry>& products, const std::vector<std::string>& decisions,
                          bool reportsKept, bool writable)
{
    std::string body = "<h1>Products</h1>\n";
    if (!reportsKept)
        body += "<p class=\"muted\">This server takes no install reports (start it with --reports-db).</p>\n";
    if (!writable)
        body += "<p class=\"muted\" id=\"read-only\">Read-only.</p>\n";
    for (const std::string& decision : decisions)
        body += "<div class=\"notice failed decision\">" + HtmlEscape(decision) + "</div>\n";
    // With no products the table is left out, while the notes and decisions above still show.
    if (products.empty())
        return Page("Products", body + "<p class=\"muted\">No products yet.</p>\n");
    body +=
        "<table id=\"products\"><thead><tr><th>Product</th><th>Type</th><th>SKU</th><th>Latest</th>"
        "<th>Releases</th><th>Reports</th></tr></thead><tbody>\n";
    for (const ProductEntry& product : products) {
        // Each row links to its product page. A product without a name shows its SKU, and `latest`
        // is empty for one known only from the reports.
        body += "<tr><td><a href=\"" + HtmlEscape(ProductPath(product.type, product.sku)) + "\">" +
                HtmlEscape(product.name.empty() ? product.sku : product.name) + "</a></td><td>" +
                HtmlEscape(product.type) + "</td><td>" + HtmlEscape(product.sku) + "</td><td>" +
                HtmlEscape(product.latest) + "</td><td class=\"n\">" + std::to_string(product.releases) +
                "</td><td class=\"n\">" + std::to_string(product.reports) + "</td></tr>\n";
    }
    return Page("Products", body + "</tbody></table>\n");
}

std::string MessagePage(const std::string& text)
{
    // The text is escaped, and the page links back to the index so that refusals and errors leave
    // a way back.
    return Page("Dashboard", "<p><a href=\"/" + std::string(kDashboardPrefix) +
                                 "\">All products</a></p><p id=\"message\">" + HtmlEscape(text) + "</p>\n");
}

}  // namespace Vandrel::ResourceServer
