// Applies arbitrary bytes as a delta to a small zip archive (the reference, DeltaReference.h), with the output's
// size bounded as a signed statement bounds it. Aborts when
//  - a delta that fails leaves its output file (or the rebuild's scratch files) behind;
//  - a delta that succeeds rebuilds a file larger than the bound;
//  - the rebuild makes any file larger than what a recipe may add to the bound (a zip recipe inflates at
//    most 16 times its archive): the process's file size limit makes that a crash (SIGXFSZ).
// ASan's allocation limit (scripts/fuzz) keeps its memory near the bound too.

#include "Delta.h"
#include "DeltaReference.h"
#include "FuzzFile.h"

#include <boost/filesystem/operations.hpp>

#include <sys/resource.h>

#include <cstdlib>
#include <string>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr std::uint64_t kSignedSize = 1 << 20;
// The output, or the scratch file of a zip recipe's inflated entries: at most 16 times the signed size
// and the alignment of the expanded file beside it.
constexpr rlim_t kLargestFile = 18 * kSignedSize;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    static const bool limited = [] {
        const struct rlimit limit = {kLargestFile, kLargestFile};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }();
    Check(limited);
    static const std::string reference = Vandrel::Fuzz::WriteInput("reference.zip", Vandrel::Fuzz::kDeltaReference,
                                                                   sizeof Vandrel::Fuzz::kDeltaReference);
    const std::string delta = Vandrel::Fuzz::WriteInput("input.delta", data, size);
    const std::string output = Vandrel::Fuzz::WorkFolder() + "/out/rebuilt";
    boost::filesystem::create_directories(Vandrel::Fuzz::WorkFolder() + "/out");
    Vandrel::Delta::ApplyOptions options;
    options.maxOutputSize = kSignedSize;
    std::string error;
    const bool applied = Vandrel::Delta::ApplyDelta(reference, delta, output, options, error);
    boost::system::error_code ec;
    if (applied) {
        Check(boost::filesystem::file_size(output, ec) <= kSignedSize);
        boost::filesystem::remove(output, ec);
    } else {
        Check(!error.empty());
    }
    Check(boost::filesystem::is_empty(Vandrel::Fuzz::WorkFolder() + "/out", ec));
    return 0;
}
