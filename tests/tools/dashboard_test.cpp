/*
 * Checks the dashboard's pieces one at a time and then the server that serves them. The escaping
 * and page tests build views by hand, feed them to the page builders and scan the HTML for any
 * element not on a fixed list. The token tests cover reading the token file, matching a given
 * token against it, and the program's refusal to start with a token it cannot use. The server
 * fixture runs the resource server in this process over the rollout folder and posts forms to it,
 * checking after each refused change that the signed statement of 2.0 is unchanged.
 */
#include "Dashboard.h"
#include "ChildProcess.h"
#include "DashboardPage.h"
#include "ResourceServer.h"
#include "RolloutFolder.h"
#include "TempDir.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>

using namespace Vandrel;
using namespace Vandrel::ResourceServer;
using Vandrel::TestSupport::TempDir;

namespace {

TEST(HtmlEscapeTest, WritesEveryMarkupCharacterAsAReference)
{
    // Each row is a text and the exact escaped form expected. The control-bytes row is built with
    // an explicit length of 9 so its NUL byte stays in the string, since a literal alone would end
    // there; its NUL, ESC and DEL each become the same three-byte UTF-8 sequence, while the "[31m"
    // after ESC stays plain text. An ampersand is escaped even when it already begins a reference.
    const struct {
        const char* desc;
        std::string text;
        std::string escaped;
    } rows[] = {
        {"plain text stays", "P 2.0.1 (beta-2)", "P 2.0.1 (beta-2)"},
        {"an element", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"out of a double-quoted attribute", "\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
        {"out of a single-quoted attribute", "' autofocus '", "&#39; autofocus &#39;"},
        {"a reference already written is written again", "&amp;lt;", "&amp;amp;lt;"},
        {"control bytes", std::string("a\0b\x1b[31m\x7f", 9),
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD[31m\xEF\xBF\xBD"},
        {"tab, line feed and UTF-8 stay",
         "a\tb\nGr\xC3\xBC\xC3\x9F"
         "e",
         "a\tb\nGr\xC3\xBC\xC3\x9F"
         "e"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(HtmlEscape(row.text), row.escaped) << row.desc;
}

// Every element a page holds, by name.
std::set<std::string> Elements(const std::string& html)
{
    std::set<std::string> names;
    // Captures the name after each '<' that is followed by a letter or '!', so opening tags and
    // the doctype count but closing tags do not, since '/' cannot follow the '<'. Escaped text
    // holds "&lt;" and no '<', so it adds no names.
    const std::regex tag("<([A-Za-z!][A-Za-z0-9]*)");
    for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it)
        names.insert((*it)[1].str());
    return names;
}

// A product whose every text from the folder, the statements and the reports tries to add markup:
// the page holds none of it, only its own elements.
TEST(DashboardPageTest, TextsFromFilesAndReportsNeverBecomeMarkup)
{
    // The hostile text closes a double-quoted attribute, a single-quoted one and a tag, then opens
    // an img with a handler and a script. It is set into every text field below, so any field a
    // page builder leaves unescaped shows up as an img or script element.
    const std::string hostile = "\"'><img src=x onerror=alert(1)><script>alert(2)</script>";
    ProductView product;
    product.type = "soft";
    product.sku = hostile;
    product.name = hostile;
    product.root = "/srv/" + hostile;
    // today counts days since the epoch and now the seconds at the start of that day, 20000 ×
    // 86400; publishing and starting the rollout one day earlier with a four-day rollout puts 2.0
    // one day into four.
    product.today = 20000;
    product.now = 20000 * 86400;
    product.reportsKept = true;
    product.writable = true;
    product.decisions = {"auto-halt: " + hostile};
    product.notice = hostile;
    ReleaseView release;
    release.version = "2.0";
    release.channel = hostile;
    release.platform = hostile;
    release.inFolder = true;
    release.statementState = ReleaseView::Signed::kVerified;
    release.statement.mPublished = product.now - 86400;
    release.statement.mRolloutStart = product.now - 86400;
    release.statement.mRolloutSeconds = 4 * 86400;
    release.statement.mDeltas.push_back({hostile, "", 5120, "", hostile});
    release.reports.outcomes["install_failed"] = 3;
    release.reports.topReasons = {{hostile, 3}};
    release.haltRecommended = true;
    // The refused copy keeps all of 2.0's hostile fields and adds a hostile refusal text, so the
    // page's path for a statement that failed verification is covered too.
    ReleaseView refused = release;
    refused.version = "1.0";
    refused.statementState = ReleaseView::Signed::kRefused;
    refused.refusal = hostile;
    product.releases = {release, refused};
    ReleaseSummary summary;
    summary.version = hostile;
    summary.adoption = {{"2024-10-04", 7}};
    product.summaries = {summary};

    const std::string pages[] = {
        ProductPageHtml(product),
        IndexPageHtml({{"soft", hostile, hostile, hostile, 1, 2}}, {hostile}, true, false),
        MessagePage(hostile),
    };
    // The elements the builders write themselves; a builder that starts using another element
    // fails here until the set names it.
    const std::set<std::string> own = {"!DOCTYPE", "html",  "head",   "meta",  "title",   "style", "body", "p",
                                       "a",        "h1",    "h2",     "div",   "span",    "code",  "br",   "form",
                                       "label",    "input", "button", "table", "thead",   "tbody", "tr",   "th",
                                       "td",       "svg",   "rect",   "text",  "polyline"};
    for (const std::string& page : pages) {
        for (const std::string& name : Elements(page))
            EXPECT_TRUE(own.count(name)) << name << " in\n" << page;
        // The raw hostile text must be absent and its escaped start present, which shows the text
        // was written as data rather than dropped. The index page's link to the product must
        // percent-encode the SKU first, so quotes and angle brackets in it become %22, %27, %3E
        // and %3C before escaping.
        EXPECT_EQ(page.find(hostile), std::string::npos) << page;
        EXPECT_NE(page.find("&quot;&#39;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << page;
    }
    // The product's own paths are percent-encoded before they are escaped.
    EXPECT_NE(pages[1].find("href=\"/dashboard/soft/%22%27%3E%3Cimg%20src%3Dx"), std::string::npos) << pages[1];
}

// The chart sums a version's channels per day, draws the days of the window only, and scales to the
// busiest day.
TEST(DashboardPageTest, TheAdoptionChartDrawsEachVersionsRunsPerDay)
{
    // Day 20000 is 2024-10-04, so a 30-day window runs from 2024-09-05 to 2024-10-04: the 50 runs
    // of 2024-09-01 fall outside it and the single run of 1.0 lands on its first day.
    const std::int64_t today = 20000;  // 2024-10-04
    ReleaseSummary stable;
    stable.version = "2.0";
    stable.adoption = {{"2024-10-03", 2}, {"2024-10-04", 4}, {"2024-09-01", 50}};
    // The beta summary is a copy of 2.0 on another channel, so its 4 runs on 2024-10-04 are added
    // to the stable channel's: 2.0 becomes one series of 2 + 4 + 4 = 10 runs, with 8 on the last
    // day and 2 on the day before.
    ReleaseSummary beta = stable;
    beta.channel = "beta";
    beta.adoption = {{"2024-10-04", 4}};
    ReleaseSummary older;
    older.version = "1.0";
    older.adoption = {{"2024-09-05", 1}};
    const std::string chart = AdoptionChart({stable, beta, older}, today, 30);

    // Only polylines of class series are taken, so axes or other lines the chart draws are not
    // mistaken for a version.
    const std::regex series(
        "<polyline class=\"series\" data-version=\"([^\"]+)\"[^>]*points=\"([^\"]+)\"><title>([^<]+)");
    std::vector<std::vector<std::string>> found;
    for (std::sregex_iterator it(chart.begin(), chart.end(), series), end; it != end; ++it)
        found.push_back({(*it)[1], (*it)[2], (*it)[3]});
    ASSERT_EQ(found.size(), 2u) << chart;
    EXPECT_EQ(found[0][0], "2.0");
    EXPECT_EQ(found[0][2], "2.0: 10 runs") << "2024-09-01 lies before the window";
    EXPECT_EQ(found[1][0], "1.0");
    EXPECT_EQ(found[1][2], "1.0: 1 runs");
    // Thirty points; the last day of 2.0 (8 runs) is the top of the plot, the day before a quarter of it.
    std::vector<std::pair<int, int>> points;
    std::istringstream in(found[0][1]);
    // Each point is written as x,y; stoi on the whole word stops at the comma and gives x, the
    // part after the comma gives y.
    for (std::string point; in >> point;)
        points.emplace_back(std::stoi(point), std::stoi(point.substr(point.find(',') + 1)));
    ASSERT_EQ(points.size(), 30u);
    // The first day of the window has no runs of 2.0, so its y is the plot's bottom; the last day
    // holds the busiest count, 8, so its y is the top, and SVG's downward y makes that the smaller
    // number. The day before holds 2 runs, a quarter of 8, so it sits a quarter of the height
    // above the bottom.
    const int bottom = points.front().second;
    const int topmost = points.back().second;
    EXPECT_LT(topmost, bottom);
    EXPECT_EQ(points[28].second, bottom - (bottom - topmost) / 4);
    EXPECT_NE(chart.find("2024-09-05"), std::string::npos) << "the window's first day is labelled";

    // With no summaries the chart writes no svg element at all.
    EXPECT_EQ(AdoptionChart({}, today, 30).find("<svg"), std::string::npos);
}

// The maker's token is read once from a file that only its owner may read.
TEST(DashboardTokenTest, TheTokenFileMustBeTheOwnersAlone)
{
    // good is 32 characters. The rows refuse permissions open to group or others, anything that is
    // not a plain file, lengths of 15 and 300, a blank, a second line and an empty file, and
    // accept a final line feed, a read-only file and a link to an owner-only file.
    TempDir dir;
    const std::string good = "0123456789abcdef0123456789abcdef";
    const struct {
        const char* desc;
        std::string content;  // empty with `kind` not "file": not a plain file
        mode_t mode;
        std::string kind;  // "file", "folder", "fifo", "link" (to a file of `content` and `mode`)
        bool taken;
    } rows[] = {
        {"owner only, with a final line feed", good + "\n", 0600, "file", true},
        {"owner only, read-only", good, 0400, "file", true},
        {"a link to an owner-only file", good, 0600, "link", true},
        {"group may read", good, 0640, "file", false},
        {"others may read", good, 0604, "file", false},
        {"group may write", good, 0620, "file", false},
        {"a folder", "", 0700, "folder", false},
        {"a FIFO (not waited on)", "", 0600, "fifo", false},
        {"too short", "0123456789abcde", 0600, "file", false},
        {"a blank inside", "0123456789 abcdef0123456789", 0600, "file", false},
        {"two lines", good + "\n" + good + "\n", 0600, "file", false},
        {"too long", std::string(300, 'a'), 0600, "file", false},
        {"empty", "", 0600, "file", false},
    };
    int n = 0;
    for (const auto& row : rows) {
        // Each row uses a fresh numbered path, so no row sees another row's file.
        const std::string path = dir.Str() + "/token" + std::to_string(++n);
        if (row.kind == "folder") {
            boost::filesystem::create_directory(path);
        } else if (row.kind == "fifo") {
            // A FIFO opened for reading with no writer blocks, so this row also shows that
            // ReadTokenFile turns it down without waiting on it.
            ASSERT_EQ(::mkfifo(path.c_str(), row.mode), 0);
        } else {
            // For a link the content and mode go to a .target file and the tested path is a
            // symlink to it, so the accepted row shows the link is followed to an owner-only file.
            const std::string file = row.kind == "link" ? path + ".target" : path;
            dir.WriteFile(boost::filesystem::path(file).filename().string(), row.content);
            ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
            if (row.kind == "link")
                boost::filesystem::create_symlink(file, path);
        }
        std::string token;
        std::string error;
        EXPECT_EQ(ReadTokenFile(path, token, error), row.taken) << row.desc << ": " << error;
        // A refused file must leave token empty, so no partial read is handed back.
        EXPECT_EQ(token, row.taken ? good : "") << row.desc;
    }
}

// The program does not start with a token that others could have read, nor with a token and no key to
// sign with.
TEST(DashboardTokenTest, TheServerRefusesATokenItCannotUse)
{
    // Each row starts the program as a child with the token file; it must exit with status 2, name
    // the problem in its errors, and never print the token's characters there.
    TempDir dir;
    const std::string token = dir.WriteFile("token", "0123456789abcdef0123456789abcdef\n");
    TestSupport::TestSigningKey maker(dir.Str(), "maker");
    dir.WriteFile("releases/soft/P/1.0/P.zip", "p");
    const struct {
        const char* desc;
        mode_t mode;
        std::vector<std::string> words;
        std::string problem;
    } rows[] = {
        {"others may read the token", 0644, {"--key", maker.privateKeyPath}, "may be read by others than its owner"},
        {"no key", 0600, {}, "--dashboard-token-file needs --key"},
    };
    for (const auto& row : rows) {
        // The mode is set per row: 0644 lets others read the token, while 0600 keeps it the
        // owner's alone but comes with no --key.
        ASSERT_EQ(::chmod(token.c_str(), row.mode), 0);
        std::vector<std::string> argv = {RESOURCE_SERVER,          "--root", dir.Str() + "/releases", "--port", "0",
                                         "--dashboard-token-file", token};
        argv.insert(argv.end(), row.words.begin(), row.words.end());
        TestSupport::ChildProcess server(argv, {}, dir.Str(), "server");
        EXPECT_EQ(server.Wait(std::chrono::seconds(60)), 2) << row.desc;
        EXPECT_NE(server.Errors().find(row.problem), std::string::npos) << row.desc << ": " << server.Errors();
        EXPECT_EQ(server.Errors().find("0123456789abcdef"), std::string::npos) << row.desc;
    }
}

TEST(DashboardTokenTest, OnlyTheWholeTokenMatches)
{
    const std::string token = "0123456789abcdef";
    // Matching is on the whole string: a prefix, a longer string, a case change and a leading
    // blank all fail, and two empty strings do not match, so an empty stored token never accepts
    // an empty one.
    EXPECT_TRUE(TokenMatches(token, token));
    for (const std::string given :
         {"", "0123456789abcde", "0123456789abcdeF", "0123456789abcdef0", " 0123456789abcdef"})
        EXPECT_FALSE(TokenMatches(given, token)) << given;
    EXPECT_FALSE(TokenMatches("", ""));
}

// The server with the dashboard over the rollout folder, in this process.
class DashboardServerTest : public TestSupport::RolloutFolder {
protected:
    static constexpr const char* kToken = "maker-token-0123456789";

    // Only a writable dashboard gets the maker's key and token; without them the same server runs
    // read-only. changesPerMinute bounds the changes one address may post, and the rate-limit test
    // sets it to 2.
    void Start(bool writable, double changesPerMinute = 1000)
    {
        DashboardOptions dashboard;
        dashboard.root = Root();
        if (writable) {
            dashboard.key = mMaker.privateKeyPath;
            dashboard.token = kToken;
        }
        dashboard.changesPerMinute = changesPerMinute;
        // The log callback appends under mLogMutex because the server may call it from its own
        // threads while Log reads it from the test.
        dashboard.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mLogMutex);
            mLog += line + "\n";
        };
        ServerOptions options;
        options.root = Root();
        options.dashboard = std::make_shared<Dashboard>(dashboard);
        // The elaborated class keyword selects the class over the namespace
        // Vandrel::ResourceServer brought in by the using-directive. mOrigin is built from Port(),
        // so Origin and Referer headers can match the server exactly.
        mServer = std::make_unique<class ResourceServer>(options);
        mOrigin = "http://127.0.0.1:" + std::to_string(mServer->Port());
    }

    // Sends a request to the server; the status and the body.
    std::pair<int, std::string> Send(const std::string& method, const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     const std::string& body = "")
    {
        Poco::Net::HTTPClientSession session("127.0.0.1", mServer->Port());
        Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPRequest::HTTP_1_1);
        for (const auto& [name, value] : headers)
            request.set(name, value);
        // Only POST carries a content length; the body stream is written for every method, empty
        // for the others.
        if (method == "POST")
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::string answer;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
        return {static_cast<int>(response.getStatus()), answer};
    }

    int Post(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body)
    {
        return Send("POST", "/dashboard/soft/P", headers, body).first;
    }

    std::string Log()
    {
        std::lock_guard<std::mutex> lock(mLogMutex);
        return mLog;
    }

    std::unique_ptr<class ResourceServer> mServer;
    std::string mOrigin;
    std::mutex mLogMutex;
    std::string mLog;
};

// Each refused change names the one thing wrong with it, and none of them touches the statement; a
// change from the server's own page with the maker's token is made, by Referer as well as by Origin.
TEST_F(DashboardServerTest, AChangeNeedsTheServersOwnPageAndTheMakersToken)
{
    Start(true);
    const std::string form = "application/x-www-form-urlencoded";
    // %3A is a percent-encoded colon, so the change field reads halt:2.0.
    const std::string halt = std::string("token=") + kToken + "&change=halt%3A2.0";
    const auto port = std::to_string(mServer->Port());
    // Rows are grouped by what they get wrong: the page's origin, the token, the form's type, size
    // and fields, then the release. The "own Referer but another Origin" row shows a present
    // Origin wins over the Referer, and the row appending 0 to our port catches a prefix
    // comparison of the origin.
    const struct {
        const char* desc;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
    } rows[] = {
        {"neither Origin nor Referer", {{"Content-Type", form}}, halt, 403},
        {"another site's Origin", {{"Origin", "http://evil.example"}, {"Content-Type", form}}, halt, 403},
        {"another port's Origin", {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", form}}, halt, 403},
        {"https in place of http", {{"Origin", "https://127.0.0.1:" + port}, {"Content-Type", form}}, halt, 403},
        {"an opaque Origin", {{"Origin", "null"}, {"Content-Type", form}}, halt, 403},
        {"own Referer but another Origin",
         {{"Origin", "http://evil.example"}, {"Referer", mOrigin + "/dashboard"}, {"Content-Type", form}},
         halt,
         403},
        {"another site's Referer", {{"Referer", "http://evil.example/dashboard"}, {"Content-Type", form}}, halt, 403},
        {"a Referer whose port only starts like ours",
         {{"Referer", mOrigin + "0/dashboard"}, {"Content-Type", form}},
         halt,
         403},
        {"no token", {{"Origin", mOrigin}, {"Content-Type", form}}, "change=halt%3A2.0", 403},
        {"an empty token", {{"Origin", mOrigin}, {"Content-Type", form}}, "token=&change=halt%3A2.0", 403},
        {"a wrong token",
         {{"Origin", mOrigin}, {"Content-Type", form}},
         "token=maker-token-0123456788&change=halt%3A2.0",
         403},
        {"the token's beginning",
         {{"Origin", mOrigin}, {"Content-Type", form}},
         "token=maker-token&change=halt%3A2.0",
         403},
        {"not a form", {{"Origin", mOrigin}, {"Content-Type", "text/plain"}}, halt, 415},
        {"a form too long", {{"Origin", mOrigin}, {"Content-Type", form}}, halt + std::string(5000, 'x'), 413},
        {"an unknown field", {{"Origin", mOrigin}, {"Content-Type", form}}, halt + "&force=1", 400},
        {"the token twice", {{"Origin", mOrigin}, {"Content-Type", form}}, halt + "&token=x", 400},
        {"an unknown change", {{"Origin", mOrigin}, {"Content-Type", form}}, halt + "x", 400},
        {"not a version",
         {{"Origin", mOrigin}, {"Content-Type", form}},
         std::string("token=") + kToken + "&change=halt%3A..%2F2.0",
         400},
        {"a release without a rollout",
         {{"Origin", mOrigin}, {"Content-Type", form}},
         std::string("token=") + kToken + "&change=halt%3A1.0",
         409},
        {"no such release",
         {{"Origin", mOrigin}, {"Content-Type", form}},
         std::string("token=") + kToken + "&change=halt%3A3.0",
         409},
    };
    // before is read once, and comparing it after every row shows that no refused change, the 409
    // rows included, rewrote the statement.
    const Signing::ReleaseStatement before = Statement("2.0");
    for (const auto& row : rows) {
        EXPECT_EQ(Post(row.headers, row.body), row.status) << row.desc;
        EXPECT_EQ(Statement("2.0"), before) << row.desc;
    }
    // Most rows posted the token; the log must hold it nowhere.
    EXPECT_EQ(Log().find(kToken), std::string::npos) << Log();

    // A Referer from the product page with no Origin is enough; the statement is then signed with
    // a frozen rollout share and a higher counter, and a second halt gets 409 because 2.0 is
    // halted already.
    EXPECT_EQ(Post({{"Referer", mOrigin + "/dashboard/soft/P"}, {"Content-Type", form}}, halt), 200);
    const Signing::ReleaseStatement halted = Statement("2.0");
    ASSERT_TRUE(halted.mRolloutShare);
    EXPECT_GT(halted.mCounter, before.mCounter);
    EXPECT_EQ(Post({{"Origin", mOrigin}, {"Content-Type", form}}, halt), 409) << "halted already";

    // complete:2.0 on the halted release ends its rollout, so the statement no longer carries one.
    EXPECT_EQ(
        Post({{"Origin", mOrigin}, {"Content-Type", form}}, std::string("token=") + kToken + "&change=complete%3A2.0"),
        200);
    EXPECT_FALSE(Signing::HasRollout(Statement("2.0")));
    EXPECT_EQ(Log().find(kToken), std::string::npos) << Log();

    // A product named with a line feed writes no line of its own into the log.
    EXPECT_EQ(
        Send("POST", "/dashboard/soft/P%0Aauto-halt:%20forged", {{"Origin", mOrigin}, {"Content-Type", form}}, halt)
            .first,
        409);
    // The path holds a percent-encoded line feed before text that looks like a log entry; however
    // the server logs this unknown product, that text must not start a line of its own.
    EXPECT_EQ(Log().find("\nauto-halt: forged"), std::string::npos) << Log();
}

// Without the token the pages show no form and no button, and every change is refused.
TEST_F(DashboardServerTest, WithoutTheTokenThePagesAreReadOnly)
{
    // Started without key and token, the page still shows 2.0, marks itself read-only, and writes
    // no form, button or input.
    Start(false);
    const auto [status, page] = Send("GET", "/dashboard/soft/P", {});
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("data-version=\"2.0\""), std::string::npos) << page;
    EXPECT_NE(page.find("id=\"read-only\""), std::string::npos) << page;
    for (const char* markup : {"<form", "<button", "<input"})
        EXPECT_EQ(page.find(markup), std::string::npos) << markup;
    const Signing::ReleaseStatement before = Statement("2.0");
    // With no token held by the server even the maker's token is refused with 403 and the
    // statement stays as it was; an unknown product gives 404 and PUT on /dashboard gives 405.
    EXPECT_EQ(Post({{"Origin", mOrigin}, {"Content-Type", "application/x-www-form-urlencoded"}},
                   std::string("token=") + kToken + "&change=halt%3A2.0"),
              403);
    EXPECT_EQ(Statement("2.0"), before);
    EXPECT_EQ(Send("GET", "/dashboard/soft/NONE", {}).first, 404);
    EXPECT_EQ(Send("PUT", "/dashboard", {}).first, 405);
}

// Changes from one address are bounded, wrong tokens included, so the token cannot be guessed at speed.
TEST_F(DashboardServerTest, ChangesFromOneAddressAreRateLimited)
{
    // Two changes per minute: the two wrong guesses use up the allowance, so the third post is
    // refused with 429 even with the right token, and 2.0 still has no frozen share.
    Start(true, 2);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Origin", mOrigin}, {"Content-Type", "application/x-www-form-urlencoded"}};
    EXPECT_EQ(Post(headers, "token=guess-0000000001&change=halt%3A2.0"), 403);
    EXPECT_EQ(Post(headers, "token=guess-0000000002&change=halt%3A2.0"), 403);
    EXPECT_EQ(Post(headers, std::string("token=") + kToken + "&change=halt%3A2.0"), 429);
    EXPECT_FALSE(Statement("2.0").mRolloutShare);
}

}  // namespace
