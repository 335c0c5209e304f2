/*
 * Reads the running kernel's release string through uname and splits it into major, minor and
 * bug-fix numbers, which SystemVersionSetting offers as the process-wide default.
 * ParseSystemVersion can also be called on any release text; each dot-separated piece contributes
 * only its leading digits.
 */
#include "SystemVersion.h"

#include "TextCodes.h"
#include "stlutils.h"

#include <sys/utsname.h>

#include <cctype>
#include <limits>

namespace Vandrel::Platform {

namespace {

// The leading digits of `piece` as a number; 0 when there are none or the value does not fit.
unsigned LeadingNumber(const std::string& piece)
{
    std::uint64_t value = 0;
    // When the piece is all digits, find_first_not_of gives npos and substr keeps the whole piece;
    // "15rc" keeps "15".
    const std::string digits = piece.substr(0, piece.find_first_not_of("0123456789"));
    // Any value ParseDecimal refuses, such as one above the unsigned maximum, yields 0.
    return TextCodes::ParseDecimal(digits, std::numeric_limits<unsigned>::max(), value) ? static_cast<unsigned>(value)
                                                                                        : 0;
}

// The running system's version.
SystemVersion RunningSystemVersion()
{
    utsname name{};
    // If uname fails, the version is the default-constructed one.
    if (uname(&name) != 0)
        return {};
    return ParseSystemVersion(name.release);
}

}  // namespace

SystemVersion ParseSystemVersion(const std::string& release)
{
    SystemVersion version;
    // Trace "5.15.0-91-generic": major 5, minor 15, bugFix takes "0-91-generic" and reads 0. "6.1"
    // stops after minor, and bugFix keeps its default.
    unsigned* const targets[3] = {&version.major, &version.minor, &version.bugFix};
    std::size_t start = 0;
    for (unsigned* target : targets) {
        const std::size_t dot = release.find('.', start);
        *target = LeadingNumber(release.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return version;
}

ProcessSetting<SystemVersion>& SystemVersionSetting()
{
    static ProcessSetting<SystemVersion> setting(kComputedDefault, &RunningSystemVersion);
    return setting;
}

}  // namespace Vandrel::Platform
