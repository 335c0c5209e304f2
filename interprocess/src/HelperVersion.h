#pragma once
// The version of the privileged helper as its property list states it. The helper answers
// "GETVERSION" with it, and the updater compares that answer with its own copy of the helper's
// property list, so both sides must read it through this one function.

#include <string>

namespace Vandrel::IPC {

// The helper's bundle version read from the property list at `plistPath`; empty when the file
// cannot be read or states no version. The version is normalised (1.02.003 reads as 1.2.3).
std::string ReadHelperBundleVersion(const std::string& plistPath);

}  // namespace Vandrel::IPC
