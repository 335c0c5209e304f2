#pragma once
// SystemVersion: the running operating system's version as three numbers (major, minor, bug fix),
// the way the update engine compares it with the bounds a release supports.
//
// On macOS the numbers come from the system's version query; on Linux from the kernel release
// (uname), so "6.1.0-18-amd64" reads as 6.1.0. A number that cannot be read is 0. Tests (and a
// demo) can replace the answer by setting SystemVersionSetting(). Callable from any thread.

#include "ProcessSetting.h"

#include <string>

namespace Vandrel::Platform {

struct SystemVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned bugFix = 0;
};

// The version the engine sees: what was set, else (the default, asked on each read) the running
// system's own. Reset() brings the system's answer back.
ProcessSetting<SystemVersion>& SystemVersionSetting();

// Reads a release text: the leading decimal digits of its first three dot-separated pieces, each
// 0 when the piece is missing or does not start with a digit ("5.15" gives 5.15.0).
SystemVersion ParseSystemVersion(const std::string& release);

}  // namespace Vandrel::Platform
