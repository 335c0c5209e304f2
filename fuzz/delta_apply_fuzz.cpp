// Applies arbitrary bytes as a delta to a small zip archive (the reference, DeltaReference.h), with the output's
// size bounded as a signed statement bounds it. Aborts when
//  - a delta that fails leaves its output file (or the rebuild's scratch files) behind;
//  - a delta that succeeds rebuilds a file larger than the bound.
// ASan's allocation limit (scripts/fuzz) keeps the rebuild from reserving far more than the bound.

#include "Delta.h"
#include "DeltaReference.h"
#include "FuzzFile.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <string>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr std::uint64_t kSignedSize = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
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
