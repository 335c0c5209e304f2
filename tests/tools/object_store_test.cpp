// The object-store client against the scripted loopback server: retries, paged listings, what is
// signed and sent; and what a stored file's ETag must be.
#include "Export.h"
#include "Md5.h"
#include "ObjectStore.h"
#include "S3Export.h"
#include "TempDir.h"
#include "TestContent.h"
#include "TestHttpServer.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <map>

using namespace Vandrel::ResourceServer;
namespace fs = boost::filesystem;
using Vandrel::TestSupport::Md5;
using Vandrel::TestSupport::ReadFile;
using Vandrel::TestSupport::RecordedRequest;
using Vandrel::TestSupport::Reply;
using Vandrel::TestSupport::TempDir;
using Vandrel::TestSupport::TestContent;
using Vandrel::TestSupport::TestHttpServer;

namespace {

// The signature test searches every header and the target for "SECRET", which this value contains,
// to show the secret key itself is never sent.
const char* const kSecret = "wJrufJPvcDROL/U7SGGWT+yDgNncUQTLZJKZ";

// Four attempts with a 1 ms first pause keep the retry rows fast, and 4 is the request count
// expected when every answer fails.
ObjectStoreOptions Options(const TestHttpServer& server)
{
    ObjectStoreOptions options;
    options.bucket = "bkt";
    options.endpoint = server.Url("");
    options.region = "eu-west-3";
    options.credentials = {"AKIDTEST", kSecret, "session-token-1"};
    options.attempts = 4;
    options.firstPause = std::chrono::milliseconds(1);
    return options;
}

// A store error body with the given code. The status is separate, so an error can also be sent
// inside a 200.
Reply StoreError(int status, const std::string& code)
{
    return Reply::Text(status, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>m</Message></Error>");
}

// One listing page. Each Size is the key's length, and each ETag is the entity-quoted "ABCdef",
// which the client must unquote and lowercase. IsTruncated is true and a token is added only when
// `next` is non-empty.
std::string Page(const std::vector<std::string>& keys, const std::string& next)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt</Name>";
    for (const std::string& key : keys)
        xml += "<Contents><Key>" + key + "</Key><Size>" + std::to_string(key.size()) +
               "</Size><ETag>&quot;ABCdef&quot;</ETag></Contents>";
    xml += "<IsTruncated>" + std::string(next.empty() ? "false" : "true") + "</IsTruncated>";
    if (!next.empty())
        xml += "<NextContinuationToken>" + next + "</NextContinuationToken>";
    return xml + "</ListBucketResult>";
}

// Returns the 16 raw digest bytes, not hex, since a multipart ETag hashes the parts' raw digests
// joined together.
std::string Md5Raw(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    const auto& digest = engine.digest();
    return std::string(digest.begin(), digest.end());
}

}  // namespace

// Throttling and server errors are tried again until an answer comes or the tries run out; an answer
// that refuses the request is final.
TEST(ObjectStoreTest, ThrottlingAndServerErrorsAreTriedAgainOthersAreFinal)
{
    const Reply listed = Reply::Text(200, Page({"p/a"}, ""));
    struct Row {
        const char* desc;
        std::vector<Reply> replies;
        bool listedOk;
        // How many requests the server must have received: it shows where retrying stopped.
        std::size_t requests;
    } rows[] = {
        {"slow down, 500, 429, then the page",
         {StoreError(503, "SlowDown"), StoreError(500, "InternalError"), Reply::Text(429, ""), listed},
         true,
         4},
        {"refused", {StoreError(403, "AccessDenied"), listed}, false, 1},
        {"no such bucket", {StoreError(404, "NoSuchBucket"), listed}, false, 1},
        {"unavailable every time", {StoreError(503, "SlowDown")}, false, 4},
        {"an error inside a 200", {StoreError(200, "InternalError"), listed}, true, 2},
    };
    for (const Row& row : rows) {
        TestHttpServer server;
        // Three retryable answers and then the page take 4 requests. A 403 or 404 stops at 1.
        // Constant 503s stop at the 4 attempts. An error body in a 200 is tried again, so it takes
        // 2.
        server.RouteSequence("/bkt/", row.replies);
        ObjectStore store(Options(server));
        std::vector<StoredObject> objects;
        std::string error;
        EXPECT_EQ(store.List("p/", objects, error), row.listedOk) << row.desc << ": " << error;
        EXPECT_EQ(server.RequestCount(), row.requests) << row.desc;
        if (row.listedOk) {
            ASSERT_EQ(objects.size(), 1u) << row.desc;
            // The listed ETag "ABCdef" arrives without quotes and in lowercase.
            EXPECT_EQ(objects[0].etag, "abcdef") << row.desc;
        }
    }
}

