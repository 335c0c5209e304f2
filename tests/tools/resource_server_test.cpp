/*
 * Tests the resource server: Range header parsing, the JSON answers about the latest releases
 * built from a release folder, file serving with ranges and If-Range validators, confinement to
 * the root, checksum reuse, pipelined requests on one connection, stopping, and the
 * resource-server and sign-release programs run as child processes. Most tests lay out a release
 * folder in the fixture's SetUp, construct a ResourceServer on it, read its port back through
 * Port() and drive it over loopback, with Fetch for plain requests and RawConnection for
 * byte-level pipelining. Some tests sign releases first, through the sign command or SignReleases,
 * before a server reads the folder. Tests of kept answers raise AnswerMaxAgeSetting with
 * ScopedSetting so a cached answer cannot expire mid-test.
 */
#include "ByteRange.h"
#include "ChildProcess.h"
#include "Export.h"
#include "KeysDocument.h"
#include "Md5.h"
#include "ResourceServer.h"
#include "ScopedSetting.h"
#include "SignReleases.h"
#include "TempDir.h"
#include "TestContent.h"
#include "TestSigningKey.h"
#include "resources/HttpResourceClient.h"
#include "resources/ProductDescription.h"

#include "Digests.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

using namespace Vandrel::ResourceServer;
using Vandrel::TestSupport::ChildProcess;
using Vandrel::TestSupport::Md5;
using Vandrel::TestSupport::ReadFile;
using Vandrel::TestSupport::ScopedSetting;
using Vandrel::TestSupport::TempDir;
using Vandrel::TestSupport::TestContent;
using Vandrel::TestSupport::TestSigningKey;
using Vandrel::UpdateManager::HttpResourceClient;
using Vandrel::UpdateManager::LocalProduct;
using Vandrel::UpdateManager::ProductDescription;
namespace fs = boost::filesystem;

// Each row pairs a Range header and a file size with the expected kind and inclusive bounds.
// kWhole means the header is ignored and the whole file is sent: empty, reversed, multi-range,
// non-bytes unit, non-numeric and overflowing headers all land there. kUnsatisfiable covers a
// start at or past the end ("bytes=1000-" on 1000 bytes), an empty suffix ("-0") and any range of
// a zero-byte file. Suffix forms count from the end: "-100" on 1000 bytes gives 900-999, and
// "-5000" is clamped to 0-999; an end past the file, as in 10-99999, is clamped to 999.
TEST(ByteRangeTest, HeaderForms)
{
    using Kind = ByteRange::Kind;
    // One case of the table; first and last are inclusive byte offsets, as in the header.
    struct Row {
        const char* header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first, last;
    } rows[] = {
        {"", 1000, Kind::kWhole, 0, 0},
        {"bytes=0-", 1000, Kind::kPart, 0, 999},
        {"bytes=400-", 1000, Kind::kPart, 400, 999},
        {"bytes=999-", 1000, Kind::kPart, 999, 999},
        {"bytes=1000-", 1000, Kind::kUnsatisfiable, 0, 0},
        {"bytes=5000-", 1000, Kind::kUnsatisfiable, 0, 0},
        {"bytes=10-19", 1000, Kind::kPart, 10, 19},
        {"bytes=10-99999", 1000, Kind::kPart, 10, 999},
        {"bytes=-100", 1000, Kind::kPart, 900, 999},
        {"bytes=-5000", 1000, Kind::kPart, 0, 999},
        {"bytes=-0", 1000, Kind::kUnsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::kUnsatisfiable, 0, 0},
        {"bytes=19-10", 1000, Kind::kWhole, 0, 0},
        {"bytes=0-1,5-6", 1000, Kind::kWhole, 0, 0},
        {"items=0-1", 1000, Kind::kWhole, 0, 0},
        {"bytes=x-", 1000, Kind::kWhole, 0, 0},
        {"bytes=99999999999999999999-", 1000, Kind::kWhole, 0, 0},
    };
    for (const Row& row : rows) {
        const ByteRange range = ParseByteRange(row.header, row.size);
        EXPECT_EQ(range.kind, row.kind) << row.header;
        // Bounds are checked only for kPart, because the other kinds carry no range that the
        // server uses.
        if (range.kind == Kind::kPart) {
            EXPECT_EQ(range.first, row.first) << row.header;
            EXPECT_EQ(range.last, row.last) << row.header;
        }
    }
}

namespace {

// What a request brought back: status, headers and the body as far as it arrived.
struct Answer {
    int status = 0;
    std::string body;
    // Headers are keyed by name, so a header repeated in the response keeps only one of its values
    // here.
    std::map<std::string, std::string> headers;
};

// Sends one request on a fresh session to the loopback address and returns what came back. range
// and ifRange are added as headers only when non-empty, so the default call is a plain GET.
Answer Fetch(unsigned short port, const std::string& target, const std::string& method = "GET",
             const std::string& range = "", const std::string& ifRange = "")
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPRequest::HTTP_1_1);
    if (!range.empty())
        request.set("Range", range);
    if (!ifRange.empty())
        request.set("If-Range", ifRange);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    // receiveResponse hands back the body stream; the headers are already parsed into response at
    // this point.
    std::istream& in = session.receiveResponse(response);
    Answer answer;
    answer.status = response.getStatus();
    for (const auto& [name, value] : response)
        answer.headers[name] = value;
    // A HEAD answer carries a Content-Length but no body, so reading would wait for bytes that
    // never come.
    if (method != "HEAD") {
        // With dropAfter set the server cuts the transfer short; the exception is swallowed so the
        // test can compare the partial body.
        try {
            Poco::StreamCopier::copyToString(in, answer.body);
        } catch (const Poco::Exception&) {
            // A cut transfer: keep what arrived.
        }
    }
    return answer;
}

// A release folder with two products: A1 (named by its SKU, several versions) and Beta (named by
// its SKU folder, also known by the product id 42, with metadata).
class ResourceServerTest : public ::testing::Test {
protected:
    // The layout is chosen so that only one A1 release qualifies on mac: 2.0 has no installer, 2.1
    // is limited to win by its release.json, and "notes" is not a version, leaving 1.9 and 1.10.
    // Since 1.10 must win over 1.9, versions are compared part by part as numbers, not as text.
    void SetUp() override
    {
        // A 70000-byte content whose offsets the range tests rely on, e.g. bytes=67232- leaves
        // 2768 bytes.
        mA1 = TestContent(70000, 1);
        mRoot.WriteFile("soft/A1/1.9/A1-1.9.zip", "old");
        mRoot.WriteFile("soft/A1/1.10/A1-1.10.zip", mA1);
        mRoot.WriteFile("soft/A1/1.10/release-notes.html", "<p>New</p>");
        mRoot.WriteFile("soft/A1/2.0/release-notes.html", "a release without installer is passed over");
        mRoot.WriteFile("soft/A1/notes/x.zip", "not a version");
        mRoot.WriteFile("soft/A1/2.1/release.json", R"({"platform": "win"})");
        mRoot.WriteFile("soft/A1/2.1/A1-2.1.zip", "for another platform");
        // Beta's folder name differs from its SKU B2 and its id 42, so one product answers to
        // three ids; its name and page come from here.
        mRoot.WriteFile(
            "soft/Beta/product.json",
            R"({"product_sku": "B2", "product_id": "42", "name": "Beta", "product_page": "https://example.com/beta"})");
        mRoot.WriteFile("soft/Beta/3.0.1/Beta.dmg", "beta installer");
        // Platform bounds for Beta, checked field by field in the first test.
        mRoot.WriteFile(
            "soft/Beta/3.0.1/release.json",
            R"({"platform_min_version": "10.9", "platform_max_version": "10.12", "platform_display_version": "macOS 10.9-10.12"})");
    }

    // Server options pointing at the fixture folder with every other option left at its default.
    ServerOptions Options() const
    {
        ServerOptions options;
        options.root = mRoot.Str();
        return options;
    }

    // The release folder; a TempDir per test, so every test starts from the layout in SetUp.
    TempDir mRoot;
    // The bytes of the A1 1.10 installer, kept to compare bodies, sizes and checksums against.
    std::string mA1;
};

}  // namespace

