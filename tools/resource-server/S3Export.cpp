/*
 * Publishes a release folder to an S3 bucket. It builds, in a stage folder, the tree a local
 * export writes, lists what the bucket already holds under the prefix, and uploads each object
 * that is new or differs. When asked, it also deletes the objects the tree no longer has. Objects
 * are uploaded in Kind order and deleted in reverse order. A dry run makes the same comparisons
 * but sends and deletes nothing, and the stage is removed on every return from ExportToStore.
 */
#include "S3Export.h"

#include "KeysDocument.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace fs = boost::filesystem;

namespace Vandrel::ResourceServer {

namespace {

// The order objects go up in: every later kind may name the earlier ones.
enum class Kind { kFile, kStatement, kKeys, kAnswer };

// One file of the stage: its object key (the prefix plus its path in the tree), where it lies on
// disk, its size for the unchanged check, and its kind, which sets upload order and headers.
struct LocalObject {
    std::string key;
    fs::path path;
    std::uint64_t size = 0;
    Kind kind = Kind::kFile;
};

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Classifies a path taken relative to the tree or the prefix. Anything under "api/" is an answer,
// and the top-level keys document and its signature are keys. Files ending in the statement
// suffix, alone or with the signature suffix, are statements, and everything else is a file.
Kind KindOf(const std::string& relative)
{
    const std::string statement = Signing::kStatementSuffix;
    const std::string keys = Signing::kKeysDocumentName;
    if (relative.rfind("api/", 0) == 0)
        return Kind::kAnswer;
    if (relative == keys || relative == keys + Signing::kSignatureSuffix)
        return Kind::kKeys;
    if (EndsWith(relative, statement) || EndsWith(relative, statement + Signing::kSignatureSuffix))
        return Kind::kStatement;
    return Kind::kFile;
}

// The headers the nginx example serves each kind with.
std::pair<std::string, std::string> TypeAndCaching(Kind kind)
{
    // Files are cached for a year (31536000 seconds), statements and the keys document for five
    // minutes, and answers for one minute.
    switch (kind) {
    case Kind::kAnswer:
        return {"application/json", "public, max-age=60"};
    case Kind::kStatement:
    case Kind::kKeys:
        return {"application/octet-stream", "public, max-age=300"};
    case Kind::kFile:
        break;
    }
    return {"application/octet-stream", "public, max-age=31536000"};
}

bool IsBucketName(const std::string& name)
{
    // A bucket name has 3 to 63 characters of lowercase letters, digits, dots and hyphens, and
    // starts and ends with a letter or digit: "my-bucket" passes, while "My-bucket" and "ab" do
    // not.
    return name.size() >= 3 && name.size() <= 63 && std::isalnum(static_cast<unsigned char>(name.front())) &&
           std::isalnum(static_cast<unsigned char>(name.back())) &&
           std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::islower(c) || std::isdigit(c) || c == '.' || c == '-'; });
}