// A listing goes on page after page with the token the store gave (encoded in the query); a store
// that gives the same token again is not followed round in circles.
TEST(ObjectStoreTest, ListingFollowsContinuationTokensAndStopsOnARepeatedOne)
{
    TestHttpServer server;
    server.Route("/bkt/", [](const RecordedRequest& request) {
        // The second page is served only for the correctly encoded token: blank %20, slash %2F,
        // plus %2B. Any other encoding gets the first page again and its token repeats.
        if (request.query.find("continuation-token=t%201%2F%2B&") == 0)
            return Reply::Text(200, Page({"p/c"}, ""));
        return Reply::Text(200, Page({"p/a", "p/b"}, "t 1/+"));
    });
    ObjectStore store(Options(server));
    std::vector<StoredObject> objects;
    std::string error;
    // The fourth argument is the page size, sent as max-keys=2.
    ASSERT_TRUE(store.List("p/", objects, error, 2)) << error;
    std::vector<std::string> keys;
    for (const StoredObject& object : objects)
        keys.push_back(object.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"p/a", "p/b", "p/c"}));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request has no token, its parameters come in name order, and the prefix's slash is
    // encoded.
    EXPECT_EQ(requests[0].query, "list-type=2&max-keys=2&prefix=p%2F");

    // What every request carries: a signature over the session token and the payload's hash, the
    // credential's scope, and never the secret.
    for (const RecordedRequest& request : requests) {
        const std::string authorization = request.Header("Authorization");
        // The credential scope starts with the access key id and names the region and the s3
        // service.
        EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u) << authorization;
        EXPECT_NE(authorization.find("/eu-west-3/s3/aws4_request"), std::string::npos) << authorization;
        // The session token is among the signed headers, so it cannot be changed without breaking
        // the signature.
        EXPECT_NE(authorization.find("x-amz-content-sha256;x-amz-date;x-amz-security-token"), std::string::npos)
            << authorization;
        EXPECT_EQ(request.Header("x-amz-security-token"), "session-token-1");
        for (const auto& [name, value] : request.headers)
            EXPECT_EQ(value.find("SECRET"), std::string::npos) << name;
        EXPECT_EQ(request.target.find("SECRET"), std::string::npos);
    }

    TestHttpServer circling;
    // Every page names the same token "again". The second request brings it back, and listing
    // stops with an error after 2 requests instead of looping.
    circling.Route("/bkt/", Reply::Text(200, Page({"p/a"}, "again")));
    ObjectStore looping(Options(circling));
    std::string loopError;
    EXPECT_FALSE(looping.List("p/", objects, loopError));
    EXPECT_NE(loopError.find("does not go on to a new page"), std::string::npos) << loopError;
    EXPECT_EQ(circling.RequestCount(), 2u);
}