// Reads the latest-release answer through the updater's own client and ProductDescription, so the
// server's JSON is checked against what the updater accepts, not against text.
TEST_F(ResourceServerTest, TheEngineReadsTheLatestReleases)
{
    ResourceServer server(Options());
    // The base URL permalinks and default product pages are expected to start with.
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    HttpResourceClient client;
    boost::property_tree::ptree answer;
    // Of the four ids asked for, "missing" matches no product and ".." must not step out of the
    // type folder, so exactly two resources come back: A1 and product 42.
    ASSERT_TRUE(client.Get(ProductDescription::CreateUrl(base, "soft", {"A1", "42", "missing", ".."}, "mac", "latest"),
                           answer, {}));
    ASSERT_EQ(answer.get_child("resources").size(), 2u);

    ProductDescription a1;
    // The descriptions are keyed by id; A1 matches by SKU folder and 42 by the product_id in
    // product.json.
    a1.SetLocalDescription(LocalProduct("A1", "soft", "", "0.0", ""));
    ProductDescription beta;
    beta.SetLocalDescription(LocalProduct("42", "soft", "", "0.0", ""));
    // Each resource must be taken by exactly one of the two descriptions; the || stops at the
    // first that accepts it.
    for (const auto& [key, element] : answer.get_child("resources"))
        EXPECT_TRUE(a1.AddResourceServerInfo(element) || beta.AddResourceServerInfo(element));

    EXPECT_EQ(a1.mLatestVersion, "1.10");
    EXPECT_EQ(a1.mPermalink, base + "/files/soft/A1/1.10/A1-1.10.zip");
    EXPECT_EQ(a1.mSize, mA1.size());
    EXPECT_EQ(a1.mChecksum, Md5(mA1));
    // A1 has no product.json, so its product page falls back to the server's own root.
    EXPECT_EQ(a1.mProductPage, base + "/");

    EXPECT_EQ(beta.mLatestVersion, "3.0.1");
    EXPECT_EQ(beta.mName, "Beta");
    EXPECT_EQ(beta.mProductPage, "https://example.com/beta");
    EXPECT_EQ(beta.mPlatformMinVersion, "10.9");
    EXPECT_EQ(beta.mPlatformMaxVersion, "10.12");
    EXPECT_EQ(beta.mPlatformDisplayVersion, "macOS 10.9-10.12");
    EXPECT_EQ(beta.mPermalink, base + "/files/soft/Beta/3.0.1/Beta.dmg");

    // The permalink serves the bytes that the size and checksum describe.
    EXPECT_EQ(Fetch(server.Port(), "/files/soft/A1/1.10/A1-1.10.zip").body, mA1);
    // Another platform word sees the release made only for it.
    EXPECT_NE(Fetch(server.Port(), "/api/resources/soft/A1/win/latest").body.find("\"2.1\""), std::string::npos);
    // An unknown product yields an empty resources array rather than an error status.
    EXPECT_EQ(Fetch(server.Port(), "/api/resources/soft/missing/mac/latest").body, R"({"resources": []})");
}

TEST_F(ResourceServerTest, FilesWithRanges)
{
    ResourceServer server(Options());
    const std::string path = "/files/soft/A1/1.10/A1-1.10.zip";
    const std::string size = std::to_string(mA1.size());
    struct Row {
        const char* desc;
        std::string method, range;
        int status;
        std::string body, contentRange, contentLength;
    } rows[] = {
        {"whole", "GET", "", 200, mA1, "", size},
        {"resume", "GET", "bytes=67232-", 206, mA1.substr(67232), "bytes 67232-69999/" + size, "2768"},
        {"closed range", "GET", "bytes=10-19", 206, mA1.substr(10, 10), "bytes 10-19/" + size, "10"},
        {"at the end", "GET", "bytes=" + size + "-", 416, "", "bytes */" + size, "0"},
        {"head", "HEAD", "", 200, "", "", size},
    };
    for (const Row& row : rows) {
        Answer answer = Fetch(server.Port(), path, row.method, row.range);
        EXPECT_EQ(answer.status, row.status) << row.desc;
        // EXPECT_TRUE instead of EXPECT_EQ keeps a 70000-byte mismatch from being printed.
        EXPECT_TRUE(answer.body == row.body) << row.desc;
        EXPECT_EQ(answer.headers["Content-Length"], row.contentLength) << row.desc;
        // Content-Range is read only when present; the map's operator[] would otherwise insert an
        // empty value, blurring absent and empty.
        EXPECT_EQ(answer.headers.count("Content-Range") ? answer.headers["Content-Range"] : "", row.contentRange)
            << row.desc;
    }
}

// A resumed download names the version of the file it holds a part of; a file changed since is
// sent whole, so that the part is never joined to other bytes.
TEST_F(ResourceServerTest, IfRangeServesThePartOnlyOfTheSameVersionOfTheFile)
{
    // The validators are taken from a first full answer, then sent back in If-Range with a range
    // request from offset 50000.
    ResourceServer server(Options());
    const std::string path = "/files/soft/A1/1.10/A1-1.10.zip";
    Answer whole = Fetch(server.Port(), path);
    const std::string etag = whole.headers["ETag"];
    const std::string lastModified = whole.headers["Last-Modified"];
    // The ETag must be a quoted strong tag, since only a strong tag can match an If-Range.
    ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;
    ASSERT_FALSE(lastModified.empty());
    // A HEAD reports the same ETag as the GET, so a client may take validators from either.
    EXPECT_EQ(Fetch(server.Port(), path, "HEAD").headers["ETag"], etag);

    // Only the exact strong ETag or the exact Last-Modified date yields 206; a stale tag, the weak
    // form of the right tag or another date sends the whole file with 200 and no Content-Range.
    struct Row {
        const char* desc;
        std::string ifRange;
        int status;
        std::string body;
    } rows[] = {
        {"matching ETag", etag, 206, mA1.substr(50000)},
        {"matching Last-Modified", lastModified, 206, mA1.substr(50000)},
        {"stale ETag", R"("1-2-3")", 200, mA1},
        {"weak form of the ETag", "W/" + etag, 200, mA1},
        {"other date", "Thu, 01 Jan 1970 00:00:00 GMT", 200, mA1},
    };
    for (const Row& row : rows) {
        const Answer answer = Fetch(server.Port(), path, "GET", "bytes=50000-", row.ifRange);
        EXPECT_EQ(answer.status, row.status) << row.desc;
        EXPECT_TRUE(answer.body == row.body) << row.desc;
        // A 206 must carry exactly one Content-Range and a 200 none.
        EXPECT_EQ(answer.headers.count("Content-Range"), row.status == 206 ? 1u : 0u) << row.desc;
    }

    // The file replaced by another of the same size: its old ETag is stale.
    const fs::path file = mRoot.Path() / "soft/A1/1.10/A1-1.10.zip";
    const std::time_t written = fs::last_write_time(file);
    const std::string replaced = TestContent(mA1.size(), 9);
    mRoot.WriteFile("soft/A1/1.10/A1-1.10.zip", replaced);
    // The time is set explicitly so the change shows even where the file system's clock resolution
    // would hide a quick rewrite.
    fs::last_write_time(file, written + 10);
    Answer afterChange = Fetch(server.Port(), path, "GET", "bytes=50000-", etag);
    EXPECT_EQ(afterChange.status, 200);
    EXPECT_TRUE(afterChange.body == replaced);
    EXPECT_NE(afterChange.headers["ETag"], etag);
}

