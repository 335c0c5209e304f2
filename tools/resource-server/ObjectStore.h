#pragma once
// ObjectStore: a small client for one bucket of an S3-compatible object store: list a prefix
// (ListObjectsV2, paged), put a file (one PUT, or a multipart upload above one part's size), delete a
// key. Requests are signed by libcurl's own AWS Signature V4 support; the secret key is handed to
// libcurl and never written to any message, log line or error text.
//
// Addressing: with an endpoint ("http://127.0.0.1:4568", a store other than AWS) path-style,
// ENDPOINT/BUCKET/KEY; without one, AWS's virtual-hosted https://BUCKET.s3.REGION.amazonaws.com/KEY.
//
// Every request is tried again, after a growing pause with some randomness, when the connection
// fails or the store answers 5xx, 429 or a throttling error ("SlowDown"), up to `attempts` times.
//
// One object per thread: the libcurl handle it keeps (and its connections) is not shared.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vandrel::ResourceServer {

struct StoreCredentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;  // sent as x-amz-security-token when present
};

// The credentials from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN), or else
// from the profile AWS_PROFILE (default "default") of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, default $HOME/.aws/credentials). `getEnv` reads a variable (nullptr:
// unset). False with the reason in `error` (which never holds a secret) when none are found.
bool LoadStoreCredentials(const std::function<const char*(const char*)>& getEnv, StoreCredentials& credentials,
                          std::string& error);

struct ObjectStoreOptions {
    std::string bucket;
    std::string endpoint;  // "http(s)://host[:port]": path-style; empty: AWS, virtual-hosted
    std::string region = "us-east-1";
    StoreCredentials credentials;
    int attempts = 6;                               // tries per request, the first included
    std::chrono::milliseconds firstPause{250};      // before the second try; doubles each time
    std::chrono::milliseconds longestPause{20000};  // the cap of the pause
    std::uint64_t partSize = 16ull * 1024 * 1024;   // multipart: the smallest part size used
};

struct StoredObject {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;  // without quotes, lowercase
};

// What a file's ETag is once stored: its MD5 after one PUT, or for a multipart upload the MD5 of the
// parts' MD5s followed by "-" and their count.
struct FileDigests {
    std::string md5;            // hex
    std::string multipartEtag;  // for the upload Put makes of a file of this size; empty when one PUT
};

struct PutRequest {
    std::string key;
    std::string path;  // the local file
    std::string contentType;
    std::string cacheControl;
};

class ObjectStore {
public:
    explicit ObjectStore(ObjectStoreOptions options);
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // Every object whose key starts with `prefix`, in pages of at most `pageSize` keys.
    bool List(const std::string& prefix, std::vector<StoredObject>& objects, std::string& error,
              unsigned pageSize = 1000);
    // Uploads the file; above one part's size as a multipart upload (aborted on failure). Each body
    // carries its Content-MD5, which the store checks; an object sent whole also gets the file's MD5
    // as the metadata x-amz-meta-md5.
    bool Put(const PutRequest& request, std::string& error);
    bool Delete(const std::string& key, std::string& error);

    // The part size Put uses for a file of `size` bytes (0: one PUT): at least the configured one,
    // larger when the file would need more than 10000 parts.
    std::uint64_t PartSize(std::uint64_t size) const;
    // The digests of the file at `path`, as they compare with a stored object's ETag: its MD5 unless
    // only `partsOnly`, and the multipart ETag when the file is sent in parts.
    bool Digests(const std::string& path, FileDigests& digests, std::string& error, bool partsOnly = false) const;

    std::uint64_t BytesSent() const { return mBytesSent; }
    std::uint64_t Requests() const { return mRequests; }

private:
    struct Response;
    struct Request;
    bool Send(const Request& request, Response& response, std::string& error);
    bool SendOnce(const Request& request, Response& response, std::string& error, bool& retry);
    bool PutSingle(const PutRequest& request, std::uint64_t size, std::string& error);
    bool PutMultipart(const PutRequest& request, std::uint64_t size, std::string& error);
    std::string Url(const std::string& key, const std::string& query) const;

    ObjectStoreOptions mOptions;
    void* mCurl = nullptr;
    std::uint64_t mBytesSent = 0;
    std::uint64_t mRequests = 0;
};

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - _ . ~), and '/' too unless
// `keepSlash`: the encoding that signed S3 requests use for keys and query values.
std::string StoreEncode(const std::string& text, bool keepSlash);

}  // namespace Vandrel::ResourceServer
