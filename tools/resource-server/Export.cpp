/*
 * Export turns a release folder into a static tree that a plain file server can serve, then
 * atomically points the output symlink at it. It copies the served files into a fresh hidden tree
 * beside the output, or hard-links them where it can, and writes the metadata files that
 * ReleaseFolder reads. It then reopens that copy as a ReleaseFolder and writes one answer file for
 * each product id, platform and channel. An exclusive flock on a lock file beside the output keeps
 * two exports to the same output from overlapping. The steps run in a fixed order: files and
 * metadata, answers from the copy, metadata removal, flush, then the link switch and removal of
 * the previous tree.
 */
#include "Export.h"

#include "Answers.h"
#include "ChecksumCache.h"
#include "FileCopy.h"
#include "FileUtils.h"
#include "KeysDocument.h"
#include "ReleaseFolder.h"
#include "ReleaseStatement.h"
#include "UniqueFd.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace Vandrel::ResourceServer {

namespace {

// The base URL without a trailing "/"; empty when it is no http or https URL with a host.
std::string CheckBaseUrl(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    std::size_t start = 0;
    // Neither scheme is a prefix of the other, so at most one matches; start stays 0 when none
    // does, which refuses the URL.
    for (const char* scheme : {"http://", "https://"}) {
        if (url.rfind(scheme, 0) == 0)
            start = std::strlen(scheme);
    }
    // Control characters, space, DEL, "?", "#", quote and backslash are refused anywhere in the
    // URL, not only in the host.
    const bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) {
        return c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '"' || c == '\\';
    });
    if (start == 0 || !clean || url.size() == start || url[start] == '/')
        return "";
    return url;
}

// An id under which the answer can be a file: a plain name that is not hidden and names one product.
bool IsAnswerId(const std::string& id)
{
    // A sku or product id that starts with "." or holds ";" gets no answer file of its own.
    return ReleaseFolder::IsPlainName(id) && id[0] != '.' && id.find(';') == std::string::npos;
}

// Opens (creating what is missing) the folders `names` below the open folder `folderFd`.
int MakeFolders(int folderFd, const std::vector<std::string>& names, std::string& error)
{
    // The dup keeps the caller's folderFd open, because each level's descriptor is closed as soon
    // as the next one is open. A negative result means some level could not be made, with `error`
    // set by MakeFolderAt.
    int fd = ::dup(folderFd);
    for (const std::string& name : names) {
        if (fd < 0)
            break;
        const int next = MakeFolderAt(fd, name, 0755, error);
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool WriteInto(int folderFd, const std::vector<std::string>& folders, const std::string& name,
               const std::string& content, std::string& error)
{
    // UniqueFd closes the innermost folder on every return path.
    const UniqueFd fd(MakeFolders(folderFd, folders, error));
    if (fd.Get() < 0)
        return false;
    // The file name is put in front of the low-level error so the caller's message says which file
    // failed.
    if (!FileUtils::WriteFileAtomicallyAt(fd.Get(), name, content, 0644, error)) {
        error = "cannot write " + name + ": " + error;
        return false;
    }
    return true;
}

std::string JsonText(const ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree);
    return out.str();
}

// The metadata files of the copied release folder, written from what the original's say (as
// ReleaseFolder read them), so the copy gives the same answers.
std::string ProductJson(const Release& release)
{
    // Optional keys are left out when they are empty, so reading the copy gives empty values for
    // them too.
    ptree tree;
    tree.put("name", release.name);
    tree.put("product_sku", release.sku);
    if (!release.productId.empty())
        tree.put("product_id", release.productId);
    if (!release.productPage.empty())
        tree.put("product_page", release.productPage);
    return JsonText(tree);
}

std::string ReleaseJson(const Release& release)
{
    ptree tree;
    tree.put("installer", release.installerName);
    // The installer key is always written; the other keys are written only when they hold text.
    const std::pair<const char*, const std::string*> members[] = {
        {"platform", &release.platform},
        {"channel", &release.channel},
        {"platform_min_version", &release.platformMinVersion},
        {"platform_max_version", &release.platformMaxVersion},
        {"platform_display_version", &release.platformDisplayVersion}};
    for (const auto& [key, value] : members) {
        if (!value->empty())
            tree.put(key, *value);
    }
    return JsonText(tree);
}

// A name in the folder that does not exist yet: `prefix` followed by six random letters.
std::string FreshName(int folderFd, const std::string& prefix)
{
    // There are 62 letters; sizeof counts the terminating NUL, so the highest index is sizeof - 2
    // = 61.
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string name;
    // The loop stops at the first name that fstatat reports as ENOENT. AT_SYMLINK_NOFOLLOW makes a
    // dangling link count as taken, and the loop gives up after 100 tries.
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix;
        for (int i = 0; i < 6; ++i)
            name += kLetters[pick(generator)];
        struct stat info {};
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            break;
    }
    return name;  // when none was free, making the link there fails and says why
}

