#pragma once
// Helpers shared by the scanner and version-finder tests: log capture with the scanner's category
// opened down to debug, and application bundles written into a temporary folder.

#include "LogCapture.h"
#include "TempDir.h"
#include "logger/CLog.h"

#include <string>

namespace Vandrel::UpdateManager::ScannerTest {

// Captures every "update_manager" line, debug included, for its lifetime.
class ScannerLog : public TestSupport::LogCapture {
public:
    ScannerLog() { CSingleton<CLog>::getInstance().setThreshold("update_manager", debug); }
    ~ScannerLog() override { CSingleton<CLog>::getInstance().setThreshold("update_manager", warning); }
};

// An Info.plist whose top-level dictionary holds `entries` ("<key>..</key><string>..</string>").
inline std::string InfoPlist(const std::string& entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
           "</dict>\n</plist>\n";
}

inline std::string BundleVersionPlist(const std::string& version)
{
    return InfoPlist("\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n");
}

// Writes `bundle`/Contents/Info.plist under `dir` and returns the bundle's path.
inline std::string WriteBundle(const TestSupport::TempDir& dir, const std::string& bundle, const std::string& plist)
{
    dir.WriteFile(bundle + "/Contents/Info.plist", plist);
    return (dir.Path() / bundle).string();
}

}  // namespace Vandrel::UpdateManager::ScannerTest
