#pragma once
// The texts of an HTTP exchange that the client reads or composes, as plain functions: URLs (their
// scheme, user information, request target, origin, redirect targets) and the values of the
// headers Content-Length, Content-Range and Content-Disposition. No state, no I/O; any thread.

#include <Poco/Net/NameValueCollection.h>
#include <Poco/URI.h>

#include <cstdint>
#include <string>

namespace Vandrel::UpdateManager {

// Which URLs WithHttpScheme takes as having their scheme already (letter case never matters).
enum class SchemeTest {
    kHttpOrHttps,  // those that begin with "http://" or "https://"
    kHttpPrefix,   // those that begin with "http", whatever follows (so "httpbin.org/x" too)
};

// `url` with "http://" in front unless `test` finds a scheme there already.
std::string WithHttpScheme(const std::string& url, SchemeTest test);

// `url` without the user-information part of its authority ("user:password@"), for log lines.
// Works on the text: everything else stays as it was written.
std::string WithoutUserInfo(const std::string& url);
// `uri` without user information, in Poco's spelling of a URI.
std::string WithoutUserInfo(const Poco::URI& uri);

// Path and query for the request line, percent-encoded once, with ";" and "," reserved. The path
// is taken decoded and encoded here; the query is already encoded, so its "%" signs stay. "/" for
// an empty path.
std::string RequestTarget(const Poco::URI& uri);

// Whether `host` names this machine: "localhost" (any letter case), an address of 127.0.0.0/8 or ::1.
bool IsLoopbackHost(const std::string& host);

// Whether the two URIs have the same scheme, host and port (a default port counts as given).
bool SameOrigin(const Poco::URI& a, const Poco::URI& b);

// Authorization, Proxy-Authorization and Cookie (any letter case): headers that go only to the
// origin of the request.
bool IsCredentialHeader(const std::string& name);

// 301, 302, 303, 307 and 308.
bool IsRedirect(int status);

// Where a Location value leads from `current`: resolved against it, with "//host/path" keeping
// the scheme of `current`. Throws Poco::SyntaxException when the value is no URI reference.
Poco::URI RedirectTarget(const Poco::URI& current, const std::string& location);

// ".ext" of a file name: from its last "." to the end; "" without a dot. A name that could
// change the folder of a file built from it (a separator or a control character) gives "".
std::string ExtensionOfName(const std::string& name);
// The extension of the last segment of the URI's path.
std::string ExtensionFromPath(const Poco::URI& uri);
// The extension of the file name in a Content-Disposition value: the value is split at every ";"
// and every space, and the first piece that starts with "filename=" names the file (quotes around
// the name are dropped). "" when no piece names one.
std::string ExtensionFromDisposition(const std::string& value);

// An unsigned decimal number of one or more digits that fits a signed 64-bit value.
bool ParseLength(const std::string& text, std::int64_t& value);

// The body length that the Content-Length fields of `head` give: -1 without one. Every field is
// read with its surrounding white space trimmed. Throws Poco::Net::MessageException ("Invalid
// Content-Length", with the field's value) for a field that is no length or that differs from an
// earlier one.
std::int64_t ContentLengthOf(const Poco::Net::NameValueCollection& head);

// The Content-Range of a 206 answer: "bytes first-last/total", total "*" when unknown.
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = -1;  // -1 for "*"
};
// False when `value` is not of that form (each number as ParseLength reads it). Whether the
// numbers agree with each other is left to the caller.
bool ParseContentRange(const std::string& value, ContentRange& range);

// The complete length in the Content-Range of a 416 answer ("bytes */total"): the text after its
// last "/".
enum class RangeTotal {
    kAbsent,   // the value has no "/"
    kInvalid,  // the text after it is not a length
    kFound,    // the length is in `total`
};
RangeTotal ParseUnsatisfiedRange(const std::string& value, std::int64_t& total);

}  // namespace Vandrel::UpdateManager