// Removes the stage when the export ends, however it ends.
struct Stage {
    fs::path path;
    ~Stage()
    {
        boost::system::error_code ignored;
        // An empty path means no stage was made; removal errors are ignored and never change the
        // export's result.
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

// The files of the exported tree, as objects under `prefix`, in upload order (by kind, then key).
std::vector<LocalObject> TreeObjects(const fs::path& tree, const std::string& prefix)
{
    std::vector<LocalObject> objects;
    for (fs::recursive_directory_iterator it(tree), end; it != end; ++it) {
        // Directories and symbolic links are not objects, and symlink_status keeps links from
        // being followed.
        if (!fs::is_regular_file(it->symlink_status()))
            continue;
        // generic_string gives '/' separators, so the keys take the same form as the remote keys
        // they are looked up against.
        const std::string relative = fs::relative(it->path(), tree).generic_string();
        objects.push_back({prefix + relative, it->path(), fs::file_size(it->path()), KindOf(relative)});
    }
    // The sort is by kind first, then by key, so every file goes up before any statement, keys
    // document or answer.
    std::sort(objects.begin(), objects.end(), [](const LocalObject& a, const LocalObject& b) {
        return std::tie(a.kind, a.key) < std::tie(b.kind, b.key);
    });
    return objects;
}

}  // namespace

bool ParseStoreLocation(const std::string& location, std::string& bucket, std::string& prefix)
{
    const std::string scheme = "s3://";
    if (location.rfind(scheme, 0) != 0)
        return false;
    const std::string rest = location.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    // The bucket is assigned before it is checked, so a false return can still leave it written.
    bucket = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    prefix.clear();
    if (!IsBucketName(bucket))
        return false;
    if (path.empty())
        return true;
    std::size_t start = 0;
    // Each '/'-separated segment must be non-empty, must not be "." or "..", and must hold no
    // control characters, so "a//b" and "a/../b" are refused.
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const bool control =
            std::any_of(segment.begin(), segment.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
        if (segment.empty() || segment == "." || segment == ".." || control)
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // The prefix ends in '/', so prepending it to a tree path gives a key inside that folder.
    prefix = path + "/";
    return true;
}

ExportStatus ExportToStore(const StoreExportOptions& options, const std::function<const char*(const char*)>& getEnv,
                           const std::function<void(const std::string&)>& report, std::string& error,
                           StoreExportSummary* summary)
{
    const auto say = [&report](const std::string& line) {
        if (report)
            report(line);
    };
    // A missing variable reads as empty, so an unset variable and an empty one are treated alike.
    const auto env = [&getEnv](const char* name) {
        const char* value = getEnv(name);
        return value ? std::string(value) : std::string();
    };
    ObjectStoreOptions storeOptions = options.store;
    std::string prefix;
    if (!ParseStoreLocation(options.to, storeOptions.bucket, prefix)) {
        error = "\"" + options.to + "\" is not s3://BUCKET or s3://BUCKET/PREFIX with a valid bucket name";
        return ExportStatus::kBadInput;
    }
    // An empty endpoint is allowed and passed on as it is.
    if (!options.endpoint.empty() && options.endpoint.rfind("http://", 0) != 0 &&
        options.endpoint.rfind("https://", 0) != 0) {
        error = "the endpoint \"" + options.endpoint + "\" is not an http or https URL";
        return ExportStatus::kBadInput;
    }
    storeOptions.endpoint = options.endpoint;
    // The region comes from the option, then AWS_REGION, then AWS_DEFAULT_REGION, and is us-east-1
    // when all of them are empty.
    storeOptions.region = !options.region.empty()              ? options.region
                          : !env("AWS_REGION").empty()         ? env("AWS_REGION")
                          : !env("AWS_DEFAULT_REGION").empty() ? env("AWS_DEFAULT_REGION")
                                                               : "us-east-1";
    if (!LoadStoreCredentials(getEnv, storeOptions.credentials, error))
        return ExportStatus::kBadInput;

    // The tree, written as a local export writes it.
    // The stage sits beside the release folder (a hidden name), on its file system, so that its files
    // can be links to the releases' own; in the temporary folder when no folder can be made there.
    Stage stage;
    std::string rootName = options.root;
    // Trailing slashes are removed, except for "/" itself, so that filename() below names the
    // folder rather than an empty last part.
    while (rootName.size() > 1 && rootName.back() == '/')
        rootName.pop_back();
    const fs::path root = fs::absolute(rootName).lexically_normal();
    // For the root /srv/releases, the template is /srv/.releases.export-stage.XXXXXX; mkdtemp
    // replaces the X's in place inside the string.
    std::string stagePath = (root.parent_path() / ("." + root.filename().string() + ".export-stage.XXXXXX")).string();
    if (::mkdtemp(stagePath.data()) == nullptr) {
        // When no folder can be made beside the root, the stage goes under TMPDIR, or under /tmp
        // when TMPDIR is unset or empty.
        stagePath = (env("TMPDIR").empty() ? std::string("/tmp") : env("TMPDIR")) + "/vandrel-export.XXXXXX";
        if (::mkdtemp(stagePath.data()) == nullptr) {
            error = "cannot create a folder for the tree in " + fs::path(stagePath).parent_path().string();
            return ExportStatus::kFailed;
        }
    }
    stage.path = stagePath;
    ExportOptions local{options.root, stagePath + "/catalog", options.baseUrl, true};
    // Any status other than kExported is returned as the local export gave it, with its error, and
    // the stage is still removed.
    const ExportStatus built = Export(local, {}, error);
    if (built != ExportStatus::kExported)
        return built;
    std::vector<LocalObject> objects;
    try {
        objects = TreeObjects(fs::canonical(stagePath + "/catalog"), prefix);
    } catch (const fs::filesystem_error& e) {
        error = std::string("cannot read the exported tree: ") + e.what();
        return ExportStatus::kFailed;
    }

    ObjectStore store(storeOptions);
    std::vector<StoredObject> stored;
    // Every object under the prefix is listed, page by page at options.pageSize, and the results
    // are keyed by name for lookup.
    if (!store.List(prefix, stored, error, options.pageSize))
        return ExportStatus::kFailed;
    std::map<std::string, StoredObject> remote;
    for (StoredObject& object : stored)
        remote[object.key] = std::move(object);

    const std::string where = "s3://" + storeOptions.bucket + "/";
    const std::string would = options.dryRun ? "would " : "";
    StoreExportSummary done;
    std::uint64_t bytes = 0;
    for (const LocalObject& object : objects) {
        const auto found = remote.find(object.key);
        // Only an object of the same size is compared by digest; any other object is uploaded
        // without its file being hashed.
        if (found != remote.end() && found->second.size == object.size) {
            FileDigests digests;
            // A stored ETag with a part count is the multipart form: the file's MD5 cannot match it.
            const bool multipartEtag = found->second.etag.find('-') != std::string::npos;
            if (!store.Digests(object.path.string(), digests, error, multipartEtag))
                return ExportStatus::kFailed;
            // Either the plain MD5 or the multipart form may match the stored ETag, and an empty
            // digest never counts as a match.
            if ((!digests.md5.empty() && found->second.etag == digests.md5) ||
                (!digests.multipartEtag.empty() && found->second.etag == digests.multipartEtag)) {
                ++done.unchanged;
                continue;
            }
        }
        const auto [type, caching] = TypeAndCaching(object.kind);
        // In a dry run nothing is sent, but the object still counts as uploaded and is reported
        // with "would".
        if (!options.dryRun && !store.Put({object.key, object.path.string(), type, caching}, error)) {
            error += "; no answer that names a file not yet sent was sent";
            // The summary holds the counts of everything done before the failure.
            if (summary)
                *summary = done;
            return ExportStatus::kFailed;
        }
        ++done.uploaded;
        bytes += object.size;
        say(would + "upload " + where + object.key + " (" + std::to_string(object.size) + " bytes)");
    }

    if (options.prune) {
        std::set<std::string> kept;
        // Every key in the tree is kept, and a remote key under the prefix that the tree lacks is
        // stale.
        for (const LocalObject& object : objects)
            kept.insert(object.key);
        std::vector<std::pair<Kind, std::string>> stale;
        for (const auto& [key, object] : remote) {
            if (kept.count(key) == 0)
                stale.emplace_back(KindOf(key.substr(prefix.size())), key);
        }
        // Answers go first, files last: an answer still up never names a deleted file.
        std::sort(stale.begin(), stale.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (const auto& [kind, key] : stale) {
            // A failed delete stops pruning at once and leaves the summary with the counts reached
            // so far.
            if (!options.dryRun && !store.Delete(key, error)) {
                if (summary)
                    *summary = done;
                return ExportStatus::kFailed;
            }
            ++done.deleted;
            say(would + "delete " + where + key);
        }
    }
    // bytesSent comes from the store's own count and is 0 in a dry run, while `bytes` sums the
    // sizes of the objects sent, or that would be sent.
    done.bytesSent = options.dryRun ? 0 : store.BytesSent();
    if (summary)
        *summary = done;
    say((options.dryRun ? "would upload " : "uploaded ") + std::to_string(done.uploaded) + " object(s) (" +
        std::to_string(bytes) + " bytes) to " + where + prefix + ", " + std::to_string(done.unchanged) + " unchanged" +
        (options.prune ? ", " + std::to_string(done.deleted) + " deleted" : ""));
    return ExportStatus::kExported;
}

}  // namespace Vandrel::ResourceServer
