/*
 * Publishes one installer as a release folder of the layout, ROOT/TYPE/SKU/VERSION. Publish checks
 * the names and inputs, takes an exclusive lock on the product folder, and removes the temporary
 * folders an interrupted publish left. It then refuses an existing or older version unless asked,
 * and builds the release in a temporary folder beside its final place: the installer copy, the
 * release metadata and notes, and, when a key is given, deltas and a signed statement. Last it
 * writes product.json when needed and moves the folder into place in one renameat2, exchanging it
 * with the old folder when replacing. DeltaSources picks the earlier releases deltas start from,
 * and MakeDeltas builds and trims them to what a statement can list. KillPoint calls between the
 * steps let a test stop the process at each one.
 */
#include "Publish.h"

#include "Delta.h"
#include "Digests.h"
#include "FileCopy.h"
#include "FileUtils.h"
#include "JsonFile.h"
#include "ReleaseFolder.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "SignReleases.h"
#include "StatementCheck.h"
#include "UniqueFd.h"
#include "VersionOrder.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace Vandrel::ResourceServer {

namespace {

// The cap on the release notes read by ReadSmallFile: 1 << 20 = 1048576 bytes.
constexpr std::size_t kMaxNotesBytes = 1 << 20;

// The test hook (see the header): dies right after step `step` when asked to.
void KillPoint(int step)
{
    // The variable's value is compared as decimal text, so "3" stops the process right after step
    // 3. SIGKILL cannot be caught, so no cleanup runs and the temporary folder stays behind as
    // after a real interruption.
    const char* wanted = std::getenv(kPublishKillAfterStepVariable);
    if (wanted != nullptr && std::to_string(step) == wanted)
        std::raise(SIGKILL);
}

bool IsSuffix(const std::string& name, const std::string& suffix)
{
    // The name must be strictly longer than the suffix, so a file named just ".statement" does not
    // match ".statement".
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A name that may become a folder or file name of the layout and a segment of the server's paths:
// plain, not hidden (temporary folders are hidden), no ";" (it separates ids in requests), no control
// byte.
bool IsLayoutName(const std::string& name)
{
    // The lambda takes unsigned char, so bytes of 0x80 and above (UTF-8) pass. Only bytes below
    // 0x20 and DEL (0x7f) are refused.
    return ReleaseFolder::IsPlainName(name) && name[0] != '.' && name.find(';') == std::string::npos &&
           std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The names of the entries of the open folder `folderFd`.
std::vector<std::string> Entries(int folderFd)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and the caller's folderFd stays open. Any failure gives an empty list, not an
    // error.
    const int copy = ::dup(folderFd);
    if (copy < 0)
        return names;
    // The duplicate shares its offset with folderFd, so rewinddir makes the listing start at the
    // first entry even if the folder was read before.
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    // readdir returns null both at the end and on an error, and either one ends the list.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool IsFolderAt(int folderFd, const std::string& name)
{
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW means a symbolic link to a folder does not count as a folder, so a link
    // cannot pass for a version folder.
    return ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

std::string JsonText(const ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree);
    return out.str();
}

bool ReadSmallFile(const std::string& path, std::size_t limit, std::string& bytes, std::string& error)
{
    // The final symbolic link is followed. Any reason the open gives is kept behind the path in
    // the error text.
    const UniqueFd fd(FileUtils::OpenRegularFileAt(AT_FDCWD, path, FileUtils::FinalLink::kFollow, error));
    if (fd.Get() < 0) {
        error = "cannot read " + path + ": " + error;
        return false;
    }
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The limit is checked after each append, so a file of exactly `limit` bytes is read whole
        // and one byte more fails. At most `limit` plus one buffer (64 KiB) is held before it
        // fails.
        if (bytes.size() > limit) {
            error = path + " is larger than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
}

// The MD5 of the published installer for the report; "" when it cannot be read.
std::string PublishedMd5(const std::string& path)
{
    // The reason for a failure is dropped, so the report line then shows "MD5" with nothing after
    // it.
    std::string md5;
    std::string reason;
    return Digests::Md5OfFile(path, md5, reason) ? md5 : std::string();
}

// Checks every name of the options; false with the problem.
bool CheckNames(const PublishOptions& options, const std::string& installerName, std::string& error)
{
    // These four names must always be layout names. The product id and the platform below are
    // checked only when they are given.
    const std::pair<const char*, const std::string*> names[] = {{"the type", &options.type},
                                                                {"the SKU", &options.sku},
                                                                {"the version", &options.version},
                                                                {"the installer's file name", &installerName}};
    for (const auto& [what, name] : names) {
        if (!IsLayoutName(*name)) {
            error = std::string(what) + " \"" + *name +
                    "\" is not a plain name (no \"/\", \"\\\", \";\" or control bytes, not starting with \".\")";
            return false;
        }
    }
    for (const auto& [what, name] : {std::pair<const char*, const std::string*>{"the product id", &options.productId},
                                     std::pair<const char*, const std::string*>{"the platform", &options.platform}}) {
        if (!name->empty() && !IsLayoutName(*name)) {
            error = std::string(what) + " \"" + *name + "\" is not a plain name";
            return false;
        }
    }
    // An empty channel is allowed and means the release is published without one.
    if (!options.channel.empty() && !Signing::IsChannelName(options.channel)) {
        error = "the channel \"" + options.channel +
                "\" is not a channel name (lowercase letters, digits and '-', "
                "not \"stable\" or \"latest\")";
        return false;
    }
    if (!Signing::IsStatedVersion(options.version)) {
        error = "the version \"" + options.version + "\" is not a version (" + Signing::kVersionDomain + ")";
        return false;
    }
    // Even a version that passes IsStatedVersion is refused when it ranks 0, because every release
    // must rank above the lowest version.
    if (Signing::VersionRank(options.version) == 0) {
        error = "the version \"" + options.version +
                "\" is not a version above 0.0 (a single number ranks as 0.0, the lowest version)";
        return false;
    }
    // The file names and suffixes the release folder keeps for its metadata, signatures,
    // statements and deltas are refused, so the installer cannot overwrite or pass for one of
    // them.
    if (installerName == kProductFile || installerName == kReleaseFile || installerName == kReleaseNotesFile ||
        IsSuffix(installerName, Signing::kSignatureSuffix) || IsSuffix(installerName, ".statement") ||
        IsSuffix(installerName, kDeltaSuffix)) {
        error = "the installer's file name \"" + installerName + "\" is one the release folder uses for itself";
        return false;
    }
    if (!Signing::IsInstallerKind(installerName)) {
        error =
            "the installer \"" + installerName +
            "\" is not a zip archive, disk image or package (.zip, .dmg or .pkg): the updater installs nothing else";
        return false;
    }
    return true;
}

// The product's metadata: what product.json says, and whether it must be written.
struct Product {
    std::string sku;
    std::string productId;
    // Set only when the product folder has no product.json and a name or product id was given.
    // Publish writes it just before moving the release into place.
    std::optional<std::string> write;  // the text of a product.json to write
};

bool ReadProduct(const PublishOptions& options, int productFd, const fs::path& productPath, Product& product,
                 std::string& error)
{
    product.sku = options.sku;
    product.productId = options.productId;
    struct stat info {};
    // When the product file is absent, the SKU and product id come from the options. A file is
    // made only when a name or product id is given, and its name then defaults to the SKU.
    if (::fstatat(productFd, kProductFile, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!options.name.empty() || !options.productId.empty()) {
            ptree tree;
            tree.put("name", options.name.empty() ? options.sku : options.name);
            tree.put("product_sku", options.sku);
            if (!options.productId.empty())
                tree.put("product_id", options.productId);
            product.write = JsonText(tree);
        }
        return true;
    }
    ptree tree;
    try {
        ReadJsonFile((productPath / kProductFile).string(), tree);
    } catch (const std::exception& e) {
        error = (productPath / kProductFile).string() + " cannot be read: " + e.what();
        return false;
    }
    // An existing product.json wins for the SKU and the product id. A missing "product_id" gives
    // "", not the option's value.
    product.sku = tree.get("product_sku", options.sku);
    product.productId = tree.get("product_id", "");
    const std::pair<const char*, const std::string*> given[] = {{"name", &options.name},
                                                                {"product_id", &options.productId}};
    // A given name or product id must equal what the file records, and a missing key counts as "".
    // So naming a product whose file has no name fails, and the file has to be changed by hand to
    // rename it.
    for (const auto& [key, value] : given) {
        const std::string recorded = tree.get(key, "");
        if (!value->empty() && *value != recorded) {
            error = (productPath / kProductFile).string() + " names the " + key + " \"" + recorded +
                    "\" already, not \"" + *value + "\"; change that file to rename the product";
            return false;
        }
    }
    return true;
}

// The releases of the product that deltas start from (see the header), the latest first.
std::vector<Release> DeltaSources(const ReleaseFolder& folder, const PublishOptions& options)
{
    const auto number = [](const Release& release) { return Signing::VersionRank(release.version); };
    const std::uint64_t wanted = Signing::VersionRank(options.version);
    std::vector<Release> preferred;
    std::vector<Release> others;
    for (Release& release : folder.ProductReleases(options.type, options.sku)) {
        // Releases ranking at or above the new version are skipped. So are releases of another
        // platform, but only when both the release and the options name one.
        if (number(release) >= wanted ||
            (!release.platform.empty() && !options.platform.empty() && release.platform != options.platform))
            continue;
        // Releases of the same channel or of no channel come first. Releases of any other channel
        // are used only when publishing without a channel, and they come after the preferred ones.
        // For example, publishing 2.0 without a channel, with 2 deltas, from 1.9 (beta), 1.8 and
        // 1.7 gives [1.8, 1.7, 1.9], cut down to [1.8, 1.7].
        if (release.channel.empty() || release.channel == options.channel)
            preferred.push_back(std::move(release));
        else if (options.channel.empty())
            others.push_back(std::move(release));
    }
    const auto latestFirst = [&number](const Release& a, const Release& b) {
        // Higher rank first. Versions of equal rank but different spelling fall back to text
        // order, the greater first, so the sort is deterministic.
        return number(a) != number(b) ? number(a) > number(b) : a.version > b.version;
    };
    std::sort(preferred.begin(), preferred.end(), latestFirst);
    std::sort(others.begin(), others.end(), latestFirst);
    preferred.insert(preferred.end(), others.begin(), others.end());
    if (preferred.size() > options.deltas)
        preferred.resize(options.deltas);
    return preferred;
}

// Whether a statement can list `deltas` (a version's own delta and its alternative) with sizes up to
// `sizeBound` (the from-version and file names hold no blanks, no line is too long); the reason in
// `error` otherwise.
bool CanList(std::vector<Signing::ReleaseDelta> deltas, std::uint64_t sizeBound, std::string& error)
{
    // Builds a throwaway statement filled with placeholder values and full-length hashes, and asks
    // FormatReleaseStatement whether it would accept these delta lines. Only the lengths of the
    // from-versions, file names and sizes matter here.
    Signing::ReleaseStatement probe;
    probe.mType = probe.mProductSku = probe.mPlatform = probe.mInstaller = "x";
    probe.mVersion = "1.0";
    probe.mSize = probe.mCounter = 1;
    probe.mSha256 = std::string(64, '0');
    probe.mMd5 = std::string(32, '0');
    for (Signing::ReleaseDelta& delta : deltas) {
        delta.mFromSha256 = delta.mSha256 = std::string(64, '0');
        // Each delta gets the bound as its size, at least 1, so the size field is as wide as the
        // real one can be.
        delta.mSize = std::max<std::uint64_t>(sizeBound, 1);
    }
    probe.mDeltas = deltas;
    std::string bytes;
    return Signing::FormatReleaseStatement(probe, bytes, error);
}

std::string Percent(std::uint64_t part, std::uint64_t whole)
{
    std::ostringstream text;
    // A whole of 0 gives "100.0 %". For example, Percent(250, 1000) is "25.0 %".
    text << std::fixed << std::setprecision(1) << (whole == 0 ? 100.0 : 100.0 * part / whole) << " %";
    return text.str();
}

std::string Decimal(double value, int digits)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

// The bytes the delta lines of a statement may take: what the longest values of the other keys leave.
constexpr std::size_t kDeltaLinesBudget = Signing::kMaxStatementBytes - 1536;

// Makes the deltas from the installers of `sources` to the installer `installerName` in the release's
// temporary folder and returns those worth listing, in the order of their lines: per source the kind a
// user waits least for at `linkBytesPerSecond`, and the other kind beside it where it serves some
// links better.
std::vector<Signing::ReleaseDelta> MakeDeltas(const std::vector<Release>& sources, int releaseFd,
                                              const std::string& releasePath, const std::string& installerName,
                                              double linkBytesPerSecond,
                                              const std::function<void(const std::string&)>& say)
{
    std::vector<Signing::ReleaseDelta> deltas;
    const std::string target = releasePath + "/" + installerName;
    const std::uint64_t installerSize = FileUtils::FileSize(target);
    const std::string speed = Decimal(linkBytesPerSecond / 1e6, 1) + " MB/s";
    bool first = true;
    for (const Release& source : sources) {
        Signing::ReleaseDelta delta;
        delta.mFromVersion = source.version;
        delta.mFile = DeltaFileName(installerName, source.version);
        Signing::ReleaseDelta alternative = delta;
        alternative.mFile = DeltaFileName(installerName, source.version, true);
        alternative.mAlternative = true;
        // The largest rebuild time is set so that the probe below measures the longest text a real
        // rebuild figure could take.
        alternative.mRebuildMilliseconds = delta.mRebuildMilliseconds = UINT32_MAX;  // the longest line
        const std::string skip = "skipped the delta from " + source.version + ": ";
        std::string error;
        // First tries both lines of this source. When they do not fit, it tries the source's own
        // delta alone without a rebuild time, and it skips the source only when even that does not
        // fit.
        const bool alternativeFits = CanList({delta, alternative}, installerSize, error);
        Signing::ReleaseDelta alone = delta;
        alone.mRebuildMilliseconds.reset();
        if (!alternativeFits && !CanList({alone}, installerSize, error)) {
            say(skip + "a statement cannot list it: " + error);
            continue;
        }
        Delta::MakeOptions makeOptions;
        makeOptions.linkBytesPerSecond = linkBytesPerSecond;
        std::vector<Delta::MadeKind> made;
        // The source installer's SHA-256 becomes the delta's from-hash. MakeDeltaKinds writes its
        // candidate kinds to FILE.bytes and FILE.zip in the temporary folder and says in `made`
        // what it built.
        if (!Digests::Sha256OfFile(source.installer.string(), delta.mFromSha256, error) ||
            !Delta::MakeDeltaKinds(source.installer.string(), target, releasePath + "/" + delta.mFile + ".bytes",
                                   releasePath + "/" + delta.mFile + ".zip", makeOptions, made, error)) {
            say(skip + error);
            continue;
        }
        // Kill step 5 is offered once, after the first source whose kinds were made.
        if (first)
            KillPoint(5);
        first = false;
        std::string kinds;
        for (const Delta::MadeKind& kind : made) {
            kinds += std::string(kinds.empty() ? "" : "; ") + (kind.kind == Delta::Kind::kZip ? "zip" : "byte") +
                     " kind " + std::to_string(kind.size) + " bytes, rebuilt in " + Decimal(kind.rebuildSeconds, 2) +
                     " s";
        }
        // ChooseKinds answers with indexes into `made`, where -1 means none. When the two lines
        // would not fit in a statement, the alternative is dropped.
        Delta::KindChoice choice = Delta::ChooseKinds(made, installerSize, linkBytesPerSecond);
        if (!alternativeFits)
            choice.alternative = -1;
        const auto removeAll = [&] {
            for (const Delta::MadeKind& kind : made)
                ::unlink(kind.path.c_str());
        };
        if (choice.primary < 0) {
            say("left out the delta from " + source.version + ": at " + speed + " the whole installer is as quick (" +
                kinds + ")");
            removeAll();
            continue;
        }
        const Delta::MadeKind& primary = made[choice.primary];
        // The sizes are compared multiplied, not divided, so no rounding happens. A delta exactly
        // at kMaxDeltaPercent of the installer is left out.
        if (primary.size * 100 >= installerSize * kMaxDeltaPercent) {
            say("left out the delta from " + source.version + ": " + std::to_string(primary.size) + " bytes, " +
                Percent(primary.size, installerSize) + " of the installer, is not below " +
                std::to_string(kMaxDeltaPercent) + " %");
            removeAll();
            continue;
        }
        // The listed kinds take the names of their lines.
        std::vector<Signing::ReleaseDelta> listed;
        bool failed = false;
        // The primary comes first, so listed[0] is always the primary and listed[1], when it
        // exists, is the alternative.
        for (const int index : {choice.primary, choice.alternative}) {
            if (index < 0)
                continue;
            const Delta::MadeKind& kind = made[index];
            Signing::ReleaseDelta line = index == choice.primary ? delta : alternative;
            line.mFromSha256 = delta.mFromSha256;
            line.mSize = kind.size;
            line.mRebuildMilliseconds.reset();
            // A rebuild time is listed only when an alternative is kept beside the line. It is
            // rounded up to milliseconds, so 1.2341 s becomes 1235 ms.
            if (choice.alternative >= 0)
                line.mRebuildMilliseconds = static_cast<std::uint64_t>(std::ceil(kind.rebuildSeconds * 1000));
            const std::string path = releasePath + "/" + line.mFile;
            // Each kept kind is renamed to the file name of its line. made[index].path follows the
            // new name, so the cleanup below can still find it.
            if (::rename(kind.path.c_str(), path.c_str()) != 0) {
                error = std::strerror(errno);
                failed = true;
                break;
            }
            made[index].path = path;
            if (!Digests::Sha256OfFile(path, line.mSha256, error) ||
                ::fchmodat(releaseFd, line.mFile.c_str(), 0644, 0) != 0) {
                // When the hashing left no reason, the failure is the fchmodat, and errno
                // describes it.
                error = error.empty() ? std::string(std::strerror(errno)) : error;
                failed = true;
                break;
            }
            listed.push_back(std::move(line));
        }
        // After a failure every made file goes, the renamed ones included. Otherwise only the
        // kinds that were not chosen are removed.
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (failed || (static_cast<int>(i) != choice.primary && static_cast<int>(i) != choice.alternative))
                ::unlink(made[i].path.c_str());
        }
        if (failed) {
            say(skip + error);
            continue;
        }
        say("made the delta " + listed[0].mFile + " from " + source.version + ": " + std::to_string(listed[0].mSize) +
            " bytes, " + Percent(listed[0].mSize, installerSize) + " of the installer, the least wait at " + speed +
            " (" + kinds + ")");
        if (listed.size() > 1)
            say("kept the delta " + listed[1].mFile + " beside it for the links it serves better");
        for (Signing::ReleaseDelta& line : listed)
            deltas.push_back(std::move(line));
    }
    // Versions are numbers and dots: a version's alternative ("~" after it) sorts right after its own.
    const auto word = [](const Signing::ReleaseDelta& d) { return d.mFromVersion + (d.mAlternative ? "~" : ""); };
    std::sort(deltas.begin(), deltas.end(),
              [&](const Signing::ReleaseDelta& a, const Signing::ReleaseDelta& b) { return word(a) < word(b); });
    // Alternatives give way, the oldest first, where the lines would not fit in a statement.
    const auto linesBytes = [&] {
        std::size_t bytes = 0;
        for (const Signing::ReleaseDelta& d : deltas)
            bytes += 6 + d.mFromVersion.size() + 30 + 1 + 64 + 1 + 20 + 1 + 64 + 1 + d.mFile.size() + 1;
        return bytes;
    };
    // i steps only over own deltas. Erasing an alternative leaves i on the next entry, and the
    // size is estimated again on each turn. Own deltas are never removed here, so when only they
    // remain, the loop ends over budget.
    for (std::size_t i = 0; i < deltas.size() && linesBytes() > kDeltaLinesBudget;) {
        if (!deltas[i].mAlternative) {
            ++i;
            continue;
        }
        say("left out the delta " + deltas[i].mFile + ": the statement has no room for it");
        ::unlinkat(releaseFd, deltas[i].mFile.c_str(), 0);
        for (Signing::ReleaseDelta& own : deltas) {
            if (!own.mAlternative && own.mFromVersion == deltas[i].mFromVersion)
                own.mRebuildMilliseconds.reset();
        }
        deltas.erase(deltas.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return deltas;
}

}  // namespace

PublishStatus Publish(const PublishOptions& options, const std::function<void(const std::string&)>& report,
                      std::string& error)
{
    // `report` may be empty, and every message goes through this wrapper.
    const auto say = [&report](const std::string& line) {
        if (report)
            report(line);
    };
    const std::string installerName = fs::path(options.installer).filename().string();
    // The names are checked before the root is opened, so bad input is reported without touching
    // the layout.
    if (!CheckNames(options, installerName, error))
        return PublishStatus::kBadInput;

    std::unique_ptr<ReleaseFolder> folder;
    try {
        folder = std::make_unique<ReleaseFolder>(options.root, say);
    } catch (const ReleaseFolderError& e) {
        error = e.what();
        return PublishStatus::kBadRoot;
    }
    // Checked after the root is opened, so a bad root is reported first.
    if (options.deltas > kMaxDeltas) {
        error = "at most " + std::to_string(kMaxDeltas) + " deltas can be made, not " + std::to_string(options.deltas);
        return PublishStatus::kBadInput;
    }
    // The key must parse. Unless `force` is set, its public key must also be listed in the folder
    // at the current time, or nothing is built.
    if (!options.key.empty()) {
        Signing::PublicKey publicKey{};
        if (!Signing::PublicKeyOf(options.key, publicKey, error) ||
            (!options.force && !KeyListedInFolder(*folder, publicKey, std::time(nullptr), error)))
            return PublishStatus::kCannotSign;
    }
    std::string notes;
    // The notes are read whole before any folder is made, so a missing or oversized file fails
    // with nothing written.
    if (!options.notes.empty() && !ReadSmallFile(options.notes, kMaxNotesBytes, notes, error))
        return PublishStatus::kFailed;
    {
        // The installer is opened only to prove it is a readable regular file. The descriptor
        // closes at the end of this block, and CopyFileInto opens it again later.
        const UniqueFd probe(
            FileUtils::OpenRegularFileAt(AT_FDCWD, options.installer, FileUtils::FinalLink::kFollow, error));
        if (probe.Get() < 0) {
            error = "cannot read the installer " + options.installer + ": " + error;
            return PublishStatus::kFailed;
        }
    }

    const fs::path productPath = folder->Root() / options.type / options.sku;
    const UniqueFd rootFd(::open(folder->Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.Get() < 0) {
        error = "cannot open " + folder->Root().string() + ": " + std::strerror(errno);
        return PublishStatus::kBadRoot;
    }
    // MakeFolderAt gives descriptors for the type and SKU folders, making them with 0755 when
    // needed. Every later step works relative to these descriptors.
    const UniqueFd typeFd(MakeFolderAt(rootFd.Get(), options.type, 0755, error));
    if (typeFd.Get() < 0)
        return PublishStatus::kFailed;
    const UniqueFd productFd(MakeFolderAt(typeFd.Get(), options.sku, 0755, error));
    if (productFd.Get() < 0)
        return PublishStatus::kFailed;
    // The exclusive lock blocks until any other publish of this product holding it ends. It is
    // held until productFd closes when Publish returns, so the whole publish runs under it.
    if (::flock(productFd.Get(), LOCK_EX) != 0) {
        error = "cannot lock " + productPath.string() + ": " + std::strerror(errno);
        return PublishStatus::kFailed;
    }

    // What an interrupted publish left; the versions published so far.
    const std::uint64_t wanted = Signing::VersionRank(options.version);
    std::string latest;
    std::uint64_t latestNumber = 0;
    bool exists = false;
    // Under the lock no other publish of this product can be building, so any entry with the
    // temporary prefix is left over and removed. Failures to remove it are ignored.
    for (const std::string& name : Entries(productFd.Get())) {
        if (name.rfind(kPublishTemporaryPrefix, 0) == 0) {
            boost::system::error_code ignored;
            fs::remove_all(productPath / name, ignored);
            say("removed " + (productPath / name).string() + ", left by an interrupted publish");
            continue;
        }
        // Entries whose names are not versions (rank 0) and entries that are not real folders are
        // skipped.
        const std::uint64_t number = Signing::StatedVersionRank(name);
        if (number == 0 || !IsFolderAt(productFd.Get(), name))
            continue;
        // A folder whose name has the same rank but a different spelling blocks the version,
        // because both would rank as one release.
        if (number == wanted && name != options.version) {
            error = options.type + "/" + options.sku + " has the version " + options.version + " already, as " + name;
            return PublishStatus::kExists;
        }
        if (name == options.version) {
            exists = true;
        } else if (number > latestNumber) {
            latestNumber = number;
            latest = name;
        }
    }
    if (exists && !options.replace) {
        error =
            options.type + "/" + options.sku + " " + options.version + " is published already; --replace replaces it";
        return PublishStatus::kExists;
    }
    // `latest` counts only the other versions, because the version's own folder sets `exists`
    // instead. Replacing 2.0 while 3.0 exists therefore still needs allowOlder.
    if (latestNumber >= wanted && !options.allowOlder) {
        error = options.type + "/" + options.sku + " " + options.version + " is not newer than the latest, " + latest +
                "; --allow-older publishes it all the same";
        return PublishStatus::kNotNewer;
    }
    Product product;
    if (!ReadProduct(options, productFd.Get(), productPath, product, error))
        return PublishStatus::kBadInput;

    // The release, built in a temporary folder beside its final place.
    std::string temporaryPath = (productPath / (std::string(kPublishTemporaryPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in temporaryPath's own buffer, so temporaryPath then holds the
    // real name.
    if (::mkdtemp(temporaryPath.data()) == nullptr) {
        error = "cannot create a folder in " + productPath.string() + ": " + std::strerror(errno);
        return PublishStatus::kFailed;
    }
    const std::string temporaryName = fs::path(temporaryPath).filename().string();
    // Every failure from here on goes through `fail`, which removes the temporary folder with
    // whatever it holds. Earlier returns have nothing to remove.
    const auto fail = [&](PublishStatus status) {
        boost::system::error_code ignored;
        fs::remove_all(temporaryPath, ignored);
        return status;
    };
    const UniqueFd releaseFd(::open(temporaryPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // mkdtemp makes the folder with mode 0700. The fchmod to 0755 lets the released folder be read
    // by others.
    if (releaseFd.Get() < 0 || ::fchmod(releaseFd.Get(), 0755) != 0) {
        error = "cannot open " + temporaryPath + ": " + std::strerror(errno);
        return fail(PublishStatus::kFailed);
    }
    if (!CopyFileInto(options.installer, releaseFd.Get(), installerName, 0644, false, error))
        return fail(PublishStatus::kFailed);
    KillPoint(1);

    ptree release;
    release.put("installer", installerName);
    if (!options.platform.empty())
        release.put("platform", options.platform);
    if (!options.channel.empty())
        release.put("channel", options.channel);
    if (!options.minOs.empty())
        release.put("platform_min_version", options.minOs);
    if (!options.maxOs.empty())
        release.put("platform_max_version", options.maxOs);
    // The release metadata is always written, and the notes only when a notes file was given. Both
    // are written atomically into the temporary folder.
    if (!FileUtils::WriteFileAtomicallyAt(releaseFd.Get(), kReleaseFile, JsonText(release), 0644, error) ||
        (!options.notes.empty() &&
         !FileUtils::WriteFileAtomicallyAt(releaseFd.Get(), kReleaseNotesFile, notes, 0644, error))) {
        error = "cannot write the release's metadata: " + error;
        return fail(PublishStatus::kFailed);
    }
    KillPoint(2);

    // Deltas only make sense when a signed statement lists them.
    std::vector<Signing::ReleaseDelta> deltas;
    // Deltas are made only with a key and a count above 0, because only a signed statement lists
    // them.
    if (!options.key.empty() && options.deltas > 0)
        deltas = MakeDeltas(DeltaSources(*folder, options), releaseFd.Get(), temporaryPath, installerName,
                            options.linkMegabytesPerSecond * 1e6, say);

    if (!options.key.empty()) {
        Release signing;
        signing.type = options.type;
        signing.folder = options.sku;
        signing.sku = product.sku;
        signing.productId = product.productId;
        signing.version = options.version;
        signing.installerName = installerName;
        signing.installer = fs::path(temporaryPath) / installerName;
        signing.platform = options.platform;
        signing.channel = options.channel;
        SignOptions signOptions;
        // Above every counter of the product's statements, so that no updater takes the new statement
        // for an older one.
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        signOptions.now = now;
        // The counter is at least the current time in seconds and above every counter the product
        // has. For example, with now at 1000 and the highest counter at 1200, it is 1201.
        signOptions.counter =
            std::max(static_cast<std::uint64_t>(now), HighestCounter(*folder, options.type, options.sku) + 1);
        signOptions.force = options.force;
        signOptions.expiryDays = options.expiryDays;
        signOptions.rolloutDays = options.rolloutDays;
        signOptions.critical = options.critical;
        signOptions.deltas = deltas;
        Signing::ReleaseStatement statement;
        if (!SignRelease(signing, options.key, signOptions, statement, error, say)) {
            error = "cannot sign: " + error;
            return fail(PublishStatus::kCannotSign);
        }
        // The signature and statement files get mode 0644. A failure here is ignored and does not
        // stop the publish.
        for (const std::string& name : {installerName + Signing::kSignatureSuffix, installerName + ".statement",
                                        installerName + ".statement" + Signing::kSignatureSuffix})
            ::fchmodat(releaseFd.Get(), name.c_str(), 0644, 0);
        say("signed " + installerName + " and its statement (" + product.sku + " " + options.version + ", " +
            statement.mPlatform +
            (options.expiryDays ? ", expires in " + std::to_string(options.expiryDays) + " days" : "") +
            (options.channel.empty() ? "" : ", channel " + options.channel) +
            (options.rolloutDays ? ", rolled out over " + std::to_string(options.rolloutDays) + " days" : "") +
            (options.critical ? ", critical" : "") + DeltaCount(statement) + ")");
    }
    KillPoint(3);

    // product.json is written into the product folder before the rename. If the rename below
    // fails, the file stays in place.
    if (product.write) {
        if (!FileUtils::WriteFileAtomicallyAt(productFd.Get(), kProductFile, *product.write, 0644, error)) {
            error = "cannot write " + (productPath / kProductFile).string() + ": " + error;
            return fail(PublishStatus::kFailed);
        }
        say("wrote " + (productPath / kProductFile).string());
    }
    // Flushes the release folder's entries to disk before the rename makes the folder visible
    // under its version.
    if (::fsync(releaseFd.Get()) != 0) {
        error = "cannot flush " + temporaryPath + ": " + std::strerror(errno);
        return fail(PublishStatus::kFailed);
    }
    // RENAME_EXCHANGE swaps the new folder with the existing version, so the old release ends up
    // under the temporary name. RENAME_NOREPLACE fails with EEXIST when the version's folder
    // appeared in the meantime, and that is reported as kExists.
    const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(productFd.Get(), temporaryName.c_str(), productFd.Get(), options.version.c_str(), flags) != 0) {
        error = "cannot move the release into place as " + (productPath / options.version).string() + ": " +
                std::strerror(errno);
        return fail(errno == EEXIST ? PublishStatus::kExists : PublishStatus::kFailed);
    }
    KillPoint(4);
    // After an exchange, temporaryPath holds the old release, which is removed here.
    if (exists) {
        boost::system::error_code ignored;
        fs::remove_all(temporaryPath, ignored);
    }
    ::fsync(productFd.Get());

    // The report gives the installer's final path, its size and its MD5 as read back from the
    // published folder.
    const std::string path = (productPath / options.version / installerName).string();
    say(std::string(exists ? "replaced " : "published ") + options.type + "/" + options.sku + " " + options.version +
        ": " + path + " (" + std::to_string(FileUtils::FileSize(path)) + " bytes, MD5 " + PublishedMd5(path) + ")" +
        (options.platform.empty() ? "" : " for " + options.platform));
    return PublishStatus::kPublished;
}

}  // namespace Vandrel::ResourceServer