// A file above the part size is stored in parts, and its ETag is then the MD5 of the parts' MD5s with
// their count: the comparison that spares sending an unchanged large file again.
TEST(ObjectStoreTest, DigestsGiveTheETagOfOnePutOrOfTheMultipartUpload)
{
    TempDir dir;
    ObjectStoreOptions options;
    // A 1000-byte part size makes the part boundaries easy to trace. Digests only reads the local
    // file.
    options.partSize = 1000;
    const ObjectStore store(options);
    const std::string content = TestContent(2500, 7);
    // Parts of 1000, 1000 and 500 bytes: the MD5 of their three raw digests in hex, then "-3" for
    // the part count.
    const std::string expectedMultipart =
        Poco::DigestEngine::digestToHex([&] {
            Poco::MD5Engine engine;
            engine.update(Md5Raw(content.substr(0, 1000)) + Md5Raw(content.substr(1000, 1000)) +
                          Md5Raw(content.substr(2000)));
            return engine.digest();
        }()) +
        "-3";
    struct Row {
        std::size_t size;
        bool multipart;
    } rows[] = {{0, false}, {999, false}, {1000, false}, {1001, true}, {2500, true}};
    for (const Row& row : rows) {
        const std::string bytes = content.substr(0, row.size);
        const std::string path = dir.WriteFile("f" + std::to_string(row.size), bytes);
        FileDigests digests;
        std::string error;
        ASSERT_TRUE(store.Digests(path, digests, error)) << error;
        EXPECT_EQ(digests.md5, Poco::DigestEngine::digestToHex([&] {
                      Poco::MD5Engine engine;
                      engine.update(bytes);
                      return engine.digest();
                  }()))
            << row.size;
        // A multipart ETag is produced only when the file is larger than the part size.
        EXPECT_EQ(!digests.multipartEtag.empty(), row.multipart) << row.size;
        if (row.size == 2500) {
            EXPECT_EQ(digests.multipartEtag, expectedMultipart);
            FileDigests parts;
            ASSERT_TRUE(store.Digests(path, parts, error, true)) << error;
            EXPECT_EQ(parts.multipartEtag, expectedMultipart);
        }
    }
    // No more than 10000 parts: a larger file gets larger parts.
    EXPECT_EQ(store.PartSize(1000), 0u);
    EXPECT_EQ(store.PartSize(1001), 1000u);
    // 20,000,001 bytes at 1000 per part would need 20,001 parts. 2000 × 10,000 falls one byte
    // short, so the size rises to 2001.
    EXPECT_EQ(store.PartSize(20000001), 2001u);
}

TEST(ObjectStoreTest, LocationsAndCredentials)
{
    struct Location {
        const char* text;
        bool valid;
        const char* bucket;
        const char* prefix;
    } locations[] = {
        {"s3://bucket", true, "bucket", ""},
        {"s3://bucket/", true, "bucket", ""},
        {"s3://my-bucket.x/a/b/", true, "my-bucket.x", "a/b/"},
        {"s3://Bucket/a", false, "", ""},
        {"s3://b/a", false, "", ""},
        {"s3://bucket/a//b", false, "", ""},
        {"s3://bucket/a/../b", false, "", ""},
        {"http://bucket/a", false, "", ""},
    };
    // Refused: capitals in the bucket, a one-letter bucket, an empty path segment, "..", and any
    // scheme other than s3.
    for (const Location& row : locations) {
        std::string bucket;
        std::string prefix;
        EXPECT_EQ(ParseStoreLocation(row.text, bucket, prefix), row.valid) << row.text;
        if (row.valid) {
            EXPECT_EQ(bucket, row.bucket) << row.text;
            EXPECT_EQ(prefix, row.prefix) << row.text;
        }
    }

    TempDir dir;
    // The file has a comment, blanks around some "=", a blank line and two profiles. Only the "ci"
    // profile has a session token.
    const std::string file = dir.WriteFile("credentials",
                                           "# keys\n[default]\naws_access_key_id = DEF\n"
                                           "aws_secret_access_key=defsecret\n\n[ci]\n"
                                           "aws_access_key_id=CI\naws_secret_access_key = cisecret\n"
                                           "aws_session_token = citoken\n");
    // The home file is found through HOME alone, without AWS_SHARED_CREDENTIALS_FILE.
    dir.WriteFile("home/.aws/credentials", "[default]\naws_access_key_id=HOME\naws_secret_access_key=h\n");
    struct Row {
        const char* desc;
        std::map<std::string, std::string> env;
        const char* accessKeyId;  // nullptr: none found
        const char* token;
    } rows[] = {
        {"variables first",
         {{"AWS_ACCESS_KEY_ID", "ENV"},
          {"AWS_SECRET_ACCESS_KEY", "e"},
          {"AWS_SESSION_TOKEN", "t"},
          {"AWS_SHARED_CREDENTIALS_FILE", file}},
         "ENV",
         "t"},
        {"the file's default profile", {{"AWS_SHARED_CREDENTIALS_FILE", file}}, "DEF", ""},
        {"a named profile", {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "ci"}}, "CI", "citoken"},
        {"the home folder's file", {{"HOME", dir.Str() + "/home"}}, "HOME", ""},
        {"a key id without its secret", {{"AWS_ACCESS_KEY_ID", "ENV"}, {"HOME", dir.Str()}}, nullptr, ""},
        {"a missing profile", {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "none"}}, nullptr, ""},
    };
    for (const Row& row : rows) {
        StoreCredentials credentials;
        std::string error;
        const bool found = LoadStoreCredentials(
            [&](const char* name) {
                const auto it = row.env.find(name);
                return it == row.env.end() ? nullptr : it->second.c_str();
            },
            credentials, error);
        // In the key-id-only row, HOME points at a folder with no .aws file, so no file can make
        // up for the missing secret.
        EXPECT_EQ(found, row.accessKeyId != nullptr) << row.desc << ": " << error;
        if (row.accessKeyId) {
            EXPECT_EQ(credentials.accessKeyId, row.accessKeyId) << row.desc;
            EXPECT_EQ(credentials.sessionToken, row.token) << row.desc;
        } else {
            EXPECT_NE(error.find("no credentials"), std::string::npos) << row.desc;
        }
    }
}

