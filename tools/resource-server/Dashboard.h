#pragma once
// Dashboard: the maker's pages on the live server, built by the server itself with no external
// assets (inline CSS and SVG, no scripts).
//
//   GET /dashboard                   every product of the release folder or of the reports
//   GET /dashboard/TYPE/SKU          one product: its releases (channel, publication, expiry, the
//                                    rollout's share now or halted/complete, critical mark, deltas),
//                                    the outcomes and top failure reasons reported for each, adoption
//                                    by version over the last 30 days (a chart from the daily roll-up),
//                                    and "halt recommended" with the command to run when a rollout's
//                                    reports call for a halt
//   POST /dashboard/TYPE/SKU         halt or complete a rollout (form fields "token" and "change" =
//                                    "halt:VERSION" or "complete:VERSION"), as `rollout --halt` and
//                                    `rollout --complete` do
//
// Changes need the maker's token and key. Without them the pages are read-only: no buttons, and
// every POST is refused (403). A POST is taken only from a page of this server (its Origin, else
// its Referer, names the server's own origin), with the token in the form (compared in constant
// time), at a bounded rate per client address. The token is never logged or written into a page.
// Every text read from the folder or the reports is HTML-escaped.
//
// Thread-safe: the connection threads call Handle at once; changes run one at a time.

#include "Reports.h"
#include "RolloutHealth.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace Vandrel::ResourceServer {

constexpr const char* kDashboardPrefix = "dashboard";

struct DashboardOptions {
    std::string root;                             // the release folder, as the maker named it
    std::shared_ptr<ReportStore> reports;         // none: the pages show the releases without reports
    std::shared_ptr<RolloutGuard> guard;          // the automatic halts taken; may be empty
    HealthOptions health;                         // when a release's reports call for a halt
    std::string key;                              // the maker's private key; empty: no changes from the page
    std::string token;                            // the maker's token; empty: the pages are read-only
    std::function<void(const std::string&)> log;  // one line per change and per refused change; may be empty
    double changesPerMinute = 10;                 // POSTs one client address may send each minute (as many at once)
};

// `text` with &, <, >, " and ' written as character references and control bytes (other than tab and
// line feed) as U+FFFD, so that it can stand in an element or in a quoted attribute.
std::string HtmlEscape(const std::string& text);

// Reads the maker's token from the file at `path`, once: a regular file that neither its group nor
// others may access, holding one line of 16 to 256 printable characters without blanks (a final line
// feed is dropped). False with the reason in `error`.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error);

// Whether `given` is `token`, in a time that does not depend on where they differ.
bool TokenMatches(const std::string& given, const std::string& token);

class Dashboard {
public:
    explicit Dashboard(DashboardOptions options);

    // Whether changes can be made from the pages (a token and a key were given).
    bool Writable() const { return !mOptions.token.empty() && !mOptions.key.empty(); }

    // Answers a request whose first path segment is kDashboardPrefix; returns the status sent.
    int Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
               const std::vector<std::string>& segments);

private:
    int SendPage(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, int status,
                 const std::string& body);
    int Refuse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, int status,
               const std::string& why);
    int TakeChange(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                   const std::string& type, const std::string& sku);
    std::string IndexPage() const;
    // `notice`: what a change just did (`done`) or why it did nothing; empty: none. "" for a product
    // that neither the folder nor the reports know.
    std::string ProductPage(const std::string& type, const std::string& sku, bool done = false,
                            const std::string& notice = "") const;
    void Log(const std::string& line) const;

    DashboardOptions mOptions;
    RateLimiter mChangeLimiter;  // changes (and wrong tokens) per client address
};

}  // namespace Vandrel::ResourceServer
