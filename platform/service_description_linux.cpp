/*
 * Reads and writes the key=value text of a ServiceDescription. Parse hands each line to Assign,
 * which checks the value for its key and stores it in a fresh description; only when every line
 * passes and socket and plist are present is the caller's description replaced. Format writes the
 * fields back under the same keys, leaving out values Parse would refuse or that equal their
 * default.
 */
#include "service_description_linux.h"

#include "KeyValueLines.h"
#include "TextCodes.h"
#include "stlutils.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace Vandrel::Platform {

namespace {

// The bound 0xFFFFFFFE refuses the all-ones value, which as a uid_t is (uid_t)-1.
bool ParseUid(const std::string& text, uid_t& uid)
{
    std::uint64_t value = 0;
    if (!TextCodes::ParseDecimal(text, 0xFFFFFFFEu, value))
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// Stores `value` under `key`; false for an unknown key or a bad value.
bool Assign(ServiceDescription& description, const std::string& key, const std::string& value)
{
    // Repeatable keys append, so a uid given twice is stored twice; single-valued keys such as
    // script-owner keep their last line.
    if (key == "allow-uid") {
        uid_t uid = 0;
        if (!ParseUid(value, uid))
            return false;
        description.allowedUids.push_back(uid);
        return true;
    }
    if (key == "script-owner")
        return ParseUid(value, description.scriptOwner);
    if (key == "idle-timeout-ms") {
        std::uint64_t milliseconds = 0;
        // Accepted range is 1 to 3600000 ms, at most one hour; 0 is refused.
        if (!TextCodes::ParseDecimal(value, 3600000, milliseconds) || milliseconds == 0)
            return false;
        description.idleTimeoutMs = static_cast<unsigned>(milliseconds);
        return true;
    }
    // Accepted range is 1 byte up to kLargestMaxFileBytes (1 TiB).
    if (key == "max-file-size")
        return TextCodes::ParseDecimal(value, ServiceDescription::kLargestMaxFileBytes, description.maxFileBytes) &&
               description.maxFileBytes > 0;
    if (key == "script-folder") {
        if (value.empty() || value.front() != '/')
            return false;
        description.scriptFolders.push_back(value);
        return true;
    }
    if (key == "signing-key" || key == "root-key") {
        // Exactly 64 hex digits in either case; the key is stored as written, not lowercased.
        const bool hex = value.size() == 64 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (hex)
            (key == "root-key" ? description.rootKeys : description.signingKeys).push_back(value);
        return hex;
    }
    // Each remaining key holds one absolute path and the last line for it wins; an unknown key
    // leaves `target` null and fails.
    std::string* target = key == "socket"         ? &description.socketPath
                          : key == "plist"        ? &description.plistPath
                          : key == "installer"    ? &description.installerPath
                          : key == "shell"        ? &description.shellPath
                          : key == "pid-file"     ? &description.pidFile
                          : key == "state-folder" ? &description.stateFolder
                                                  : nullptr;
    if (target == nullptr || value.empty() || value.front() != '/')
        return false;
    *target = value;
    return true;
}

}  // namespace

std::string ServiceDescription::Format() const
{
    std::ostringstream out;
    out << "socket=" << socketPath << "\n"
        << "plist=" << plistPath << "\n";
    for (const uid_t uid : allowedUids)
        out << "allow-uid=" << uid << "\n";
    out << "installer=" << installerPath << "\n"
        << "shell=" << shellPath << "\n";
    // An empty pid file is left out because Parse refuses an empty path; a script owner of 0 is
    // the default and is left out too.
    if (!pidFile.empty())
        out << "pid-file=" << pidFile << "\n";
    for (const std::string& key : signingKeys)
        out << "signing-key=" << key << "\n";
    for (const std::string& key : rootKeys)
        out << "root-key=" << key << "\n";
    out << "state-folder=" << stateFolder << "\n";
    if (scriptOwner != 0)
        out << "script-owner=" << scriptOwner << "\n";
    for (const std::string& folder : scriptFolders)
        out << "script-folder=" << folder << "\n";
    out << "max-file-size=" << maxFileBytes << "\n";
    out << "idle-timeout-ms=" << idleTimeoutMs << "\n";
    return out.str();
}

bool ServiceDescription::Parse(const std::string& text, ServiceDescription& description, std::string& error)
{
    // Root's own file: any line that is not a known setting with a good value refuses the whole file.
    ServiceDescription result;
    // Assign fills the local `result`, so `description` is untouched when any line or the final
    // check fails.
    const auto assign = [&result](const std::string& key, const std::string& value) {
        return Assign(result, key, value);
    };
    if (!KeyValueLines::Parse(text, KeyValueLines::BadLines::kReject, KeyValueLines::CarriageReturns::kDrop, assign,
                              error))
        return false;
    // These two have no default, unlike installer, shell and state folder.
    if (result.socketPath.empty() || result.plistPath.empty()) {
        error = "the socket and the plist must be given";
        return false;
    }
    description = std::move(result);
    return true;
}

}  // namespace Vandrel::Platform