// An export whose every object is stored already sends nothing, whether the store gives a file sent
// in parts the multipart ETag (as S3 does) or its plain MD5 (as some compatible stores do).
TEST(ObjectStoreTest, ExportSendsNothingWhenTheStoredETagsMatchPlainOrMultipart)
{
    TempDir dir;
    const std::string installer = TestContent(40, 3);
    dir.WriteFile("releases/soft/APP/1.0/App-1.0.zip", installer);
    const std::string base = "http://cdn.example.com/p";
    ExportOptions local{(dir.Path() / "releases").string(), (dir.Path() / "site").string(), base};
    std::string error;
    // The local export builds the tree whose files the fake listing then describes.
    ASSERT_EQ(Export(local, {}, error), ExportStatus::kExported) << error;

    // The listing of what the tree holds, with the installer's ETag as `installerEtag`.
    const auto listing = [&](const std::string& installerEtag) {
        std::string xml = "<ListBucketResult>";
        // Every regular file of the tree becomes "p/" plus its relative path, with its plain MD5
        // as ETag. Only the installer's ETag is chosen by the caller.
        const fs::path tree = fs::canonical(dir.Path() / "site");
        for (fs::recursive_directory_iterator it(tree), end; it != end; ++it) {
            if (!fs::is_regular_file(it->symlink_status()))
                continue;
            const std::string content = ReadFile(it->path().string());
            const std::string key = "p/" + fs::relative(it->path(), tree).generic_string();
            const bool isInstaller = content == installer;
            xml += "<Contents><Key>" + key + "</Key><Size>" + std::to_string(content.size()) + "</Size><ETag>\"" +
                   (isInstaller ? installerEtag : Md5(content)) + "\"</ETag></Contents>";
        }
        return xml + "<IsTruncated>false</IsTruncated></ListBucketResult>";
    };
    const std::string multipart =
        Md5(Md5Raw(installer.substr(0, 16)) + Md5Raw(installer.substr(16, 16)) + Md5Raw(installer.substr(32))) + "-3";
    // The installer is matched by either ETag form: the multipart one or the plain MD5 of the
    // whole file.
    for (const std::string& etag : {multipart, Md5(installer)}) {
        TestHttpServer server;
        server.Route("/bkt/", Reply::Text(200, listing(etag)));
        StoreExportOptions options;
        options.root = local.root;
        options.to = "s3://bkt/p";
        options.endpoint = server.Url("");
        options.baseUrl = base;
        options.store.partSize = 16;
        StoreExportSummary summary;
        const std::map<std::string, std::string> env{{"AWS_ACCESS_KEY_ID", "AKID"},
                                                     {"AWS_SECRET_ACCESS_KEY", "secret"}};
        const auto getEnv = [&](const char* name) {
            const auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        ASSERT_EQ(ExportToStore(options, getEnv, {}, error, &summary), ExportStatus::kExported) << etag << error;
        EXPECT_EQ(summary.uploaded, 0u) << etag;
        EXPECT_EQ(summary.unchanged, 2u) << etag;  // the installer and its answer
        // Only the listing request reached the server: no file was sent.
        EXPECT_EQ(server.RequestCount(), 1u) << etag;
    }
}