// The delta files the statement beside the release's installer lists (read as it is: the updater
// verifies it, the export only needs the names).
std::vector<std::string> ListedDeltas(const ReleaseFolder& folder, const Release& release)
{
    // A release without a statement file gives no deltas, and only its installer files are placed.
    std::vector<std::string> names;
    const auto path = folder.ResolveFile(
        {release.type, release.folder, release.version, release.installerName + Signing::kStatementSuffix});
    if (!path)
        return names;
    std::ifstream in(path->string(), std::ios::binary);
    // One byte more than the limit is read, so an oversized statement leaves size above the limit
    // and is never parsed. A parse failure also gives an empty list.
    std::string bytes(Signing::kMaxStatementBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    Signing::ReleaseStatement statement;
    std::string ignored;
    if (bytes.size() <= Signing::kMaxStatementBytes && Signing::ParseReleaseStatement(bytes, statement, ignored)) {
        for (const Signing::ReleaseDelta& delta : statement.mDeltas)
            names.push_back(delta.mFile);
    }
    return names;
}

// Puts the served files into the new tree: links to the unchanged files of the previous tree (or, for
// a private stage, to the sources), copies of the others. Counts the links.
struct FilePlacer {
    // previousFd stays -1 when there is no earlier tree made by export; then only copies or source
    // links are made.
    int previousFd = -1;
    bool linkSources = false;
    std::size_t linked = 0;

    bool Place(const std::string& source, int folderFd, const std::string& relative, const std::string& name,
               std::string& error)
    {
        // A failed link falls back to a copy, and only successful links are counted.
        if (linkSources ? LinkFileInto(source, folderFd, name)
                        : LinkUnchangedInto(previousFd, relative, source, folderFd, name)) {
            ++linked;
            return true;
        }
        return CopyFileInto(source, folderFd, name, 0644, true, error);
    }
};

// Copies the release folder's served files into `tree` and writes the metadata that the answers are
// built from; `ids` gets, per product, the ids it is asked for by, `platforms` the platform words and
// `channels` the channels releases name (besides stable).
bool CopyReleases(const ReleaseFolder& folder, int treeFd, FilePlacer& placer,
                  std::map<std::string, std::set<std::string>>& ids, std::set<std::string>& platforms,
                  std::set<std::string>& channels, std::size_t& releases, std::string& error)
{
    // This set records the product folders whose product file is already written, so each one is
    // written once however many releases it has.
    std::set<std::string> products;
    for (const Release& release : folder.AllReleases()) {
        const std::vector<std::string> versionPath{kFilesPrefix, release.type, release.folder, release.version};
        const UniqueFd versionFd(MakeFolders(treeFd, versionPath, error));
        if (versionFd.Get() < 0)
            return false;
        // These are the installer, its signature, the statement and the statement's signature,
        // plus the listed deltas; any that ReleaseFolder cannot resolve are skipped.
        std::vector<std::string> names{release.installerName, release.installerName + Signing::kSignatureSuffix,
                                       release.installerName + Signing::kStatementSuffix,
                                       release.installerName + Signing::kStatementSuffix + Signing::kSignatureSuffix};
        for (const std::string& delta : ListedDeltas(folder, release))
            names.push_back(delta);
        for (const std::string& name : names) {
            const auto file = folder.ResolveFile({release.type, release.folder, release.version, name});
            if (!file)
                continue;
            // The path inside the tree, for example "<prefix>/type/folder/1.2/setup". It lets the
            // placer find the same file in the previous tree.
            const std::string relative = std::string(kFilesPrefix) + "/" + release.type + "/" + release.folder + "/" +
                                         release.version + "/" + name;
            if (!placer.Place(file->string(), versionFd.Get(), relative, name, error))
                return false;
        }
        // The release's metadata goes into its version folder after the files; the release notes
        // file is written only when there are notes.
        if (!FileUtils::WriteFileAtomicallyAt(versionFd.Get(), kReleaseFile, ReleaseJson(release), 0644, error) ||
            (!release.releaseNotesHtml.empty() &&
             !FileUtils::WriteFileAtomicallyAt(versionFd.Get(), kReleaseNotesFile, release.releaseNotesHtml, 0644,
                                               error))) {
            error = "cannot write the metadata of " + release.folder + " " + release.version + ": " + error;
            return false;
        }
        // insert().second is true only for the first release of a product, which writes that
        // product's file.
        if (products.insert(release.type + "/" + release.folder).second &&
            !WriteInto(treeFd, {kFilesPrefix, release.type, release.folder}, kProductFile, ProductJson(release), error))
            return false;
        std::set<std::string>& productIds = ids[release.type + "/" + release.folder];
        // The folder name, sku and product id each become an answer id when IsAnswerId accepts
        // them; duplicates merge in the set.
        for (const std::string* id : {&release.folder, &release.sku, &release.productId}) {
            if (IsAnswerId(*id))
                productIds.insert(*id);
        }
        if (!release.platform.empty())
            platforms.insert(release.platform);
        if (!release.channel.empty())
            channels.insert(release.channel);
        ++releases;
    }
    return true;
}

// Removes the metadata files that only the answers needed: the tree serves what the updater fetches.
void RemoveMetadata(const fs::path& files)
{
    boost::system::error_code error;
    // Any iteration or removal error ends the walk quietly, so some metadata files can remain.
    for (fs::recursive_directory_iterator it(files, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // symlink_status keeps links that happen to carry a metadata name from being removed or
        // followed.
        if (fs::is_regular_file(it->symlink_status()) &&
            (name == kProductFile || name == kReleaseFile || name == kReleaseNotesFile))
            fs::remove(it->path(), error);
    }
}

}  // namespace

ExportStatus Export(const ExportOptions& options, const std::function<void(const std::string&)>& report,
                    std::string& error)
{
    // `report` may be empty; `say` drops the lines then.
    const auto say = [&report](const std::string& line) {
        if (report)
            report(line);
    };
    const std::string base = CheckBaseUrl(options.baseUrl);
    if (base.empty()) {
        error = "the base URL \"" + options.baseUrl + "\" is not an http or https URL with a host";
        return ExportStatus::kBadInput;
    }
    // The output is made absolute and normalised so its last component is the link name that is
    // checked and replaced.
    const fs::path out = fs::absolute(options.out).lexically_normal();
    const std::string name = out.filename().string();
    if (!ReleaseFolder::IsPlainName(name) || name[0] == '.') {
        error = "the output " + options.out + " must end in a plain name that does not start with \".\"";
        return ExportStatus::kBadInput;
    }
    // ReleaseFolderError from reading the root maps to kBadRoot; the other failures after this
    // point give kFailed.
    std::unique_ptr<ReleaseFolder> folder;
    try {
        folder = std::make_unique<ReleaseFolder>(options.root, say);
    } catch (const ReleaseFolderError& e) {
        error = e.what();
        return ExportStatus::kBadRoot;
    }

    const fs::path parent = out.parent_path();
    boost::system::error_code made;
    // A failure here is ignored: the open below reports it with errno.
    fs::create_directories(parent, made);  // a failure shows when the folder is opened
    const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.Get() < 0) {
        error = "cannot open the folder " + parent.string() + ": " + std::strerror(errno);
        return ExportStatus::kFailed;
    }
    // The lock is held until lockFd closes on return, so concurrent exports to one output run one
    // after the other. O_NOFOLLOW refuses a lock path that is a symlink.
    const UniqueFd lockFd(::openat(parentFd.Get(), ("." + name + ".export-lock").c_str(),
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lockFd.Get() < 0 || ::flock(lockFd.Get(), LOCK_EX) != 0) {
        error = "cannot lock " + (parent / ("." + name + ".export-lock")).string() + ": " + std::strerror(errno);
        return ExportStatus::kFailed;
    }
    // previous stays empty when the output does not exist yet or the link cannot be read.
    std::string previous;  // the tree OUT points at now
    struct stat info {};
    if (::fstatat(parentFd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            error = out.string() + " exists and is not a symbolic link; export replaces only the link it makes";
            return ExportStatus::kFailed;
        }
        std::vector<char> target(PATH_MAX + 1);
        // readlinkat writes no terminating NUL, so the returned length alone gives the target.
        const ssize_t length = ::readlinkat(parentFd.Get(), name.c_str(), target.data(), PATH_MAX);
        if (length > 0)
            previous.assign(target.data(), static_cast<std::size_t>(length));
    }

    // Trees and links left by an interrupted export.
    const std::string treePrefix = "." + name + ".export.";
    const std::string linkPrefix = "." + name + ".link.";
    boost::system::error_code ignored;
    for (fs::directory_iterator it(parent, ignored), end; !ignored && it != end; it.increment(ignored)) {
        const std::string entry = it->path().filename().string();
        // For output "site", names starting ".site.export." are removed unless the current link
        // targets them, and every ".site.link." name is removed.
        if ((entry.rfind(treePrefix, 0) == 0 && entry != previous) || entry.rfind(linkPrefix, 0) == 0) {
            boost::system::error_code removeError;
            fs::remove_all(it->path(), removeError);
            say("removed " + it->path().string() + ", left by an interrupted export");
        }
    }

    // mkdtemp replaces the six X's and creates the folder with mode 0700; the fchmod below opens
    // it to 0755 for the server.
    std::string treePath = (parent / (treePrefix + "XXXXXX")).string();
    if (::mkdtemp(treePath.data()) == nullptr) {
        error = "cannot create a folder in " + parent.string() + ": " + std::strerror(errno);
        return ExportStatus::kFailed;
    }
    const std::string treeName = fs::path(treePath).filename().string();
    // Once the tree exists, every failure goes through fail(), which deletes the partial tree so
    // the output keeps its old target.
    const auto fail = [&]() {
        boost::system::error_code removeError;
        fs::remove_all(treePath, removeError);
        return ExportStatus::kFailed;
    };
    const UniqueFd treeFd(::open(treePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (treeFd.Get() < 0 || ::fchmod(treeFd.Get(), 0755) != 0) {
        error = "cannot open " + treePath + ": " + std::strerror(errno);
        return fail();
    }

    std::map<std::string, std::set<std::string>> ids;
    // The native platform is always present, so each product id gets a native answer even when no
    // release names a platform.
    std::set<std::string> platforms{Signing::kNativePlatform};
    std::set<std::string> channels;
    std::size_t releases = 0;
    FilePlacer placer;
    placer.linkSources = options.linkSources;
    // The previous tree serves as a link source only when it is a sibling made by export (its name
    // has the tree prefix and no "/"); otherwise its descriptor is -1.
    const UniqueFd previousFd(
        previous.rfind(treePrefix, 0) == 0 && previous.find('/') == std::string::npos
            ? ::openat(parentFd.Get(), previous.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
            : -1);
    placer.previousFd = previousFd.Get();
    if (!CopyReleases(*folder, treeFd.Get(), placer, ids, platforms, channels, releases, error))
        return fail();
    // The keys document and its signature sit at the top of the tree, so their relative path and
    // name are the same.
    for (const std::string& file : {std::string(Signing::kKeysDocumentName),
                                    std::string(Signing::kKeysDocumentName) + Signing::kSignatureSuffix}) {
        if (const auto found = folder->ResolveTopFile(file)) {
            if (!placer.Place(found->string(), treeFd.Get(), file, file, error))
                return fail();
        }
    }

    // The answers, from the copy.
    std::size_t answers = 0;
    {
        // The answers are built from the copy, not from the root, so they describe the files
        // actually served, with checksums taken from the copied files.
        const ReleaseFolder copy(fs::path(treePath) / kFilesPrefix, say);
        ChecksumCache checksums;
        // The answer count is ids × platforms × (channels + 1). One product with two ids, two
        // platforms and one channel gives 2 × 2 × 2 = 8 files.
        for (const auto& [product, productIds] : ids) {
            // The map key is "type/folder", so the type is the part before the first "/".
            const std::string type = product.substr(0, product.find('/'));
            for (const std::string& id : productIds) {
                for (const std::string& platform : platforms) {
                    // "latest" for stable, and every channel's view for each product (a product without
                    // releases of that channel answers its stable releases there).
                    for (const std::string& channel : channels) {
                        const Answer answer = BuildAnswer(copy, checksums, type, id, platform, base, say, channel);
                        if (!WriteInto(treeFd.Get(), {"api", "resources", type, id, platform}, channel, answer.body,
                                       error))
                            return fail();
                        ++answers;
                    }
                    const Answer answer = BuildAnswer(copy, checksums, type, id, platform, base, say);
                    if (!WriteInto(treeFd.Get(), {"api", "resources", type, id, platform}, "latest", answer.body,
                                   error))
                        return fail();
                    ++answers;
                }
            }
        }
    }
    // This runs only after the answers, because BuildAnswer reads these metadata files through
    // `copy`.
    RemoveMetadata(fs::path(treePath) / kFilesPrefix);
    // A private stage is read once and removed: it needs no flush (which waits for every write
    // pending on the file system, not only the tree's).
    if (!options.linkSources && ::syncfs(treeFd.Get()) != 0) {
        error = "cannot flush " + treePath + ": " + std::strerror(errno);
        return fail();
    }

    // The switch: a new link beside OUT, renamed over it.
    const std::string linkName = FreshName(parentFd.Get(), linkPrefix);
    // renameat replaces the output in one step, so readers see either the old tree or the new one
    // and never a missing path. This runs only when the output was a symlink or absent, as checked
    // above.
    if (::symlinkat(treeName.c_str(), parentFd.Get(), linkName.c_str()) != 0 ||
        ::renameat(parentFd.Get(), linkName.c_str(), parentFd.Get(), name.c_str()) != 0) {
        error = "cannot switch " + out.string() + " to the new tree: " + std::strerror(errno);
        ::unlinkat(parentFd.Get(), linkName.c_str(), 0);
        return fail();
    }
    ::fsync(parentFd.Get());
    say("exported " + std::to_string(releases) + " release(s) and " + std::to_string(answers) + " answer(s) to " +
        out.string() + " (" + treeName + ")");
    // Links to source files are not reported here, since they are not files kept from the previous
    // tree.
    if (placer.linked > 0 && !options.linkSources)
        say("kept " + std::to_string(placer.linked) + " unchanged file(s) of the previous tree");
    // The same test as for previousFd: only a tree that export made is deleted, and only after the
    // switch no longer points at it.
    if (previous.rfind(treePrefix, 0) == 0 && previous.find('/') == std::string::npos) {
        fs::remove_all(parent / previous, ignored);
        say("removed the previous tree " + (parent / previous).string());
    } else if (!previous.empty()) {
        say("left the previous target " + previous + " of " + out.string() + " alone");
    }
    return ExportStatus::kExported;
}

}  // namespace Vandrel::ResourceServer
