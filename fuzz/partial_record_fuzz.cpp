// Reads arbitrary bytes as the ".partial" record beside a download. Aborts when a record that reads
// does not read back the same after it is written again (what is read is what is meant).

#include "FuzzFile.h"
#include "resources/PartialDownload.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    using namespace Vandrel::UpdateManager;
    static const std::string file = Vandrel::Fuzz::WorkFolder() + "/Setup.dmg";
    Vandrel::Fuzz::WriteInput("Setup.dmg.partial", data, size);
    const auto record = ReadPartialRecord(file);
    if (!record)
        return 0;
    std::string error;
    if (!WritePartialRecord(file, *record, error))
        std::abort();
    const auto again = ReadPartialRecord(file);
    if (!again || again->permalink != record->permalink || again->size != record->size ||
        again->checksum != record->checksum || again->validator != record->validator)
        std::abort();
    return 0;
}
