/*
 * Serves the dashboard. Handle picks the index or a product page from the number of path segments
 * and the method. It builds GET and HEAD pages from the release folder, the report store and the
 * guard, and sends POSTs on a product to TakeChange. TakeChange runs its checks in a fixed order
 * (writable, own origin, rate, length, media type, form, token) before ChangeRollout. It then
 * answers with the product page rebuilt to show the result. Every answer passes through SendPage,
 * which adds the same security headers. Across requests the object keeps mOptions, which it only
 * reads, and mChangeLimiter, which counts POSTs per client address.
 */
#include "Dashboard.h"

#include "Answers.h"
#include "DashboardPage.h"
#include "Digests.h"
#include "FileUtils.h"
#include "ReleaseFolder.h"
#include "Rollout.h"
#include "UniqueFd.h"
#include "VersionOrder.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace Vandrel::ResourceServer {

namespace {

// The token file is read to at most 1024 bytes, and a token must have 16 to 256 characters once a
// final line feed is dropped. A form body above 4096 bytes is refused by its Content-Length before
// any of it is read.
constexpr std::size_t kMaxTokenFileBytes = 1024;
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 256;
constexpr std::size_t kMaxFormBytes = 4096;

// The origin a browser gives this server's pages: "http://" and the Host the request was sent to,
// in lower case; empty when the request names no plain host.
std::string OwnOrigin(const HTTPServerRequest& request)
{
    const std::string host = request.get("Host", "");
    const bool plain = !host.empty() && host.size() < 256 && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    if (!plain)
        return "";
    std::string origin = "http://" + host;
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    return origin;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Whether the request comes from a page of this server: its Origin names the server's own origin,
// or, without an Origin, its Referer is a page of that origin. Neither: refused.
bool FromOwnPage(const HTTPServerRequest& request)
{
    // With no usable Host there is nothing to compare with, so the request is refused.
    const std::string own = OwnOrigin(request);
    if (own.empty())
        return false;
    // An Origin, when present, decides alone: a wrong Origin is refused even with a matching
    // Referer. Both sides are compared in lower case.
    if (request.has("Origin"))
        return Lower(request.get("Origin")) == own;
    if (request.has("Referer")) {
        const std::string referer = Lower(request.get("Referer"));
        return referer == own || referer.rfind(own + "/", 0) == 0;
    }
    return false;
}

// Reads an application/x-www-form-urlencoded body of the known fields `names`, each at most once.
bool ParseForm(const std::string& body, const std::vector<std::string>& names,
               std::map<std::string, std::string>& fields)
{
    // An empty body gives true with no fields. Otherwise each '&'-separated pair must hold an '='.
    // A trailing '&' leaves an empty last pair, so "token=a&" is refused.
    std::size_t start = 0;
    while (start <= body.size() && !body.empty()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(start, end - start);
        // '+' becomes a blank before percent-decoding, so an encoded "%2B" still yields a literal
        // '+'.
        std::replace(pair.begin(), pair.end(), '+', ' ');
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos)
            return false;
        std::string name;
        std::string value;
        try {
            Poco::URI::decode(pair.substr(0, equals), name);
            Poco::URI::decode(pair.substr(equals + 1), value);
        } catch (const Poco::Exception&) {
            return false;
        }
        // An unknown name, or a name seen twice, fails the whole form. A missing name is not
        // checked here, and TakeChange then reads it as empty.
        if (std::find(names.begin(), names.end(), name) == names.end() || !fields.emplace(name, value).second)
            return false;
        start = end + 1;
    }
    return true;
}

// The keys whose statements are the maker's: the key's public half and those the keys document lists.
std::vector<Signing::PublicKey> KnownKeys(const ReleaseFolder& folder, const std::string& privateKeyPath)
{
    // When a public key can be derived from the private key file, MakerKeys decides the set.
    // Without a path, or when derivation fails (its reason is dropped), the keys the folder lists
    // are used.
    Signing::PublicKey publicKey{};
    std::string ignored;
    if (!privateKeyPath.empty() && Signing::PublicKeyOf(privateKeyPath, publicKey, ignored))
        return MakerKeys(folder, publicKey);
    return ListedKeys(folder);
}

// The statement beside the release's installer, verified with `keys` when there are any.
void ReadStatement(const Release& release, const std::vector<Signing::PublicKey>& keys, ReleaseView& view)
{
    const std::string installer = release.installer.string();
    std::string bytes;
    // When ReadAtMost does not read the statement, `view` is left with the state it already had.
    if (!ReadAtMost(installer + Signing::kStatementSuffix, Signing::kMaxStatementBytes, bytes))
        return;
    // With no known key the statement is only parsed and shown as unchecked; a parse failure marks
    // it refused.
    if (keys.empty()) {
        view.statementState = Signing::ParseReleaseStatement(bytes, view.statement, view.refusal)
                                  ? ReleaseView::Signed::kUnchecked
                                  : ReleaseView::Signed::kRefused;
        return;
    }
    // With keys, ReadOwnStatement is given the installer's path rather than the bytes read above,
    // and its answer alone decides verified or refused.
    view.statementState = ReadOwnStatement(installer, keys, view.statement, view.refusal)
                              ? ReleaseView::Signed::kVerified
                              : ReleaseView::Signed::kRefused;
}

// Whether the release's rollout still grows: there is one, not halted, not critical, not at its end.
bool RolloutGrows(const ReleaseView& view, std::int64_t now)
{
    // Unchecked statements count here as well as verified ones. A set mRolloutShare is a halted
    // rollout (RolloutCell shows it as halted), and a share at kRolloutAll means the schedule has
    // ended. ActionsCell makes the same test before it offers a Halt button.
    const Signing::ReleaseStatement& s = view.statement;
    return view.statementState != ReleaseView::Signed::kNo && view.statementState != ReleaseView::Signed::kRefused &&
           Signing::HasRollout(s) && !s.mRolloutShare && !s.mCritical &&
           Signing::RolloutShare(s, now) < Signing::kRolloutAll;
}

}  // namespace

