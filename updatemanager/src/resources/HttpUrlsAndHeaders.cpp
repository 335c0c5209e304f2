/*
 * Free functions for URLs and HTTP headers. They add a default scheme, strip user information,
 * build a request target, and test for loopback hosts, same origin, credential headers and
 * redirect statuses. Others resolve redirect locations, take a file extension from a path or a
 * Content-Disposition value, and parse Content-Length and Content-Range. None keeps state.
 * Malformed input is reported through return values, except in ContentLengthOf, which throws
 * Poco::Net::MessageException.
 */
#include "resources/HttpUrlsAndHeaders.h"

#include "TextCodes.h"
#include "stlutils.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace Vandrel::UpdateManager {

namespace {

const std::string kHttpsPrefix = "https://";
const std::string kHttpPrefix = "http://";

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

std::string WithHttpScheme(const std::string& url, SchemeTest test)
{
    const bool hasScheme = test == SchemeTest::kHttpPrefix
                               ? StartsWithNoCase(url, "http")
                               : StartsWithNoCase(url, kHttpsPrefix) || StartsWithNoCase(url, kHttpPrefix);
    return hasScheme ? url : kHttpPrefix + url;
}

std::string WithoutUserInfo(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::size_t at = url.substr(start, end == std::string::npos ? std::string::npos : end - start).rfind('@');
    return at == std::string::npos ? url : url.substr(0, start) + url.substr(start + at + 1);
}

std::string WithoutUserInfo(const Poco::URI& uri)
{
    Poco::URI copy(uri);
    copy.setUserInfo("");
    return copy.toString();
}

std::string RequestTarget(const Poco::URI& uri)
{
    const std::string reserved = ";,?#";
    std::string target;
    // Besides the characters Poco encodes anyway, ';', ',', '?' and '#' in the path are escaped.
    // An empty path becomes "/".
    Poco::URI::encode(uri.getPath(), reserved, target);
    if (target.empty())
        target = "/";
    const std::string& query = uri.getRawQuery();
    if (!query.empty()) {
        target += '?';
        for (const char c : query) {
            // A '%' is copied as it is, so escapes already in the raw query are not encoded a
            // second time; every other character goes through encode on its own.
            if (c == '%')
                target += c;
            else
                Poco::URI::encode(std::string(1, c), reserved, target);
        }
    }
    return target;
}

bool IsLoopbackHost(const std::string& host)
{
    if (Poco::icompare(host, "localhost") == 0)
        return true;
    Poco::Net::IPAddress address;
    // Only the plain dotted and colon forms: "127.1" or "2130706433" are names, not addresses, here.
    const bool plain = host.find_first_not_of("0123456789.") == std::string::npos
                           ? std::count(host.begin(), host.end(), '.') == 3
                           : host.find(':') != std::string::npos;
    return plain && Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback();
}

bool SameOrigin(const Poco::URI& a, const Poco::URI& b)
{
    return a.getScheme() == b.getScheme() && a.getHost() == b.getHost() && a.getPort() == b.getPort();
}

bool IsCredentialHeader(const std::string& name)
{
    return Poco::icompare(name, "Authorization") == 0 || Poco::icompare(name, "Proxy-Authorization") == 0 ||
           Poco::icompare(name, "Cookie") == 0;
}

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Poco::URI RedirectTarget(const Poco::URI& current, const std::string& location)
{
    // "//host/path" keeps the scheme and names a new authority.
    const std::string reference = location.compare(0, 2, "//") == 0 ? current.getScheme() + ":" + location : location;
    Poco::URI next(current);
    next.resolve(reference);
    return next;
}

std::string ExtensionOfName(const std::string& name)
{
    // The extension starts at the last dot: "app.tar.gz" gives ".gz". It is rejected if it holds a
    // slash, backslash or control character, so "a.b/c" gives an empty string.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    const std::string extension = name.substr(dot);
    for (const char c : extension) {
        if (c == '/' || c == '\\' || std::iscntrl(static_cast<unsigned char>(c)))
            return {};
    }
    return extension;
}

std::string ExtensionFromPath(const Poco::URI& uri)
{
    const std::string& path = uri.getPath();
    const std::size_t slash = path.rfind('/');
    return ExtensionOfName(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string ExtensionFromDisposition(const std::string& value)
{
    const std::string key = "filename=";
    std::size_t start = 0;
    // Pieces are split at ';' and at spaces. With "attachment; filename=\"x.dmg\"" the third piece
    // matches the key, which is case-sensitive, and yields ".dmg". A quoted name containing a
    // space is cut at that space, and "filename*=" never matches.
    while (start <= value.size()) {
        const std::size_t end = value.find_first_of("; ", start);
        const std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.compare(0, key.size(), key) == 0) {
            std::string name = piece.substr(key.size());
            const std::size_t first = name.find_first_not_of('"');
            const std::size_t last = name.find_last_not_of('"');
            name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
            return ExtensionOfName(name);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

bool ParseLength(const std::string& text, std::int64_t& value)
{
    std::uint64_t result = 0;
    // The bound is the largest int64, so the cast below never turns the value negative.
    if (!TextCodes::ParseDecimal(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), result))
        return false;
    value = static_cast<std::int64_t>(result);
    return true;
}

std::int64_t ContentLengthOf(const Poco::Net::NameValueCollection& head)
{
    std::int64_t length = -1;
    // Every Content-Length header is checked. Repeats must carry the same value ("10" and "10"
    // give 10), and differing ("10", "11") or unparseable values throw. The result is -1 when the
    // header is absent.
    for (const auto& [name, value] : head) {
        if (Poco::icompare(name, "Content-Length") != 0)
            continue;
        std::int64_t parsed = 0;
        if (!ParseLength(Poco::trim(value), parsed) || (length >= 0 && parsed != length))
            throw Poco::Net::MessageException("Invalid Content-Length", value);
        length = parsed;
    }
    return length;
}

bool ParseContentRange(const std::string& value, ContentRange& range)
{
    const std::string prefix = "bytes ";
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    ContentRange parsed;
    // The dash is the first '-' in the value and must come before the slash: "bytes 0-99/1000"
    // gives first 0, last 99, total 1000. A total of "*" leaves total as the default ContentRange
    // has, and `range` is written only on success.
    if (value.compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos || slash == std::string::npos ||
        dash > slash)
        return false;
    if (!ParseLength(value.substr(prefix.size(), dash - prefix.size()), parsed.first) ||
        !ParseLength(value.substr(dash + 1, slash - dash - 1), parsed.last))
        return false;
    const std::string total = value.substr(slash + 1);
    if (total != "*" && !ParseLength(total, parsed.total))
        return false;
    range = parsed;
    return true;
}

RangeTotal ParseUnsatisfiedRange(const std::string& value, std::int64_t& total)
{
    const std::size_t slash = value.rfind('/');
    if (slash == std::string::npos)
        return RangeTotal::kAbsent;
    return ParseLength(value.substr(slash + 1), total) ? RangeTotal::kFound : RangeTotal::kInvalid;
}

}  // namespace Vandrel::UpdateManager