// A delta beside an installer is served like it (ranges, validators) and never taken for a release's
// installer: the release keeps its one installer, and a folder that holds only a delta is no release.
TEST_F(ResourceServerTest, DeltasBesideTheInstallerAreServedButNeverTakenForIt)
{
    // The delta sits beside the 1.10 installer and a second delta alone in 2.0, which must not
    // make 2.0 a release.
    const std::string delta = TestContent(30000, 4);
    mRoot.WriteFile("soft/A1/1.10/A1-1.10.zip.from-1.9.vdelta", delta);
    mRoot.WriteFile("soft/A1/2.0/A1-2.0.zip.from-1.10.vdelta", "a delta alone is no release");
    ResourceServer server(Options());
    const std::string latest = Fetch(server.Port(), "/api/resources/soft/A1/mac/latest").body;
    // The answer's JSON escapes "/" as "\/", so the search text does too; finding the .zip path
    // shows 1.10 kept its installer.
    EXPECT_NE(latest.find(R"(1.10\/A1-1.10.zip")"), std::string::npos) << latest;

    const std::string path = "/files/soft/A1/1.10/A1-1.10.zip.from-1.9.vdelta";
    Answer whole = Fetch(server.Port(), path);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == delta);
    ASSERT_FALSE(whole.headers["ETag"].empty());
    // The delta answers If-Range and ranges like an installer: 30000 - 20000 leaves bytes
    // 20000-29999.
    Answer part = Fetch(server.Port(), path, "GET", "bytes=20000-", whole.headers["ETag"]);
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == delta.substr(20000));
    EXPECT_EQ(part.headers["Content-Range"], "bytes 20000-29999/30000");
}

// Builds links from inside the root to a file, a release folder and a whole product folder outside
// it, then tries them along with encoded and plain ".." paths.
TEST_F(ResourceServerTest, NothingOutsideTheRootIsServed)
{
    TempDir outside;
    outside.WriteFile("secret.zip", "secret");
    outside.WriteFile("1.0/Out.zip", "outside release");
    fs::create_symlink(outside.Path() / "secret.zip", mRoot.Path() / "soft/A1/1.10/link.zip");
    fs::create_directories(mRoot.Path() / "soft/Out");
    fs::create_directory_symlink(outside.Path() / "1.0", mRoot.Path() / "soft/Out/1.0");
    fs::create_directory_symlink(outside.Path(), mRoot.Path() / "soft/Linked");
    ResourceServer server(Options());

    // Each target must end in 404 or, for the API, an empty list. A bare release folder is not a
    // file; "%2F" and "%2E%2E" are ".." in disguise; the last target hides a path in the ";" id
    // list.
    const char* targets[] = {
        "/files/soft/A1/1.10/link.zip",
        "/files/soft/Out/1.0/Out.zip",
        "/files/soft/Linked/1.0/Out.zip",
        "/files/soft/A1/1.10/..%2F..%2F..%2F..%2Fetc%2Fpasswd",
        "/files/soft/A1/%2E%2E/1.10/A1-1.10.zip",
        "/files/soft/A1/../A1/1.10/A1-1.10.zip",
        "/files/soft/A1/1.10",
        "/files/../../../../etc/passwd",
        "/api/resources/soft/Out/mac/latest",
        "/api/resources/soft/Linked/mac/latest",
        "/api/resources/soft/..;A1%2F..%2F..%2FLinked/mac/latest",
    };
    for (const char* target : targets) {
        const Answer answer = Fetch(server.Port(), target);
        // No body may leak the outside file's text or its release name.
        EXPECT_EQ(answer.body.find("secret"), std::string::npos) << target;
        EXPECT_EQ(answer.body.find("Out"), std::string::npos) << target;
        EXPECT_TRUE(answer.status == 404 || answer.body == R"({"resources": []})") << target << ": " << answer.status;
    }
}

// Two identical questions must hash the installer once; replacing it with new bytes of the same
// size at a later time must trigger exactly one more hash.
TEST_F(ResourceServerTest, ChecksumsAreComputedOncePerVersionOfAFile)
{
    ResourceServer server(Options());
    const std::string target = "/api/resources/soft/A1/mac/latest";
    EXPECT_NE(Fetch(server.Port(), target).body.find(Md5(mA1)), std::string::npos);
    Fetch(server.Port(), target);
    // HashCount counts digests computed, not requests answered: two answers, one hash.
    EXPECT_EQ(server.Checksums().HashCount(), 1u);

    // The same size, other bytes, a later time: the answer carries the new checksum.
    const fs::path file = mRoot.Path() / "soft/A1/1.10/A1-1.10.zip";
    const std::time_t written = fs::last_write_time(file);
    const std::string replaced = TestContent(mA1.size(), 2);
    mRoot.WriteFile("soft/A1/1.10/A1-1.10.zip", replaced);
    // The write time is pushed 10 s ahead because the size alone does not change.
    fs::last_write_time(file, written + 10);
    const std::string body = Fetch(server.Port(), target).body;
    EXPECT_NE(body.find(Md5(replaced)), std::string::npos) << body;
    EXPECT_EQ(server.Checksums().HashCount(), 2u);
}

// dropAfter cuts the first transfer of a file at 40000 bytes; the status still says 200 and the
// body stops short.
TEST_F(ResourceServerTest, DropAfterCutsOnlyTheFirstTransfer)
{
    ServerOptions options = Options();
    options.dropAfter = 40000;
    ResourceServer server(options);
    const std::string path = "/files/soft/A1/1.10/A1-1.10.zip";
    const Answer first = Fetch(server.Port(), path);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, mA1.substr(0, 40000));
    // The second transfer, here a resume from 7232, is not cut and runs to the end.
    EXPECT_EQ(Fetch(server.Port(), path, "GET", "bytes=7232-").body, mA1.substr(7232));
}