// Example: "a<b & 'c'" becomes "a&lt;b &amp; &#39;c&#39;". Bytes from 0x80 up pass unchanged, so
// UTF-8 text keeps its characters. The cast to unsigned char keeps those bytes out of the
// control-byte test even where char is signed.
std::string HtmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // The replacement is the three-byte UTF-8 form of U+FFFD; a carriage return, for
            // instance, becomes that character.
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
                out += "\xEF\xBF\xBD";
            else
                out += c;
        }
    }
    return out;
}

bool ReadTokenFile(const std::string& path, std::string& token, std::string& error)
{
    std::string reason;
    // The mode is taken with fstat on the descriptor that was opened, so it is the file reached
    // after following a final link whose mode is judged.
    const UniqueFd fd(FileUtils::OpenRegularFileAt(AT_FDCWD, path, FileUtils::FinalLink::kFollow, reason));
    struct stat info {};
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
        error = path + " is not a regular file that can be opened (" + reason + ")";
        return false;
    }
    // Any group or other permission bit refuses the file: 0600 and 0400 pass, while 0640 and 0604
    // do not.
    if ((info.st_mode & 077) != 0) {
        error = path + " may be read by others than its owner (chmod 600 it)";
        return false;
    }
    std::string bytes;
    // Any result other than kRead gives the same message, whether the read failed or the file ran
    // past 1024 bytes.
    if (FileUtils::ReadOpenFile(fd.Get(), kMaxTokenFileBytes, bytes, reason) != FileUtils::ReadResult::kRead) {
        error = path + " cannot be read or is too long";
        return false;
    }
    // Only one final line feed is dropped. A file ending in "\r\n" keeps the carriage return and
    // fails the printable test, and so does a second line.
    if (!bytes.empty() && bytes.back() == '\n')
        bytes.pop_back();
    // Printable here excludes the blank (0x20) and every byte from 0x7f up, so a token is ASCII
    // with no spaces.
    const bool printable =
        std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    if (!printable || bytes.size() < kMinTokenLength || bytes.size() > kMaxTokenLength) {
        error = path + " must hold one line of 16 to 256 printable characters without blanks";
        return false;
    }
    token = bytes;
    return true;
}

