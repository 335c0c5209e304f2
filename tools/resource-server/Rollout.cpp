/*
 * Changes the rollout state that a release's signed statement records, and offers that change as
 * the `rollout` command. RunRolloutCommand parses the words into RolloutOptions and opens the
 * ReleaseFolder. ChangeRollout finds the release and reads its statement through ReadOwnStatement,
 * using the keys MakerKeys gathers: the signing key plus ListedKeys from the folder's keys
 * document. It then rewrites the rollout fields and writes the statement back, signed. Every
 * change made in this process passes through one static mutex.
 */
#include "Rollout.h"

#include "FileUtils.h"
#include "KeysDocument.h"
#include "VersionOrder.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <sstream>

namespace Vandrel::ResourceServer {

// Prints the whole percent, then the two hundredths digits with a zero pad: 1234 gives "12.34 %",
// 5 gives "0.05 %" and 10000 gives "100.00 %".
std::string SharePercent(std::uint32_t share)
{
    std::ostringstream text;
    text << share / 100 << '.' << (share % 100 < 10 ? "0" : "") << share % 100 << " %";
    return text.str();
}

bool ReadAtMost(const std::string& path, std::size_t limit, std::string& bytes)
{
    // The reason for a failed read is dropped, so callers learn only true or false. AT_FDCWD
    // resolves a relative path against the working directory, and a final symbolic link is
    // followed.
    std::string reason;
    return FileUtils::ReadRegularFileAt(AT_FDCWD, path, limit, FileUtils::FinalLink::kFollow, bytes, reason) ==
           FileUtils::ReadResult::kRead;
}

std::vector<Signing::PublicKey> MakerKeys(const ReleaseFolder& folder, const Signing::PublicKey& signing)
{
    // The signing key comes first; a key that the document also lists then appears twice.
    std::vector<Signing::PublicKey> keys{signing};
    for (const Signing::PublicKey& listed : ListedKeys(folder))
        keys.push_back(listed);
    return keys;
}

std::vector<Signing::PublicKey> ListedKeys(const ReleaseFolder& folder)
{
    std::vector<Signing::PublicKey> keys;
    std::string bytes;
    Signing::KeysDocument document;
    std::string ignored;
    // A missing, oversized or unparsable keys document yields no keys rather than an error, and
    // the parse message is discarded in `ignored`.
    if (ReadAtMost((folder.Root() / Signing::kKeysDocumentName).string(), Signing::kMaxKeysDocumentBytes, bytes) &&
        Signing::ParseKeysDocument(bytes, document, ignored)) {
        for (const Signing::ListedKey& listed : document.mKeys)
            keys.push_back(listed.mKey);
    }
    return keys;
}

bool ReadOwnStatement(const std::string& installerPath, const std::vector<Signing::PublicKey>& keys,
                      Signing::ReleaseStatement& statement, std::string& error)
{
    // The statement lies beside the installer under kStatementSuffix, and its signature under that
    // name plus kSignatureSuffix.
    const std::string path = installerPath + Signing::kStatementSuffix;
    std::string bytes;
    std::string signature;
    if (!Signing::ReadStatementPair(path, path + Signing::kSignatureSuffix, bytes, signature, error))
        return false;
    // Only a verification failure is prefixed with the statement's path; a read failure's error is
    // passed on as ReadStatementPair wrote it.
    if (!Signing::VerifyReleaseStatement(keys, bytes, signature, statement, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool ChangeRollout(const ReleaseFolder& folder, const std::string& privateKeyPath, const RolloutOptions& options,
                   std::string& report, std::string& error)
{
    // The public half is derived first, so a bad key file fails before the lock is taken or the
    // folder is listed.
    Signing::PublicKey publicKey{};
    if (!Signing::PublicKeyOf(privateKeyPath, publicKey, error))
        return false;
    // The automatic halt and the dashboard change statements from threads of their own: one at a time,
    // or the later of two would sign over what the earlier wrote.
    static std::mutex changing;
    const std::lock_guard<std::mutex> lock(changing);
    const std::vector<Release> releases = folder.AllReleases();
    // The first release of the same type and version is taken whose folder name, SKU or product id
    // equals the option; an empty product id is never compared, so it cannot match.
    const auto release = std::find_if(releases.begin(), releases.end(), [&](const Release& r) {
        return r.type == options.type && r.version == options.version &&
               (r.folder == options.product || r.sku == options.product ||
                (!r.productId.empty() && r.productId == options.product));
    });
    if (release == releases.end()) {
        error = "no release " + options.version + " of " + options.type + "/" + options.product;
        return false;
    }
    const std::string installer = release->installer.string();
    Signing::ReleaseStatement statement;
    // The old statement must verify with the signing key or a listed key; the copy changed below
    // keeps every field it does not touch.
    if (!ReadOwnStatement(installer, MakerKeys(folder, publicKey), statement, error))
        return false;
    if (!Signing::HasRollout(statement)) {
        error = "the release " + options.version + " of " + options.product + " has no rollout to " +
                (options.change == RolloutChange::kHalt ? "halt" : "complete");
        return false;
    }
    // A positive options.now is used as given; otherwise the wall clock gives the time in seconds
    // since 1970.
    const std::int64_t now = options.now > 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));
    if (options.change == RolloutChange::kHalt) {
        // A share that is already present means the rollout is frozen, so a second halt is refused
        // instead of replacing that share with a later one.
        if (statement.mRolloutShare) {
            error = "the rollout of " + options.product + " " + options.version + " is halted already, at " +
                    SharePercent(*statement.mRolloutShare);
            return false;
        }
        // Signing::RolloutShare gives the share the rollout has reached at `now`, and that share
        // becomes the fixed rollout_share.
        statement.mRolloutShare = Signing::RolloutShare(statement, now);
        report = "halted the rollout of " + options.product + " " + options.version + " at " +
                 SharePercent(*statement.mRolloutShare);
    } else {
        // Clearing the share, the start and the duration together leaves no staged rollout in the
        // statement.
        statement.mRolloutShare.reset();
        statement.mRolloutStart.reset();
        statement.mRolloutSeconds = 0;
        report = "completed the rollout of " + options.product + " " + options.version + ": every installation";
    }
    // Refusing at UINT64_MAX keeps the +1 below from wrapping to 0.
    if (statement.mCounter == UINT64_MAX) {
        error = "the statement's counter cannot grow";
        return false;
    }
    // A higher counter than the old statement's, so that an updater that saw it takes the new one too.
    statement.mCounter = std::max<std::uint64_t>(static_cast<std::uint64_t>(now), statement.mCounter + 1);
    statement.mPublished = now;
    // The new statement is written over the old one at the same path; on failure, the error names
    // the installer.
    if (!Signing::WriteSignedStatement(privateKeyPath, statement, installer + Signing::kStatementSuffix, error)) {
        error = installer + ": " + error;
        return false;
    }
    return true;
}

const char* const kRolloutUsage =
    "       resource-server rollout --root FOLDER --key PRIVATE.pem --product PRODUCT --version VERSION\n"
    "                               [--type TYPE] (--halt | --complete)\n";

int RunRolloutCommand(const std::vector<std::string>& words, std::ostream& out, std::ostream& err)
{
    std::string root;
    std::string key;
    RolloutOptions options;
    int changes = 0;
    std::string problem;
    // Parsing stops at the first problem. A word without '=' takes the next word as its value
    // whatever that word is, so "--root --halt" sets root to "--halt". An unknown option also
    // consumes the next word before it is reported.
    for (std::size_t i = 0; i < words.size() && problem.empty(); ++i) {
        std::string word = words[i];
        if (word == "--halt" || word == "--complete") {
            // Each flag counts, so a repeated --halt is rejected below just as --halt with
            // --complete is; the last flag seen sets the change.
            options.change = word == "--halt" ? RolloutChange::kHalt : RolloutChange::kComplete;
            ++changes;
            continue;
        }
        std::string value;
        const std::size_t equals = word.find('=');
        // Only a word that starts with "--" is split, at its first '=': "--type=soft" gives the
        // word "--type" and the value "soft".
        if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        }
        std::string* target = word == "--root"      ? &root
                              : word == "--key"     ? &key
                              : word == "--product" ? &options.product
                              : word == "--version" ? &options.version
                              : word == "--type"    ? &options.type
                                                    : nullptr;
        // An empty value, from "--root=" or from a last word with nothing after it, is refused
        // rather than stored.
        if (target == nullptr)
            problem = "unknown option " + word;
        else if (value.empty())
            problem = word + " needs a value";
        else
            *target = value;
    }
    if (problem.empty() && (root.empty() || key.empty() || options.product.empty() || options.version.empty()))
        problem = "rollout needs --root, --key, --product and --version";
    if (problem.empty() && changes != 1)
        problem = "rollout needs one of --halt and --complete";
    // The version is checked here, so a malformed version is a usage error (status 2) rather than
    // a release that is not found (status 5).
    if (problem.empty() && !Signing::IsStatedVersion(options.version))
        problem = "the version \"" + options.version + "\" is not a version (" + Signing::kVersionDomain + ")";
    if (!problem.empty()) {
        // kRolloutUsage + 6 skips six of the usage text's leading spaces, the width of "Usage:",
        // so both usage lines keep their alignment.
        err << "resource-server: " << problem << "\nUsage:" << kRolloutUsage + 6;
        return 2;
    }
    try {
        // Warnings the folder reports while it opens go to err, one line each. A folder that
        // cannot be served throws ReleaseFolderError, which maps to status 3; any other exception
        // leaves the function.
        const ReleaseFolder folder(root,
                                   [&err](const std::string& line) { err << "resource-server: " << line << "\n"; });
        std::string report;
        std::string error;
        if (!ChangeRollout(folder, key, options, report, error)) {
            err << "resource-server: cannot change the rollout: " << error << std::endl;
            return 5;
        }
        out << "resource-server: " << report << std::endl;
    } catch (const ReleaseFolderError& e) {
        err << "resource-server: cannot change the rollout: " << e.what() << std::endl;
        return 3;
    }
    return 0;
}

}  // namespace Vandrel::ResourceServer