namespace {

// One response read off a raw connection: its status line, its headers (Date left out: it is the
// only one that changes from answer to answer) and its body.
struct RawResponse {
    // The status line with its trailing "\r", since Read splits on "\n" only.
    std::string status;
    // Every header line but Date, each ending in "\r\n", in the order sent.
    std::string headers;
    std::string body;
    // Whole-response equality lets pipelined and concurrent answers be checked against one
    // reference.
    bool operator==(const RawResponse& other) const
    {
        return status == other.status && headers == other.headers && body == other.body;
    }
};

// A bare TCP connection for sending requests back to back and reading the responses one by one,
// which a client session cannot do. Bytes received past one response stay in mPending for the next
// Read.
class RawConnection {
public:
    explicit RawConnection(unsigned short port) : mSocket(Poco::Net::SocketAddress("127.0.0.1", port))
    {
        // 20 s receive timeout: a missing response makes Receive return false.
        mSocket.setReceiveTimeout(Poco::Timespan(20, 0));  // a fault fails the test instead of hanging it
        // Disables Nagle so a request split over two writes goes out as two segments.
        mSocket.setNoDelay(true);
    }
    void Write(const std::string& bytes) { mSocket.sendBytes(bytes.data(), static_cast<int>(bytes.size())); }
    // The next response; `head` for the answer to a HEAD request (no body follows its length).
    RawResponse Read(bool head = false)
    {
        // Returns a response with empty parts if the connection ends or times out before it is
        // complete.
        RawResponse response;
        std::size_t end;
        // Reads until the blank line that ends the head; the head may arrive across several
        // receives or with later responses in the same receive.
        while ((end = mPending.find("\r\n\r\n")) == std::string::npos)
            if (!Receive())
                return response;
        // Keeps the "\r\n" of the last header line so every line parsed below keeps its "\r", like
        // the status line.
        std::istringstream lines(mPending.substr(0, end + 2));
        mPending.erase(0, end + 4);
        std::getline(lines, response.status);
        std::size_t length = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Date: ", 0) != 0)
                response.headers += line + "\n";
            // The offset 16 is the length of "Content-Length: "; stoul stops at the trailing "\r".
            if (line.rfind("Content-Length: ", 0) == 0)
                length = std::stoul(line.substr(16));
        }
        // A HEAD answer states the full length but sends no body, so nothing is read for it.
        if (head)
            length = 0;
        // The body may still be in flight; it is taken only up to Content-Length, leaving the next
        // response's bytes buffered.
        while (mPending.size() < length)
            if (!Receive())
                return response;
        response.body = mPending.substr(0, length);
        mPending.erase(0, length);
        return response;
    }
    // Whether the server closed the connection (what it sent before is kept, see Unread).
    bool ClosedByServer()
    {
        // Drains until the socket ends or the receive times out; a timeout leaves mClosed false,
        // so an open connection reports false after 20 s.
        while (Receive()) {}
        return mClosed;
    }
    // Bytes received but not taken by Read; the close tests expect this to be empty, i.e. nothing
    // after the final response.
    const std::string& Unread() const { return mPending; }

private:
    // One receive into mPending. Returns false on timeout, reset or orderly close, and true while
    // bytes keep coming.
    bool Receive()
    {
        char buffer[65536];
        int n = 0;
        try {
            n = mSocket.receiveBytes(buffer, sizeof buffer);
        } catch (const Poco::TimeoutException&) {
            return false;
        } catch (const Poco::Exception&) {
            // A reset counts as a close just like a zero-byte read.
            mClosed = true;  // reset by the server
            return false;
        }
        mClosed = n == 0;
        // The max guards against a negative count reaching the size_t cast.
        mPending.append(buffer, static_cast<std::size_t>(std::max(n, 0)));
        return n > 0;
    }
    Poco::Net::StreamSocket mSocket;
    std::string mPending;
    bool mClosed = false;
};

// Builds one HTTP/1.1 request head. more must hold whole header lines ending in "\r\n"; the Host
// name is what the answers' permalinks are built on.
std::string Get(const std::string& target, const std::string& method = "GET", const std::string& more = "")
{
    return method + " " + target + " HTTP/1.1\r\nHost: updates.example\r\n" + more + "\r\n";
}

}  // namespace

// The loop answers the question for the latest releases itself and hands any other request, still
// unread, to the handlers: requests sent back to back on one connection, in any mix, are each answered
// in turn, and the loop's answers carry what the handlers' would.
TEST_F(ResourceServerTest, OneConnectionCarriesKeptAnswersAndEveryOtherRequestInTurn)
{
    // Kept answers must outlive the whole test, or AnswersBuilt would count rebuilds.
    const ScopedSetting<std::chrono::milliseconds> keepLong(AnswerMaxAgeSetting(), std::chrono::hours(1));
    ServerOptions options = Options();
    std::mutex logMutex;
    std::vector<std::string> logged;
    // The log may be called from several threads, so appends are serialized by the mutex that the
    // final counts also take.
    options.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        logged.push_back(line);
    };
    ResourceServer server(options);
    // Two ids joined by ";": A1 and product 42, which the log tags as "2 of A1;42".
    const std::string latest = "/api/resources/soft/A1;42/mac/latest";
    const std::string file = "/files/soft/A1/1.10/A1-1.10.zip";

    // Questions asked at once on several connections wait for one build of their answer.
    std::vector<std::unique_ptr<RawConnection>> first;
    // Eight connections ask at once; each must get the same bytes while the answer is built only
    // once.
    for (int i = 0; i < 8; ++i) {
        first.push_back(std::make_unique<RawConnection>(server.Port()));
        first.back()->Write(Get(latest));
    }
    const RawResponse answer = first.front()->Read();
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK\r");
    // The permalink is built from the request's Host header, updates.example, not from the
    // listening address.
    EXPECT_NE(answer.body.find(R"("http:\/\/updates.example\/files\/soft\/A1\/1.10\/A1-1.10.zip")"), std::string::npos)
        << answer.body;
    for (std::size_t i = 1; i < first.size(); ++i)
        EXPECT_EQ(first[i]->Read(), answer);
    EXPECT_EQ(server.AnswersBuilt(), 1u);
    // The handlers give the same answer to the same question (its ";" escaped, which the loop leaves to them).
    RawConnection escaped(server.Port());
    // "%3B" is the escaped ";"; the loop leaves it to the handlers, and their answer must match
    // the loop's byte for byte.
    escaped.Write(Get("/api/resources/soft/A1%3B42/mac/latest"));
    EXPECT_EQ(escaped.Read(), answer);

    RawConnection mixed(server.Port());
    // Kept answers (one of them asked for with its head split in two writes), then a file range that
    // the answer serve, then the answer again, all written before anything is read.
    const std::string split = Get(latest);
    // The pipeline: a GET, a HEAD, then the first 30 bytes of another GET, which break off inside
    // the request line; the second write completes it and adds a range request and one more GET.
    mixed.Write(Get(latest) + Get(latest, "HEAD") + split.substr(0, 30));
    mixed.Write(split.substr(30) + Get(file, "GET", "Range: bytes=10-19\r\n") + Get(latest));
    EXPECT_EQ(mixed.Read(), answer);
    // HEAD answer: the same headers as the GET, Content-Length included, and no body.
    const RawResponse head = mixed.Read(true);
    EXPECT_EQ(head.headers, answer.headers);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(mixed.Read(), answer);
    // The file range comes in order between the kept answers, though a handler serves it and not
    // the loop.
    const RawResponse range = mixed.Read();
    EXPECT_EQ(range.status, "HTTP/1.1 206 Partial Content\r");
    EXPECT_EQ(range.body, mA1.substr(10, 10));
    EXPECT_EQ(mixed.Read(), answer);
    // Still one build: every kept answer on this connection was served from the same cache entry.
    EXPECT_EQ(server.AnswersBuilt(), 1u);

    // "Connection: close" is answered and the connection closed, in the loop and in the answer.
    for (const std::string& target : {latest, file}) {
        RawConnection closing(server.Port());
        closing.Write(Get(target, "HEAD", "Connection: close\r\n"));
        // The reply names the close before the server ends the connection, with "Close"
        // capitalized as the test expects.
        EXPECT_NE(closing.Read(true).headers.find("Connection: Close\r"), std::string::npos) << target;
        EXPECT_TRUE(closing.ClosedByServer()) << target;
        EXPECT_EQ(closing.Unread(), "") << target;
    }
    // Every request is logged, whoever answered it.
    std::lock_guard<std::mutex> lock(logMutex);
    // 11 GETs of the question: 8 concurrent, then 3 on the mixed connection; the escaped request
    // is logged under its own target and isn't counted. The 2 HEADs are the mixed one and the
    // closing one.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "GET " + latest + " 200 (2 of A1;42)"), 11);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "HEAD " + latest + " 200 (2 of A1;42)"), 2);
}

