/*
 * Downloads a server's keys document and its signature, each with a size limit, and accepts the
 * document only after it is checked against the root keys and against the highest version already
 * recorded for that server. GetBody does the bounded downloads. ReadHighestVersion and
 * WriteHighestVersion keep the per-server version file that KeysVersionPath names. Fetch runs the
 * steps in this order: both bodies, the version file, verification, then the version write. Its
 * outputs are filled only when every step succeeded.
 */
#include "resources/KeysDocumentClient.h"

#include "FileUtils.h"
#include "InstalledReleases.h"
#include "TextCodes.h"

#include <Poco/Exception.h>

#include <limits>
#include <sstream>

namespace Vandrel::UpdateManager {

namespace {

const char* const kKeysFolder = "keys";
// Owner read and write only.
constexpr unsigned kVersionFileMode = 0600;
// A version file holds at most 20 digits and a line end.
constexpr std::size_t kMaxVersionFileBytes = 64;

// The highest version recorded for the server: 0 when none is recorded. False when a file is there but
// does not hold a version (a damaged record must not let an older document in).
bool ReadHighestVersion(const std::string& path, std::uint64_t& version, std::string& error)
{
    // Version 0 is set first so that a missing file reads as nothing seen. The file must hold
    // exactly a decimal number and one line end: "17\n" gives 17, while "17", an empty file or an
    // unreadable one give false.
    version = 0;
    const std::string unreadable = "the highest keys-document version seen, in " + path +
                                   ", cannot be read (remove the file to accept the server's current document)";
    std::string text;
    std::string reason;
    const FileUtils::ReadResult read =
        FileUtils::ReadRegularFileAt(AT_FDCWD, path, kMaxVersionFileBytes, FileUtils::FinalLink::kFollow, text, reason);
    if (read == FileUtils::ReadResult::kMissing)
        return true;
    if (read != FileUtils::ReadResult::kRead || text.empty() || text.back() != '\n' ||
        !TextCodes::ParseDecimal(text.substr(0, text.size() - 1), std::numeric_limits<std::uint64_t>::max(), version)) {
        error = unreadable;
        return false;
    }
    return true;
}

bool WriteHighestVersion(const std::string& path, std::uint64_t version, std::string& error)
{
    return FileUtils::WriteStateFile(path, std::to_string(version) + "\n", kVersionFileMode, error);
}

}  // namespace

// With stateFolder "/s" the result is "/s/keys/" plus EscapedFileName(server) plus ".version"; no
// folder is created here.
std::string KeysVersionPath(const std::string& stateFolder, const std::string& server)
{
    return stateFolder + "/" + kKeysFolder + "/" + EscapedFileName(server) + ".version";
}

// Setup throws for a text that is no URL. A failed setup with status 0 is reported as no
// connection, otherwise with the server's status. The body is read in chunks and refused once the
// running total passes maxSize, so exactly maxSize bytes still pass; `body` is set only after a
// complete transfer.
bool KeysDocumentClient::GetBody(const std::string& url, const Headers& headers, std::size_t maxSize, std::string& body,
                                 std::string& error)
{
    try {
        Setup(url, headers);
    } catch (const Poco::Exception& e) {  // a server text that is no URL
        error = "bad address " + url + ": " + e.displayText();
        return false;
    }
    if (!HasSetupSucceeded()) {
        error = GetStatus() == 0 ? "cannot connect for " + url
                                 : url + " answered with status " + std::to_string(GetStatus());
        return false;
    }
    std::ostringstream out;
    std::size_t size = 0;
    while (HasBytesToRead()) {
        size += static_cast<std::size_t>(Read(out));
        if (size > maxSize) {
            Abandon(kResultError);
            error = url + " is larger than " + std::to_string(maxSize) + " bytes";
            return false;
        }
    }
    if (GetResult() != kResultComplete) {
        error = "the transfer of " + url + " did not complete";
        return false;
    }
    body = out.str();
    return true;
}

bool KeysDocumentClient::Fetch(const std::string& server, const Headers& headers, std::int64_t now,
                               Signing::KeysDocument& document, Signing::SignedBytes& signedDocument,
                               std::string& error)
{
    const std::string url = server + "/" + Signing::kKeysDocumentName;
    std::string bytes;
    std::string signature;
    // A signature is 64 bytes; a longer answer is read only far enough to be refused.
    if (!GetBody(url, headers, Signing::kMaxKeysDocumentBytes, bytes, error) ||
        !GetBody(url + Signing::kSignatureSuffix, headers, 64, signature, error))
        return false;
    const std::string versionPath = KeysVersionPath(StateFolderSetting().Get(), server);
    std::uint64_t highestSeen = 0;
    if (!ReadHighestVersion(versionPath, highestSeen, error))
        return false;
    Signing::KeysDocument read;
    if (!Signing::AcceptKeysDocument(Signing::RootKeysSetting().Get(), bytes, signature, now, highestSeen, read, error))
        return false;
    // Only a strictly newer version is written, so receiving the recorded version again leaves the
    // file as it is. A failed write fails the whole fetch, and no output is set.
    if (read.mVersion > highestSeen && !WriteHighestVersion(versionPath, read.mVersion, error))
        return false;
    document = std::move(read);
    signedDocument = Signing::SignedBytes{std::move(bytes), std::move(signature)};
    return true;
}

}  // namespace Vandrel::UpdateManager