bool TokenMatches(const std::string& given, const std::string& token)
{
    // Digests of equal length, compared without an early end: the time tells nothing about the token.
    const std::string a = Digests::Sha256Hex(given);
    const std::string b = Digests::Sha256Hex(token);
    // An empty token never matches, not even an empty `given`. Both digests are 64 hex characters,
    // so a.size() bounds both buffers.
    return !token.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// mOptions is declared before mChangeLimiter, so it is initialised first and the limiter reads the
// moved-in value. Reading `options` here would see a moved-from object.
Dashboard::Dashboard(DashboardOptions options)
    : mOptions(std::move(options)), mChangeLimiter(mOptions.changesPerMinute, mOptions.changesPerMinute)
{
}

void Dashboard::Log(const std::string& line) const
{
    // Names from the request line are decoded: none may start a line of its own in the log.
    std::string safe = line;
    // Example: "dashboard: a\nb" is logged as "dashboard: a?b".
    std::replace_if(
        safe.begin(), safe.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
    if (mOptions.log)
        mOptions.log(safe);
}

int Dashboard::Handle(HTTPServerRequest& request, HTTPServerResponse& response,
                      const std::vector<std::string>& segments)
{
    const std::string& method = request.getMethod();
    // "/dashboard" arrives as one segment and "/dashboard/TYPE/SKU" as three. Two segments, or
    // more than three, get 404.
    const bool product = segments.size() == 3;
    if (segments.size() != 1 && !product)
        return Refuse(request, response, HTTPResponse::HTTP_NOT_FOUND, "No such page.");
    // POST is taken only on a product. A POST to the index falls through to 405 with "GET, HEAD"
    // in Allow.
    if (method == "POST" && product)
        return TakeChange(request, response, segments[1], segments[2]);
    if (method != "GET" && method != "HEAD") {
        response.set("Allow", product ? "GET, HEAD, POST" : "GET, HEAD");
        return Refuse(request, response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "Not a method of this page.");
    }
    // Page building reads the folder and the reports and may throw. The details go only to the
    // log, and the client gets 500 with a fixed message.
    try {
        const std::string page = product ? ProductPage(segments[1], segments[2]) : IndexPage();
        // ProductPage gives "" when neither the folder nor the reports know the product, and that
        // becomes 404.
        if (page.empty())
            return Refuse(request, response, HTTPResponse::HTTP_NOT_FOUND, "No such product.");
        return SendPage(request, response, HTTPResponse::HTTP_OK, page);
    } catch (const std::exception& e) {
        Log(std::string("dashboard: ") + e.what());
        return Refuse(request, response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                      "The release folder or the reports cannot be read.");
    }
}

std::string Dashboard::IndexPage() const
{
    // Keyed by (type, sku), so a product found in both the folder and the reports gets one row.
    // Rows come out sorted by type, then SKU.
    std::map<std::pair<std::string, std::string>, ProductEntry> products;
    for (const Release& release : ReleaseFolder(mOptions.root).AllReleases()) {
        ProductEntry& entry = products[{release.type, release.sku}];
        entry.type = release.type;
        entry.sku = release.sku;
        // Each release overwrites the name, so the last release read sets it. A product known only
        // from the reports keeps an empty name, zero releases and no latest version, and the page
        // shows its SKU instead.
        entry.name = release.name;
        ++entry.releases;
        // Versions are compared with CompareVersions, not as strings; the first release seeds
        // `latest` because it starts empty.
        if (entry.latest.empty() || Signing::CompareVersions(release.version, entry.latest) > 0)
            entry.latest = release.version;
    }
    if (mOptions.reports) {
        // A product's report count is the sum of Total() over every summary the store gives for
        // it.
        for (const auto& [type, sku] : mOptions.reports->Products()) {
            ProductEntry& entry = products[{type, sku}];
            entry.type = type;
            entry.sku = sku;
            for (const ReleaseSummary& summary : mOptions.reports->Summary(type, sku))
                entry.reports += summary.Total();
        }
    }
    std::vector<ProductEntry> list;
    for (auto& [key, entry] : products)
        list.push_back(std::move(entry));
    return IndexPageHtml(list, mOptions.guard ? mOptions.guard->Decisions() : std::vector<std::string>(),
                         mOptions.reports != nullptr, Writable());
}

std::string Dashboard::ProductPage(const std::string& type, const std::string& sku, bool done,
                                   const std::string& notice) const
{
    ProductView product;
    product.type = type;
    product.sku = sku;
    product.root = mOptions.root;
    product.now = static_cast<std::int64_t>(std::time(nullptr));
    product.today = ReportStore::Today();
    product.reportsKept = mOptions.reports != nullptr;
    product.writable = Writable();
    product.noticeDone = done;
    product.notice = notice;
    if (mOptions.guard)
        product.decisions = mOptions.guard->Decisions(type, sku);

    // The folder is read anew for every page, so a change made by ChangeRollout shows on the page
    // built right after it.
    const ReleaseFolder folder(mOptions.root);
    const std::vector<Signing::PublicKey> keys = KnownKeys(folder, mOptions.key);
    // Keyed by version string: releases sharing a version share one view, and the last one read
    // sets its channel and platform.
    std::map<std::string, ReleaseView> views;  // by version
    for (const Release& release : folder.AllReleases()) {
        if (release.type != type || release.sku != sku)
            continue;
        product.name = release.name;
        ReleaseView& view = views[release.version];
        view.version = release.version;
        view.channel = release.channel;
        view.platform = release.platform;
        view.inFolder = true;
        ReadStatement(release, keys, view);
    }
    if (mOptions.reports)
        product.summaries = mOptions.reports->Summary(type, sku, product.today);
    for (const ReleaseSummary& summary : product.summaries) {
        // A version known only from the reports gets a view without inFolder, and its channels are
        // joined as the summaries come, e.g. "beta, stable". For a version in the folder the
        // summaries add only counts.
        ReleaseView& view = views[summary.version];
        if (!view.inFolder) {
            view.version = summary.version;
            view.channel += (view.channel.empty() ? "" : ", ") + summary.channel;
        }
        for (const auto& [word, count] : summary.outcomes)
            view.reports.outcomes[word] += count;
        for (const auto& reason : summary.topReasons)
            view.reports.topReasons.push_back(reason);
    }
    // Neither the folder nor the reports know the product, so "" lets Handle answer 404.
    if (views.empty())
        return "";
    for (auto& [version, view] : views) {
        // The reasons of every channel of the release together, most first.
        std::map<std::string, std::uint64_t> reasons;
        // Example: the reasons ("timeout", 3), ("disk", 2) and ("timeout", 4) merge to disk 2 and
        // timeout 7, in name order. The stable sort then puts timeout first and keeps equal counts
        // in name order, and the cut keeps five.
        for (const auto& [reason, count] : view.reports.topReasons)
            reasons[reason] += count;
        view.reports.topReasons.assign(reasons.begin(), reasons.end());
        std::stable_sort(view.reports.topReasons.begin(), view.reports.topReasons.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        if (view.reports.topReasons.size() > 5)
            view.reports.topReasons.resize(5);
        // A halt is recommended only while the rollout still grows, so a halted, complete or
        // critical release never shows one, whatever its reports say.
        view.haltRecommended = RolloutGrows(view, product.now) && CallsForHalt(view.reports, mOptions.health);
        product.releases.push_back(std::move(view));
    }
    // Newest version first by CompareVersions; the stable sort keeps the map's string order for
    // versions it finds equal.
    std::stable_sort(product.releases.begin(), product.releases.end(), [](const ReleaseView& a, const ReleaseView& b) {
        return Signing::CompareVersions(a.version, b.version) > 0;
    });
    return ProductPageHtml(product);
}

int Dashboard::SendPage(HTTPServerRequest& request, HTTPServerResponse& response, int status, const std::string& body)
{
    // Returns `status` so that Handle and TakeChange can pass back what was sent.
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentType("text/html; charset=utf-8");
    // Nothing but this page's own inline style: no scripts, no outside resources, no framing (its
    // buttons must not be clicked through another site's page), forms sent to this server only.
    response.set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
    // X-Frame-Options repeats frame-ancestors for browsers that do not read that directive.
    // Because of no-store, every visit builds the page anew from the folder.
    response.set("X-Frame-Options", "DENY");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "same-origin");
    response.set("Cache-Control", "no-store");
    // A HEAD answer carries the length of the page it would have sent, but no body.
    response.setContentLength64(body.size());
    if (request.getMethod() == "HEAD")
        response.send();
    else
        response.sendBuffer(body.data(), body.size());
    return status;
}

int Dashboard::Refuse(HTTPServerRequest& request, HTTPServerResponse& response, int status, const std::string& why)
{
    // MessagePage escapes the text, so a refusal reason may hold any text.
    return SendPage(request, response, status, MessagePage(why));
}

int Dashboard::TakeChange(HTTPServerRequest& request, HTTPServerResponse& response, const std::string& type,
                          const std::string& sku)
{
    // A refused request's body is left unread: the connection closes after the answer.
    const auto refuse = [&](int status, const std::string& why) {
        // Keep-alive is turned off because the body may still be waiting on the connection. Each
        // refusal is logged with the client's address, but never with the token.
        response.setKeepAlive(false);
        Log("dashboard: refused a change of " + type + "/" + sku + " from " +
            request.clientAddress().host().toString() + ": " + why);
        return Refuse(request, response, status, why);
    };
    // A read-only server refuses before anything else. The origin check comes before the limiter,
    // so POSTs from other sites' pages do not use up a client's allowance.
    if (!Writable())
        return refuse(HTTPResponse::HTTP_FORBIDDEN,
                      "This dashboard is read-only: the server runs without a token file and a key.");
    if (!FromOwnPage(request))
        return refuse(HTTPResponse::HTTP_FORBIDDEN, "Changes are taken only from this server's own pages.");
    // The limiter comes before the body and the token, so every token tried counts against the
    // client's address. A POST over the limit gets 429 with Retry-After 60.
    if (!mChangeLimiter.Allow(request.clientAddress().host().toString(), std::chrono::steady_clock::now())) {
        response.set("Retry-After", "60");
        return refuse(HTTPResponse::HTTP_TOO_MANY_REQUESTS, "Too many changes; try again in a minute.");
    }
    // Without a Content-Length the form is refused, so a body is never read without a known bound.
    if (!request.hasContentLength())
        return refuse(HTTPResponse::HTTP_LENGTH_REQUIRED, "The form has no length.");
    const auto length = request.getContentLength64();
    // The signed length is checked for a negative value before the cast, and kMaxFormBytes bounds
    // the buffer allocated below.
    if (length < 0 || static_cast<std::uint64_t>(length) > kMaxFormBytes)
        return refuse(HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, "The form is too long.");
    // A prefix match in lower case, so "application/x-www-form-urlencoded; charset=UTF-8" passes.
    if (Lower(request.getContentType()).rfind("application/x-www-form-urlencoded", 0) != 0)
        return refuse(HTTPResponse::HTTP_UNSUPPORTED_MEDIA_TYPE, "Not a form.");
    std::string body(static_cast<std::size_t>(length), '\0');
    request.stream().read(body.data(), length);
    std::map<std::string, std::string> form;
    // A short read, where the client sent less than it announced, is refused like a malformed
    // form.
    if (request.stream().gcount() != length || !ParseForm(body, {"token", "change"}, form))
        return refuse(HTTPResponse::HTTP_BAD_REQUEST, "Not a form of this page.");
    // A missing token field reads as "" and does not match.
    if (!TokenMatches(form["token"], mOptions.token))
        return refuse(HTTPResponse::HTTP_FORBIDDEN, "The token is not the maker's.");

    const std::string& change = form["change"];
    // The change splits at its first ':', so "halt:1.2.3" gives action "halt" and version "1.2.3".
    // Without a colon the whole text is the action and the version is empty.
    const std::size_t colon = change.find(':');
    RolloutOptions options;
    options.type = type;
    options.product = sku;
    options.version = colon == std::string::npos ? "" : change.substr(colon + 1);
    const std::string action = change.substr(0, colon);
    // The version must be one IsStatedVersion accepts before anything is changed.
    if ((action != "halt" && action != "complete") || !Signing::IsStatedVersion(options.version))
        return refuse(HTTPResponse::HTTP_BAD_REQUEST, "Not a change of this page.");
    options.change = action == "halt" ? RolloutChange::kHalt : RolloutChange::kComplete;

    try {
        std::string done;
        std::string error;
        // ChangeRollout is given the maker's private key path. On success the answer is 200 with
        // `done` as the notice; on failure it is 409 with the error. Both use the product page
        // rebuilt after the attempt.
        const bool changed = ChangeRollout(ReleaseFolder(mOptions.root), mOptions.key, options, done, error);
        const std::string notice = changed ? done : "Not changed: " + error;
        Log("dashboard: " + notice);
        return SendPage(request, response, changed ? HTTPResponse::HTTP_OK : HTTPResponse::HTTP_CONFLICT,
                        ProductPage(type, sku, changed, notice));
    } catch (const std::exception& e) {
        Log(std::string("dashboard: ") + e.what());
        return Refuse(request, response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                      "The release folder or the reports cannot be read.");
    }
}

}  // namespace Vandrel::ResourceServer