// Stop ends idle connections held by the loop and transfers running on handler threads alike.
TEST_F(ResourceServerTest, StopEndsIdleConnectionsAndThrottledTransfers)
{
    ServerOptions options = Options();
    // 70000 bytes at 5000 bytes per second.
    options.rate = 5000;  // the installer would take 14 s
    auto server = std::make_unique<ResourceServer>(options);
    RawConnection idle(server->Port());
    idle.Write(Get("/api/resources/soft/A1/mac/latest"));
    // The idle connection is left open after its answer, so Stop must end a connection that is
    // waiting for a request.
    EXPECT_EQ(idle.Read().status, "HTTP/1.1 200 OK\r");
    RawConnection slow(server->Port());
    slow.Write(Get("/files/soft/A1/1.10/A1-1.10.zip"));
    // Only the head is read so the throttled body is still being sent when Stop is called.
    EXPECT_EQ(slow.Read(true).status, "HTTP/1.1 200 OK\r");
    server->Stop();
    EXPECT_TRUE(idle.ClosedByServer());
    EXPECT_TRUE(slow.ClosedByServer());
    // Fewer bytes than the installer arrived, so the transfer was ended, not finished.
    EXPECT_LT(slow.Unread().size(), mA1.size());
}

// Runs the program with bad command lines and folders. Each row gives the exit status and a piece
// of the error text: 2 for usage, 3 for the root folder, 4 for listening, 5 for signing.
TEST(ResourceServerProgramTest, CommandLineAndBadFolders)
{
    TempDir dir;
    dir.WriteFile("file", "x");
    struct Row {
        const char* desc;
        std::vector<std::string> arguments;
        int status;
        std::string error;
    } rows[] = {
        {"no root", {}, 2, "--root is required"},
        {"unknown option", {"--root", dir.Str(), "--verbose"}, 2, "unknown option --verbose"},
        {"bad port", {"--root", dir.Str(), "--port", "70000"}, 2, "the port must be a number"},
        {"missing folder", {"--root", dir.Str() + "/missing"}, 3, "does not exist"},
        {"a file as folder", {"--root", dir.Str() + "/file"}, 3, "is not a folder"},
        {"bad host", {"--root", dir.Str(), "--host", "no.such.host.invalid", "--port", "0"}, 4, "cannot listen"},
        {"sign without key", {"sign", "--root", dir.Str()}, 2, "sign needs --key"},
        {"sign with a server option",
         {"sign", "--root", dir.Str(), "--key", "k.pem", "--port", "0"},
         2,
         "unknown option --port"},
        {"sign a missing folder", {"sign", "--root", dir.Str() + "/missing", "--key", "k.pem"}, 3, "does not exist"},
        {"sign with a missing key", {"sign", "--root", dir.Str(), "--key", dir.Str() + "/none.pem"}, 5, "cannot sign"},
        {"sign with a key that is not one",
         {"sign", "--root", dir.Str(), "--key", dir.Str() + "/file"},
         5,
         "cannot sign"},
    };
    for (const Row& row : rows) {
        // argv[0] is the built program, followed by the row's arguments.
        std::vector<std::string> argv{RESOURCE_SERVER};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        ChildProcess process(argv, {}, dir.Str(), "server");
        // Wait gives up after 60 s, so a program that hangs fails the test instead of blocking it.
        EXPECT_EQ(process.Wait(std::chrono::seconds(60)), row.status) << row.desc;
        EXPECT_NE(process.Errors().find(row.error), std::string::npos) << row.desc << ": " << process.Errors();
    }
}

// With --port 0 the system picks a free port and the program prints it as its first output line,
// so a caller can connect without a fixed port.
TEST(ResourceServerProgramTest, PortZeroPrintsTheChosenPortFirst)
{
    TempDir dir;
    dir.WriteFile("root/soft/S/1.0/S.zip", "zip");
    ChildProcess process({RESOURCE_SERVER, "--root", dir.Str() + "/root", "--port", "0"}, {}, dir.Str(), "server");
    const auto line = process.FirstLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << process.Errors();
    // stoi throws on a non-number, which fails the test.
    const int port = std::stoi(*line);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Fetch(static_cast<unsigned short>(port), "/files/soft/S/1.0/S.zip").body, "zip");
    // Stop must end the program with status 0.
    EXPECT_EQ(process.Stop(), 0);
}

