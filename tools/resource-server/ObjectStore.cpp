/*
 * Talks to an S3-compatible object store through one libcurl handle, which is reset for each
 * request. Requests are signed by libcurl's SigV4 support, using credentials that
 * LoadStoreCredentials reads. Every operation builds a Request and goes through Send, which
 * repeats SendOnce with jittered, doubling pauses while the failure is one worth retrying.
 * SendOnce bounds what an answer may hold and treats an <Error> body as a failure. List pages
 * through a prefix by continuation token. Put chooses, through PartSize, between one PUT and a
 * multipart upload that is aborted on failure. Digests computes the MD5 and multipart ETag a
 * stored copy would have.
 */
#include "ObjectStore.h"

#include "Digests.h"
#include "ReleaseStatement.h"
#include "TextCodes.h"

#include <curl/curl.h>
#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace Vandrel::ResourceServer {

namespace {

// The most parts one multipart upload may have. PartSize enlarges the part so that no file needs
// more.
constexpr std::uint64_t kMaxParts = 10000;
// What a store's answer may hold: a page of a listing or an error, never a file.
constexpr std::size_t kMaxResponseBytes = 16u * 1024 * 1024;
// A listing that goes on for more pages than this (ten million keys in full pages) is refused.
constexpr unsigned kMaxPages = 10000;
const char* const kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Strips spaces, tabs and carriage returns from both ends; an all-blank line becomes empty.
std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The members of [profile] in an INI file such as ~/.aws/credentials.
std::map<std::string, std::string> ReadProfile(const std::string& path, const std::string& profile)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    bool inProfile = false;
    // A missing file reads as no lines and gives an empty map. At most 100000 lines are read. Keys
    // are lowercased and values kept as written; a later duplicate key in the profile replaces an
    // earlier one.
    for (std::size_t lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        // A section header turns inProfile on only for the named profile. Lines before any header
        // belong to no profile.
        if (line.front() == '[' && line.back() == ']') {
            inProfile = Trim(line.substr(1, line.size() - 2)) == profile;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (inProfile && equals != std::string::npos)
            values[Lower(Trim(line.substr(0, equals)))] = Trim(line.substr(equals + 1));
    }
    return values;
}

// Raw 16-byte digest converted from hex, since Content-MD5 (as base64) and the multipart ETag need
// the bytes, not the hex text.
std::string Md5Bytes(const std::string& data)
{
    std::string bytes;
    TextCodes::FromHex(Digests::Md5Hex(data), bytes);
    return bytes;
}

// Reads up to `size` bytes at `offset` of the open file.
bool ReadChunk(std::ifstream& in, std::uint64_t offset, std::uint64_t size, std::string& data)
{
    // clear() resets the state a previous short read left; without it, seekg and read would fail.
    // gcount falls short at end of file or on an error, so a file shorter than expected fails.
    data.resize(static_cast<std::size_t>(size));
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(data.data(), static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(in.gcount()) == size;
}

// The text of the child element `name` of `node`; "" when it has none.
std::string Child(rapidxml::xml_node<>* node, const char* name)
{
    rapidxml::xml_node<>* child = node ? node->first_node(name) : nullptr;
    return child ? std::string(child->value(), child->value_size()) : "";
}

// The root element of an XML answer; nullptr when it does not parse.
rapidxml::xml_node<>* ParseXml(std::string& text, rapidxml::xml_document<>& document)
{
    try {
        // rapidxml parses in place and needs a terminating NUL. It writes into `text`, and the
        // nodes point into it, so `text` must outlive their use.
        text.push_back('\0');
        document.parse<0>(text.data());
        return document.first_node();
    } catch (const rapidxml::parse_error&) {
        return nullptr;
    }
}

std::string Unquote(std::string etag)
{
    // ETags arrive quoted in headers and listings. Removing the quotes and lowercasing makes them
    // comparable with hex digests.
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    return Lower(Trim(etag));
}

void InitCurl()
{
    static std::once_flag once;
    // call_once runs curl_global_init once per process, whichever ObjectStore is constructed
    // first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Percent-encodes everything but letters, digits and - _ . ~ with upper-case hex, keeping '/' when
// asked. For example, "a b/c" becomes "a%20b/c" with keepSlash and "a%20b%2Fc" without.
std::string StoreEncode(const std::string& text, bool keepSlash)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

bool LoadStoreCredentials(const std::function<const char*(const char*)>& getEnv, StoreCredentials& credentials,
                          std::string& error)
{
    const auto env = [&getEnv](const char* name) {
        const char* value = getEnv(name);
        return value ? std::string(value) : std::string();
    };
    credentials = StoreCredentials();
    // The environment wins when both key variables are set. The session token is optional and may
    // stay empty.
    if (!env("AWS_ACCESS_KEY_ID").empty() && !env("AWS_SECRET_ACCESS_KEY").empty()) {
        credentials = {env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
        return true;
    }
    std::string file = env("AWS_SHARED_CREDENTIALS_FILE");
    // Without AWS_SHARED_CREDENTIALS_FILE, the file is ~/.aws/credentials under HOME. With neither
    // set, no file is read.
    if (file.empty() && !env("HOME").empty())
        file = env("HOME") + "/.aws/credentials";
    const std::string profile = env("AWS_PROFILE").empty() ? "default" : env("AWS_PROFILE");
    if (!file.empty()) {
        auto values = ReadProfile(file, profile);
        credentials = {values["aws_access_key_id"], values["aws_secret_access_key"], values["aws_session_token"]};
        if (!credentials.accessKeyId.empty() && !credentials.secretAccessKey.empty())
            return true;
    }
    // Cleared, so that a half-filled profile (a key id without a secret) is not left in the
    // output.
    credentials = StoreCredentials();
    error = "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give the profile \"" + profile +
            "\" an aws_access_key_id and aws_secret_access_key in " + (file.empty() ? "~/.aws/credentials" : file);
    return false;
}

// One request before signing. `body` points at bytes the caller keeps alive through Send. `query`
// goes into the URL as it stands, so it must already be encoded.
struct ObjectStore::Request {
    const char* method = "GET";
    std::string key;    // "" for the bucket itself
    std::string query;  // already encoded, names in order
    const std::string* body = nullptr;
    bool unsignedPayload = false;  // the body carries Content-MD5
    std::vector<std::string> headers;
};

// etag is filled by the header callback, already unquoted and lowercased.
struct ObjectStore::Response {
    long status = 0;
    std::string body;
    std::string etag;
};

ObjectStore::ObjectStore(ObjectStoreOptions options) : mOptions(std::move(options))
{
    InitCurl();
    mCurl = curl_easy_init();
}

ObjectStore::~ObjectStore()
{
    curl_easy_cleanup(static_cast<CURL*>(mCurl));
}

std::string ObjectStore::Url(const std::string& key, const std::string& query) const
{
    std::string url;
    if (mOptions.endpoint.empty()) {
        url = "https://" + mOptions.bucket + ".s3." + mOptions.region + ".amazonaws.com/" + StoreEncode(key, true);
    } else {
        std::string endpoint = mOptions.endpoint;
        while (!endpoint.empty() && endpoint.back() == '/')
            endpoint.pop_back();
        url = endpoint + "/" + StoreEncode(mOptions.bucket, false) + "/" + StoreEncode(key, true);
    }
    return query.empty() ? url : url + "?" + query;
}

// 0 means one PUT. Otherwise the part is the configured size, raised so that the parts stay within
// kMaxParts. With 8 MiB parts, a 100 GiB file would need 12800 parts, so the part becomes
// ceil(107374182400 / 10000) = 10737419 bytes.
std::uint64_t ObjectStore::PartSize(std::uint64_t size) const
{
    if (size <= mOptions.partSize)
        return 0;
    const std::uint64_t needed = (size + kMaxParts - 1) / kMaxParts;
    return std::max(mOptions.partSize, needed);
}

bool ObjectStore::Digests(const std::string& path, FileDigests& digests, std::string& error, bool partsOnly) const
{
    std::ifstream in(path, std::ios::binary);
    // The size comes from seeking to the end. A file that cannot be opened fails here, because
    // tellg then returns -1.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) {
        error = "cannot read " + path;
        return false;
    }
    const auto size = static_cast<std::uint64_t>(end);
    const std::uint64_t partSize = PartSize(size);
    Digests::Md5 whole;
    std::string partDigests;
    std::string chunk;
    // Reads in upload-sized parts when there are parts, otherwise in chunks of at most 8 MiB. An
    // empty file reads nothing and gets the MD5 of no bytes.
    const std::uint64_t step = partSize ? partSize : std::min<std::uint64_t>(size, 8u << 20);
    for (std::uint64_t offset = 0; offset < size; offset += step) {
        if (!ReadChunk(in, offset, std::min(step, size - offset), chunk)) {
            error = "cannot read " + path;
            return false;
        }
        // With partsOnly and parts, the whole-file MD5 is skipped and md5 is left empty.
        if (!partsOnly || !partSize)
            whole.Update(chunk.data(), chunk.size());
        if (partSize)
            partDigests += Md5Bytes(chunk);
    }
    digests.md5 = partsOnly && partSize ? "" : whole.FinalHex();
    // The ETag is the MD5 of the concatenated raw part digests, "-", and the part count. A 25 MiB
    // file with 10 MiB parts has 3 parts, so it ends in "-3".
    digests.multipartEtag =
        partSize ? Digests::Md5Hex(partDigests) + "-" + std::to_string((size + partSize - 1) / partSize) : "";
    return true;
}

bool ObjectStore::SendOnce(const Request& request, Response& response, std::string& error, bool& retry)
{
    CURL* curl = static_cast<CURL*>(mCurl);
    // The reset clears every option of the previous request, including headers and body, while
    // keeping libcurl's connection cache.
    curl_easy_reset(curl);
    response = Response();
    retry = false;
    const std::string url = Url(request.key, request.query);
    // libcurl's SigV4 setting takes provider:provider:region:service. With the key id and secret
    // as user name and password, libcurl adds the Authorization header.
    const std::string sigv4 = "aws:amz:" + mOptions.region + ":s3";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, mOptions.credentials.accessKeyId.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, mOptions.credentials.secretAccessKey.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that moves less than one byte a second for a minute has stalled.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // An endpoint of another scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which is never retried.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");

    // A null body becomes an empty string. Bound to a const reference, that temporary lives to the
    // end of the function.
    const std::string& body = request.body ? *request.body : std::string();
    std::vector<std::string> headers = request.headers;
    // A file's bytes are covered by Content-MD5, which the store checks; the signature need not hash
    // them a second time. Other bodies (a completion's list of parts) are signed with their hash.
    headers.push_back(std::string("x-amz-content-sha256: ") + (body.empty() ? kEmptySha256
                                                               : request.unsignedPayload
                                                                   ? "UNSIGNED-PAYLOAD"
                                                                   : Digests::Sha256Hex(body).c_str()));
    // Temporary credentials need their session token sent along with the signature.
    if (!mOptions.credentials.sessionToken.empty())
        headers.push_back("x-amz-security-token: " + mOptions.credentials.sessionToken);
    struct curl_slist* list = nullptr;
    for (const std::string& header : headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    // PUT sends the in-memory body as a POST and then renames the method. DELETE sends no body,
    // and GET is libcurl's default.
    const std::string method = request.method;
    if (method == "PUT" || method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (method == "PUT")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (method == "DELETE") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    using Sink = std::pair<std::string*, bool>;  // the body, and whether it grew past the bound
    Sink sink{&response.body, false};
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* target = static_cast<Sink*>(user);
            // Returning less than was given makes libcurl stop with a write error. The flag tells
            // this apart from a network error below.
            if (target->first->size() + size * count > kMaxResponseBytes) {
                target->second = true;
                return 0;
            }
            target->first->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            const std::string line(data, size * count);
            const std::size_t colon = line.find(':');
            // Header names match case-insensitively; if several ETag headers arrive, the last one
            // seen wins.
            if (colon != std::string::npos && Lower(line.substr(0, colon)) == "etag")
                *static_cast<std::string*>(user) = Unquote(line.substr(colon + 1));
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.etag);

    ++mRequests;
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(list);
    if (code != CURLE_OK) {
        error = sink.second ? "the answer is larger than " + std::to_string(kMaxResponseBytes) + " bytes"
                            : std::string(curl_easy_strerror(code));
        // An oversized answer, a malformed URL, an unsupported scheme or an unresolvable host will
        // not improve on a retry. Other transport errors, such as timeouts and resets, are
        // retried.
        retry = !sink.second && code != CURLE_URL_MALFORMAT && code != CURLE_UNSUPPORTED_PROTOCOL &&
                code != CURLE_COULDNT_RESOLVE_HOST;
        return false;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // Counted only once an answer has come back, so failed transfers add nothing.
    mBytesSent += body.size();
    // An error can come with 200 too (a multipart upload completed late): an <Error> root says so.
    rapidxml::xml_document<> document;
    std::string text = response.body;
    rapidxml::xml_node<>* root = nullptr;
    // The body is parsed only for an error status or when it mentions <Error>, which spares
    // parsing successful listings here. A copy is parsed because parsing writes into the text.
    if (response.status >= 300 || (!text.empty() && text.find("<Error>") != std::string::npos))
        root = ParseXml(text, document);
    const bool errorRoot = root && std::strcmp(root->name(), "Error") == 0;
    if (response.status >= 200 && response.status < 300 && !errorRoot)
        return true;
    const std::string storeCode = errorRoot ? Child(root, "Code") : "";
    error = "the store answered " + std::to_string(response.status) +
            (storeCode.empty() ? "" : " " + storeCode + ": " + Child(root, "Message"));
    // Server errors, throttling (429, SlowDown) and the store's transient codes are retried. Other
    // 4xx answers, such as 403, are final.
    retry = response.status >= 500 || response.status == 429 || storeCode == "SlowDown" ||
            storeCode == "RequestTimeout" || storeCode == "InternalError" || storeCode == "ServiceUnavailable";
    return false;
}

bool ObjectStore::Send(const Request& request, Response& response, std::string& error)
{
    // The pause starts at firstPause and doubles up to longestPause. With a firstPause of 1 s, the
    // waits fall in [0.5, 1] s, then [1, 2] s, and so on.
    std::mt19937 random{std::random_device{}()};
    std::chrono::milliseconds pause = mOptions.firstPause;
    for (int attempt = 1;; ++attempt) {
        bool retry = false;
        if (SendOnce(request, response, error, retry))
            return true;
        // attempts below 1 count as 1, so there is always at least one try.
        if (!retry || attempt >= std::max(1, mOptions.attempts))
            return false;
        // Between half and all of the pause, so that many clients throttled at once spread out.
        std::uniform_int_distribution<long long> pick(pause.count() / 2, pause.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(random)));
        pause = std::min(pause * 2, mOptions.longestPause);
    }
}

bool ObjectStore::List(const std::string& prefix, std::vector<StoredObject>& objects, std::string& error,
                       unsigned pageSize)
{
    objects.clear();
    std::string token;
    std::set<std::string> tokens;
    for (unsigned page = 0; page < kMaxPages; ++page) {
        Request request;
        // Query members in name order, as the signature's canonical form has them.
        request.query = (token.empty() ? "" : "continuation-token=" + StoreEncode(token, false) + "&") +
                        "list-type=2&max-keys=" + std::to_string(pageSize) + "&prefix=" + StoreEncode(prefix, false);
        Response response;
        if (!Send(request, response, error)) {
            error = "cannot list s3://" + mOptions.bucket + "/" + prefix + ": " + error;
            return false;
        }
        rapidxml::xml_document<> document;
        rapidxml::xml_node<>* root = ParseXml(response.body, document);
        if (!root || std::strcmp(root->name(), "ListBucketResult") != 0) {
            error = "the listing of s3://" + mOptions.bucket + "/" + prefix + " is not a ListBucketResult";
            return false;
        }
        for (auto* node = root->first_node("Contents"); node; node = node->next_sibling("Contents")) {
            StoredObject object;
            object.key = Child(node, "Key");
            object.etag = Unquote(Child(node, "ETag"));
            try {
                object.size = std::stoull(Child(node, "Size"));
            } catch (const std::exception&) {
                error = "the listing gives no size for " + object.key;
                return false;
            }
            // Keys that do not start with the prefix are left out.
            if (object.key.rfind(prefix, 0) == 0)
                objects.push_back(std::move(object));
        }
        if (Child(root, "IsTruncated") != "true")
            return true;
        token = Child(root, "NextContinuationToken");
        // An empty or repeated token would loop over the same pages; the set of tokens seen ends
        // that loop, and kMaxPages bounds the rest.
        if (token.empty() || !tokens.insert(token).second) {
            error = "the listing of s3://" + mOptions.bucket + "/" + prefix + " does not go on to a new page";
            return false;
        }
    }
    error = "the listing of s3://" + mOptions.bucket + "/" + prefix + " goes on past " + std::to_string(kMaxPages) +
            " pages";
    return false;
}

bool ObjectStore::Put(const PutRequest& request, std::string& error)
{
    std::ifstream in(request.path, std::ios::binary | std::ios::ate);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) {
        error = "cannot read " + request.path;
        return false;
    }
    const auto size = static_cast<std::uint64_t>(end);
    // The size read at opening decides between one PUT and multipart. If the file shrinks before
    // its parts are read, ReadChunk fails.
    return PartSize(size) ? PutMultipart(request, size, error) : PutSingle(request, size, error);
}

bool ObjectStore::PutSingle(const PutRequest& put, std::uint64_t size, std::string& error)
{
    std::ifstream in(put.path, std::ios::binary);
    std::string body;
    if (!ReadChunk(in, 0, size, body)) {
        error = "cannot read " + put.path;
        return false;
    }
    // The MD5 goes out twice: base64 in Content-MD5, which the store checks against the body, and
    // hex in x-amz-meta-md5, kept as metadata with the object.
    const std::string md5 = Md5Bytes(body);
    Request request;
    request.method = "PUT";
    request.key = put.key;
    request.body = &body;
    request.unsignedPayload = true;
    request.headers = {"Content-Type: " + put.contentType, "Cache-Control: " + put.cacheControl,
                       "Content-MD5: " + Signing::ToBase64(md5), "x-amz-meta-md5: " + TextCodes::ToHex(md5)};
    Response response;
    if (!Send(request, response, error)) {
        error = "cannot upload " + put.key + ": " + error;
        return false;
    }
    return true;
}

bool ObjectStore::PutMultipart(const PutRequest& put, std::uint64_t size, std::string& error)
{
    // Starts an upload, sends the parts in order, each with its Content-MD5, and then completes
    // the upload with the list of part numbers and ETags. Any failure after the start sends a
    // DELETE for the upload.
    Request start;
    start.method = "POST";
    start.key = put.key;
    start.query = "uploads=";
    start.headers = {"Content-Type: " + put.contentType, "Cache-Control: " + put.cacheControl};
    Response response;
    if (!Send(start, response, error)) {
        error = "cannot start the upload of " + put.key + ": " + error;
        return false;
    }
    rapidxml::xml_document<> document;
    const std::string uploadId = Child(ParseXml(response.body, document), "UploadId");
    if (uploadId.empty()) {
        error = "the store gave no upload id for " + put.key;
        return false;
    }
    const std::string idQuery = "uploadId=" + StoreEncode(uploadId, false);
    // The abort's own failure is ignored. It returns false, so that each failure path can end with
    // return abort(), and `error` keeps the reason that led to it.
    const auto abort = [&]() {
        Request request;
        request.method = "DELETE";
        request.key = put.key;
        request.query = idQuery;
        Response ignored;
        std::string ignoredError;
        Send(request, ignored, ignoredError);
        return false;
    };

    const std::uint64_t partSize = PartSize(size);
    std::ifstream in(put.path, std::ios::binary);
    std::string complete = "<CompleteMultipartUpload>";
    std::string part;
    // Parts are numbered from 1. PartSize keeps their number within kMaxParts, and every part but
    // the last is partSize bytes.
    for (std::uint64_t number = 1, offset = 0; offset < size; ++number, offset += partSize) {
        if (!ReadChunk(in, offset, std::min(partSize, size - offset), part)) {
            error = "cannot read " + put.path;
            return abort();
        }
        const std::string md5 = Md5Bytes(part);
        Request request;
        request.method = "PUT";
        request.key = put.key;
        request.query = "partNumber=" + std::to_string(number) + "&" + idQuery;
        request.body = &part;
        request.unsignedPayload = true;
        request.headers = {"Content-MD5: " + Signing::ToBase64(md5)};
        if (!Send(request, response, error)) {
            error = "cannot upload part " + std::to_string(number) + " of " + put.key + ": " + error;
            return abort();
        }
        // The ETag listed is the part's MD5 in hex, computed here rather than read from the
        // store's reply.
        complete += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>\"" + TextCodes::ToHex(md5) +
                    "\"</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    Request finish;
    finish.method = "POST";
    finish.key = put.key;
    finish.query = idQuery;
    finish.body = &complete;
    // This body is signed with its SHA-256, since unsignedPayload stays false.
    finish.headers = {"Content-Type: application/xml"};
    if (!Send(finish, response, error)) {
        error = "cannot complete the upload of " + put.key + ": " + error;
        return abort();
    }
    return true;
}

bool ObjectStore::Delete(const std::string& key, std::string& error)
{
    Request request;
    request.method = "DELETE";
    request.key = key;
    Response response;
    // The retry rules of Send apply, and any error comes back prefixed with the key.
    if (!Send(request, response, error)) {
        error = "cannot delete " + key + ": " + error;
        return false;
    }
    return true;
}

}  // namespace Vandrel::ResourceServer
