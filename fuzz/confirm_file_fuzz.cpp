// Reads arbitrary bytes as the confirm file beside a five-byte download, through
// GetInstallerExtension and ComputeStatus (from "update needed" and from "download interrupted").
// Aborts when
//  - the extension read back holds a path separator or a NUL (it would change the path it is used in);
//  - the status is other than "installer available" or the partial-download status the start
//    status leads to;
//  - "installer available" comes with a resume offset or without its confirm file, or any other
//    status keeps the confirm file or resumes anywhere but at the end of the file.

#include "FuzzFile.h"
#include "resources/Installer.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <string>

namespace {

namespace fs = boost::filesystem;
using namespace Vandrel::UpdateManager;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    static const std::string file = [] {
        const std::uint8_t content[] = {'1', '2', '3', '4', '5'};
        return Vandrel::Fuzz::WriteInput("Setup.dmg", content, sizeof content);
    }();
    const ProductKey key("A1", ProductType::kSoft);
    for (const UpdateStatus start : {kUpdateNeeded, kDownloadInterrupted}) {
        const std::string confirm = Vandrel::Fuzz::WriteInput("Setup.dmg.confirm", data, size);

        const std::string extension = Installer::GetInstallerExtension(file);
        Check(extension.find('/') == std::string::npos && extension.find('\0') == std::string::npos);

        const Installer installer(key, "", file, "", start, "1.0", "2.0");
        const bool confirmKept = fs::exists(confirm);
        if (installer.GetStatus() == kInstallerAvailable) {
            Check(installer.GetStartingPosition() == 0 && confirmKept);
        } else {
            Check(installer.GetStatus() == (start == kDownloadInterrupted ? kDownloadInterrupted : kDownloadPaused));
            Check(installer.GetStartingPosition() == 5 && !confirmKept);
        }
    }
    return 0;
}