// The sign command signs the installer of every release (every platform, every version, metadata
// and stray files left alone); the server hands each signature out beside its installer, and the
// signature files never make a release look like it has several installers.
TEST_F(ResourceServerTest, SignedReleasesServeTheirSignatures)
{
    // The key pair lives outside the release folder so nothing about it can be served.
    TempDir keys;
    const TestSigningKey key(keys.Str());
    // Signs every installer of every release, the win-only 2.1 and the old 1.9 included.
    ChildProcess signer({RESOURCE_SERVER, "sign", "--root", mRoot.Str(), "--key", key.privateKeyPath}, {}, keys.Str(),
                        "sign");
    ASSERT_EQ(signer.Wait(std::chrono::seconds(60)), 0) << signer.Errors();
    for (const char* file :
         {"soft/A1/1.9/A1-1.9.zip", "soft/A1/1.10/A1-1.10.zip", "soft/A1/2.1/A1-2.1.zip", "soft/Beta/3.0.1/Beta.dmg"})
        EXPECT_TRUE(fs::is_regular_file(mRoot.Path() / (std::string(file) + ".sig"))) << file;
    // Release notes, a zip in a non-version folder and product.json are not installers, so they
    // get no signature.
    for (const char* file :
         {"soft/A1/1.10/release-notes.html.sig", "soft/A1/notes/x.zip.sig", "soft/Beta/product.json.sig"})
        EXPECT_FALSE(fs::exists(mRoot.Path() / file)) << file;

    // Signing again replaces the signatures and does not sign them.
    ChildProcess again({RESOURCE_SERVER, "sign", "--root", mRoot.Str(), "--key", key.privateKeyPath}, {}, keys.Str(),
                       "sign");
    ASSERT_EQ(again.Wait(std::chrono::seconds(60)), 0) << again.Errors();
    // Signing again must not treat the .sig files of the first run as installers.
    EXPECT_FALSE(fs::exists(mRoot.Path() / "soft/A1/1.10/A1-1.10.zip.sig.sig"));

    ResourceServer server(Options());
    // The 1.10 release is still the latest, so the .sig files did not count as extra installers.
    EXPECT_NE(Fetch(server.Port(), "/api/resources/soft/A1/mac/latest").body.find("\"1.10\""), std::string::npos);
    const Answer signature = Fetch(server.Port(), "/files/soft/A1/1.10/A1-1.10.zip.sig");
    ASSERT_EQ(signature.status, 200);
    // The served installer and served signature are written out and checked with the public key,
    // as an updater would.
    keys.WriteFile("fetched.zip", Fetch(server.Port(), "/files/soft/A1/1.10/A1-1.10.zip").body);
    keys.WriteFile("fetched.zip.sig", signature.body);
    std::string error;
    EXPECT_TRUE(Vandrel::Signing::VerifyDetachedSignature({key.publicKey}, keys.Str() + "/fetched.zip",
                                                          keys.Str() + "/fetched.zip.sig", error))
        << error;
    // Another release's signature does not pass for this installer.
    keys.WriteFile("fetched.zip.sig", Fetch(server.Port(), "/files/soft/A1/1.9/A1-1.9.zip.sig").body);
    EXPECT_FALSE(Vandrel::Signing::VerifyDetachedSignature({key.publicKey}, keys.Str() + "/fetched.zip",
                                                           keys.Str() + "/fetched.zip.sig", error));

    // An unsigned file has no signature to serve; a signature outside the root is not served either.
    mRoot.WriteFile("soft/C/1.0/C.zip", "unsigned");
    // C.zip appears after the server started and was never signed.
    EXPECT_EQ(Fetch(server.Port(), "/files/soft/C/1.0/C.zip.sig").status, 404);
    TempDir outside;
    outside.WriteFile("C.zip.sig", "outside");
    // A signature linked in from outside the root is refused like any other outside file.
    fs::create_symlink(outside.Path() / "C.zip.sig", mRoot.Path() / "soft/C/1.0/C.zip.sig");
    EXPECT_EQ(Fetch(server.Port(), "/files/soft/C/1.0/C.zip.sig").status, 404);
}

// The maker's ceremony with sign-release: a root key and a release key are made, the keys document
// is written and signed into the release folder's top, and the server hands both out for the updater
// to verify with the root key alone. Only those two names are served from the top, and not through a
// link that leads out of the folder.
TEST_F(ResourceServerTest, KeysDocumentMadeBySignReleaseIsServedFromTheTop)
{
    TempDir keys;
    // Runs sign-release with args in the keys folder; returns the exit status, -1 if it did not
    // end within 60 s, and stdout followed by stderr.
    const auto run = [&](const std::vector<std::string>& args, const std::string& name) {
        std::vector<std::string> argv{SIGN_RELEASE};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess process(argv, {}, keys.Str(), name);
        const std::optional<int> status = process.Wait(std::chrono::seconds(60));
        return std::make_pair(status.value_or(-1), process.Output() + process.Errors());
    };
    // --new-key writes a private key file and prints its public key; the first 64 characters are
    // taken below as the key's text form.
    const auto [rootStatus, rootHex] = run({"--new-key", keys.Str() + "/root.pem"}, "root");
    ASSERT_EQ(rootStatus, 0) << rootHex;
    const auto [releaseStatus, releaseHex] = run({"--new-key", keys.Str() + "/release.pem"}, "release");
    ASSERT_EQ(releaseStatus, 0) << releaseHex;
    // The new private key file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(keys.Path() / "root.pem").permissions(), fs::owner_read | fs::owner_write);
    // A key is never made over an existing file.
    EXPECT_EQ(run({"--new-key", keys.Str() + "/root.pem"}, "again").first, 1);
    // --public prints exactly what --new-key printed for the same file.
    EXPECT_EQ(run({"--public", keys.Str() + "/root.pem"}, "public").second, rootHex);

    const std::string document = mRoot.Str() + "/keys.txt";
    // The release key's text form, named in the keys document.
    const std::string release = releaseHex.substr(0, 64);
    // Bad commands: no --expires; version 0; an expiry without a time; a --key without its end
    // date; a private key file that does not exist. None may leave a document behind.
    const std::vector<std::string> bad[] = {
        {"--keys-document", keys.Str() + "/root.pem", document, "--version", "1"},
        {"--keys-document", keys.Str() + "/root.pem", document, "--version", "0", "--expires", "2099-01-01T00:00:00Z"},
        {"--keys-document", keys.Str() + "/root.pem", document, "--version", "1", "--expires", "2099-01-01"},
        {"--keys-document", keys.Str() + "/root.pem", document, "--version", "1", "--expires", "2099-01-01T00:00:00Z",
         "--key", release},
        {"--keys-document", keys.Str() + "/release.pem.missing", document, "--version", "1", "--expires",
         "2099-01-01T00:00:00Z"},
    };
    for (const auto& args : bad) {
        EXPECT_NE(run(args, "bad").first, 0) << args.size();
        EXPECT_FALSE(fs::exists(document));
    }
    // A version-7 document expiring in 2099 naming the release key until 2098.
    const auto [made, madeOutput] = run({"--keys-document", keys.Str() + "/root.pem", document, "--version", "7",
                                         "--expires", "2099-01-01T00:00:00Z", "--key", release, "2098-01-01T00:00:00Z"},
                                        "document");
    ASSERT_EQ(made, 0) << madeOutput;
    // The check prints the version, the expiry and each key with its end date.
    EXPECT_EQ(run({"--check-keys-document", rootHex.substr(0, 64), document}, "check").second,
              "version 7, expires 2099-01-01T00:00:00Z\nkey " + release + " until 2098-01-01T00:00:00Z\n");
    // A document signed by the root key must fail the check against the release key.
    EXPECT_EQ(run({"--check-keys-document", release, document}, "check-other").first, 1);

    // Documents that every updater would refuse, or that would refuse every release, are not written
    // over the one there (the last only when the maker insists).
    struct Refused {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string root = keys.Str() + "/root.pem";
    // Each row would replace the good version-7 document: one already expired, the same version, a
    // lower version, no key at all, a key whose end date has passed. Each must exit 1 with its
    // message and leave the file unchanged; the last one is refused only without --force.
    const Refused refused[] = {
        {{"--version", "8", "--expires", "2001-01-01T00:00:00Z", "--key", release, "2000-01-01T00:00:00Z"},
         "has passed"},
        {{"--version", "7", "--expires", "2099-01-01T00:00:00Z", "--key", release, "2098-01-01T00:00:00Z"},
         "holds version 7"},
        {{"--version", "3", "--expires", "2099-01-01T00:00:00Z", "--key", release, "2098-01-01T00:00:00Z"},
         "give --version 8 or more"},
        {{"--version", "8", "--expires", "2099-01-01T00:00:00Z"}, "no key that is valid now"},
        {{"--version", "8", "--expires", "2099-01-01T00:00:00Z", "--key", release, "2001-01-01T00:00:00Z"}, "--force"},
    };
    const std::string before = ReadFile(document);
    for (const Refused& row : refused) {
        std::vector<std::string> args{"--keys-document", root, document};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto [status, output] = run(args, "refused");
        EXPECT_EQ(status, 1) << row.message;
        EXPECT_NE(output.find(row.message), std::string::npos) << output;
        EXPECT_EQ(ReadFile(document), before) << row.message;
    }
    // With --force, a document naming no keys may be written, here to another file so keys.txt is
    // kept.
    const auto [revoked, revokedOutput] = run({"--keys-document", root, mRoot.Str() + "/revoked.txt", "--version", "8",
                                               "--expires", "2099-01-01T00:00:00Z", "--force"},
                                              "revoked");
    EXPECT_EQ(revoked, 0) << revokedOutput;

    ResourceServer server(Options());
    // The server serves the keys document and its signature from the top of the folder.
    const Answer served = Fetch(server.Port(), "/keys.txt");
    const Answer signature = Fetch(server.Port(), "/keys.txt.sig");
    ASSERT_EQ(served.status, 200);
    ASSERT_EQ(signature.status, 200);
    Vandrel::Signing::PublicKey rootKey{};
    std::string error;
    // Parses the root public key from the text --new-key printed.
    ASSERT_TRUE(Vandrel::Signing::ParsePublicKey(rootHex.substr(0, 64), rootKey, error)) << error;
    Vandrel::Signing::KeysDocument read;
    // The served bytes must be accepted with nothing but the root key, yielding the one release
    // key.
    ASSERT_TRUE(
        Vandrel::Signing::AcceptKeysDocument({rootKey}, served.body, signature.body, 1700000000, 7, read, error))
        << error;
    ASSERT_EQ(read.mKeys.size(), 1u);
    EXPECT_EQ(Vandrel::Signing::FormatPublicKey(read.mKeys[0].mKey), release);

    // Only keys.txt and keys.txt.sig are served from the top, and only at the top.
    mRoot.WriteFile("other.txt", "not served");
    EXPECT_EQ(Fetch(server.Port(), "/other.txt").status, 404);
    EXPECT_EQ(Fetch(server.Port(), "/soft/keys.txt").status, 404);
    TempDir outside;
    outside.WriteFile("keys.txt", "outside");
    fs::remove(document);
    // keys.txt is replaced by a link to a file outside the root, which must then 404.
    fs::create_symlink(outside.Path() / "keys.txt", document);
    EXPECT_EQ(Fetch(server.Port(), "/keys.txt").status, 404);
}

// A package that goes into a disk image carries its own statement, made by sign-release beside it
// before the image is built.
TEST(SignReleaseProgramTest, StatementOfAPackageBesideIt)
{
    TempDir dir;
    const TestSigningKey key(dir.Str());
    const std::string package = dir.WriteFile("image/App.pkg", "package bytes");
    // Runs the statement command on App.pkg with the private key and extra args; returns the exit
    // status or -1.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {SIGN_RELEASE, "--statement", key.privateKeyPath, package});
        ChildProcess process(args, {}, dir.Str(), "statement");
        return process.Wait(std::chrono::seconds(60)).value_or(-1);
    };
    // Bad argument sets: no version; --version with no value; counter 0; an unknown option. Each
    // must fail without writing a statement.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--type", "soft", "--sku", "APP"},
             {"--type", "soft", "--sku", "APP", "--version"},
             {"--type", "soft", "--sku", "APP", "--version", "2.0", "--counter", "0"},
             {"--type", "soft", "--sku", "APP", "--version", "2.0", "--colour", "red"}}) {
        EXPECT_NE(run(bad), 0) << bad.size();
        EXPECT_FALSE(fs::exists(package + ".statement"));
    }
    // A valid run writes App.pkg.statement and App.pkg.statement.sig beside the package.
    ASSERT_EQ(run({"--type", "soft", "--sku", "APP", "--version", "2.0", "--counter", "7", "--expiry-days", "30"}), 0);

    Vandrel::Signing::ReleaseStatement statement;
    std::string error;
    ASSERT_TRUE(Vandrel::Signing::VerifyReleaseStatement(
        {key.publicKey}, Vandrel::TestSupport::ReadFile(package + ".statement"),
        Vandrel::TestSupport::ReadFile(package + ".statement.sig"), statement, error))
        << error;
    Vandrel::Signing::ReleaseStatement expected = Vandrel::TestSupport::TestStatement("soft", "APP", "2.0", 7);
    expected.mInstaller = "App.pkg";
    // 13 is the length of "package bytes".
    expected.mSize = 13;
    expected.mSha256 = Vandrel::Digests::Sha256Hex("package bytes");
    expected.mMd5 = Md5("package bytes");
    // mPublished is set when the statement is signed, so it is copied from what was read instead
    // of predicted.
    expected.mPublished = statement.mPublished;  // the signing time
    // Expiry is the signing time plus 30 days of 86400 seconds each.
    expected.mExpires = statement.mPublished + 30 * 86400;
    EXPECT_TRUE(statement == expected);
}

// The exported tree answers as the server does, byte for byte, for each product under every id it is
// known by and every platform word, and serves the same files under the permalinks: releases passed
// over, signed statements, product pages, platform bounds and release notes included.
TEST_F(ResourceServerTest, ExportedTreeHoldsTheServersAnswersAndFiles)
{
    TempDir keys;
    const TestSigningKey key(keys.Str());
    std::size_t count = 0;
    std::string error;
    // Signs all releases in-process so the exported tree has .sig and .statement files to compare.
    ASSERT_TRUE(SignReleases(ReleaseFolder(mRoot.Path()), key.privateKeyPath, {}, {}, count, error)) << error;
    mRoot.WriteFile("keys.txt", "a keys document");
    mRoot.WriteFile("keys.txt.sig", "its signature");

    ResourceServer server(Options());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    TempDir site;
    ExportOptions options;
    options.root = mRoot.Str();
    options.out = site.Str() + "/catalog";
    // The export's base URL matches the live server's, so the permalinks in the exported answers
    // match the live ones byte for byte.
    options.baseUrl = base + "/";
    ASSERT_EQ(Export(options, {}, error), ExportStatus::kExported) << error;
    const fs::path tree = site.Path() / "catalog";

    std::set<std::string> permalinks;
    // Each id the products answer to (SKU folder, folder, SKU, product id) on each platform word
    // must have a release and an exported file at the same path as the API.
    for (const char* id : {"A1", "Beta", "B2", "42"}) {
        for (const char* platform : {"mac", "win"}) {
            const std::string path = std::string("/api/resources/soft/") + id + "/" + platform + "/latest";
            const Answer live = Fetch(server.Port(), path);
            ASSERT_EQ(live.status, 200) << path;
            EXPECT_NE(live.body.find("\"version\""), std::string::npos) << path << ": " << live.body;
            EXPECT_EQ(ReadFile((tree / path).string()), live.body) << path;
            boost::property_tree::ptree answer;
            std::istringstream in(live.body);
            boost::property_tree::read_json(in, answer);
            for (const auto& [unused, element] : answer.get_child("resources"))
                permalinks.insert(element.get<std::string>("permalink").substr(base.size()));
        }
    }
    EXPECT_EQ(permalinks.size(), 3u);  // A1 1.10 (mac), A1 2.1 (win), Beta 3.0.1
    for (const std::string& permalink : permalinks) {
        // For each installer, its signature, statement and statement signature must match what the
        // server serves.
        for (const char* suffix : {"", ".sig", ".statement", ".statement.sig"})
            EXPECT_EQ(ReadFile((tree / (permalink + suffix)).string()), Fetch(server.Port(), permalink + suffix).body)
                << permalink << suffix;
    }
    EXPECT_EQ(ReadFile((tree / "keys.txt").string()), "a keys document");
    EXPECT_EQ(ReadFile((tree / "keys.txt.sig").string()), "its signature");
    // What the server passes over is not exported; everything exported is readable by a web server's workers.
    EXPECT_FALSE(fs::exists(tree / "files/soft/A1/notes"));
    EXPECT_FALSE(fs::exists(tree / "files/soft/A1/2.0"));
    // Directories must be at least 0755 and files at least 0644 in the bits masked by 0755.
    for (fs::recursive_directory_iterator it(tree), end; it != end; ++it)
        EXPECT_EQ(fs::status(it->path()).permissions() & 0755, fs::is_directory(it->path()) ? 0755 : 0644)
            << it->path();
}

// --help prints the manual; a bad command line still prints the usage text with the server's and the
// sign command's lines as they always were.
TEST(ResourceServerProgramTest, HelpPrintsTheManualAndUsageKeepsTheServerAndSignLines)
{
    TempDir dir;
    // The manual's sections must appear in this order; each search starts where the previous one
    // was found.
    ChildProcess help({RESOURCE_SERVER, "publish", "--help"}, {}, dir.Str(), "help");
    ASSERT_EQ(help.Wait(std::chrono::seconds(60)), 0);
    std::size_t at = 0;
    for (const char* section : {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "OPTIONS\n", "EXIT STATUS\n", "EXAMPLES\n"}) {
        const std::size_t found = help.Output().find(section, at);
        ASSERT_NE(found, std::string::npos) << section << help.Output();
        at = found;
    }
    // A bad option exits 2 and prints the usage text, with its usage lines written to stderr.
    ChildProcess bad({RESOURCE_SERVER, "--bad"}, {}, dir.Str(), "bad");
    ASSERT_EQ(bad.Wait(std::chrono::seconds(60)), 2);
    for (const char* line :
         {"Usage: resource-server --root FOLDER [--host HOST] [--port PORT] [--rate BYTES] [--drop-after BYTES]\n",
          "       resource-server sign --root FOLDER --key PRIVATE.pem [--expiry-days DAYS] [--counter N] "
          "[--platform WORD]\n",
          "  --drop-after BYTES  cut the first transfer of each file after this many bytes\n",
          "  --platform WORD     sign: the platform of releases whose release.json names none (default mac)\n",
          "       resource-server publish --root FOLDER --sku SKU",
          "       resource-server export --root FOLDER --out DIR --base-url URL\n"})
        EXPECT_NE(bad.Errors().find(line), std::string::npos) << line << bad.Errors();
}

// Answers are kept while the folder stays as it is, and every change shows in the very next answer:
// releases added, removed or renamed into place, metadata edited in place, an installer replaced, and
// releases written into folders that appeared after the server started.
TEST_F(ResourceServerTest, KeptAnswersFollowEveryChangeOfTheFolder)
{
    // Kept answers must live through every step, so each change must show without waiting for them
    // to expire.
    const ScopedSetting<std::chrono::milliseconds> keepLong(AnswerMaxAgeSetting(), std::chrono::hours(1));
    ResourceServer server(Options());
    const auto latest = [&](const std::string& ids) {
        return Fetch(server.Port(), "/api/resources/soft/" + ids + "/mac/latest").body;
    };
    EXPECT_NE(latest("A1;42").find(R"("1.10")"), std::string::npos);
    // An unknown product gives an empty list; this answer is kept like any other.
    EXPECT_EQ(latest("New"), R"({"resources": []})");
    for (int i = 0; i < 3; ++i)
        latest("A1;42");
    // Two distinct questions, asked five times in all, built two answers.
    EXPECT_EQ(server.AnswersBuilt(), 2u);

    TempDir staging;
    staging.WriteFile("3.0/A1-3.0.zip", "staged");
    const std::string replaced = TestContent(mA1.size(), 5);
    // Each step changes the folder, then asks again: present must appear in the next answer and
    // absent must not.
    struct Step {
        const char* desc;
        std::function<void()> change;
        std::string ids, present, absent;
    } steps[] = {
        {"a release added", [&] { mRoot.WriteFile("soft/A1/1.11/A1-1.11.zip", "newer"); }, "A1;42", R"("1.11")",
         R"("1.10")"},
        {"that release removed", [&] { fs::remove_all(mRoot.Path() / "soft/A1/1.11"); }, "A1;42", R"("1.10")",
         R"("1.11")"},
        {"release.json edited in place", [&] { mRoot.WriteFile("soft/A1/2.1/release.json", "{}"); }, "A1;42",
         R"("2.1")", R"("1.10")"},
        {"release.json limits it again", [&] { mRoot.WriteFile("soft/A1/2.1/release.json", R"({"platform": "win"})"); },
         "A1;42", R"("1.10")", R"("2.1")"},
        {"product.json edited in place",
         [&] {
             // Rewrites product.json in place; the new name must replace "Beta" in the next
             // answer.
             mRoot.WriteFile("soft/Beta/product.json", R"({"product_sku": "B2", "product_id": "42", "name": "G"})");
         },
         "A1;42", R"("G")", R"("Beta")"},
        {"a release renamed into place", [&] { fs::rename(staging.Path() / "3.0", mRoot.Path() / "soft/A1/3.0"); },
         "A1;42", R"("3.0")", R"("2.1")"},
        {"the installer rewritten", [&] { mRoot.WriteFile("soft/A1/3.0/A1-3.0.zip", replaced); }, "A1;42",
         Md5(replaced), Md5("staged")},
        {"a product folder made", [&] { mRoot.WriteFile("soft/New/1.0/N.zip", "n"); }, "New", R"("1.0")", "[]"},
        {"a release in the new product", [&] { mRoot.WriteFile("soft/New/1.1/N.zip", "n"); }, "New", R"("1.1")",
         R"("1.0")"},
        {"the product removed", [&] { fs::remove_all(mRoot.Path() / "soft/New"); }, "New", "[]", "N.zip"},
    };
    // Steps run in order and depend on earlier ones: 1.11 is removed after being added, and 2.1
    // only becomes the latest once its release.json stops limiting it to win.
    for (const Step& step : steps) {
        step.change();
        const std::string body = latest(step.ids);
        EXPECT_NE(body.find(step.present), std::string::npos) << step.desc << ": " << body;
        EXPECT_EQ(body.find(step.absent), std::string::npos) << step.desc << ": " << body;
    }
}
