/*
 * Reads, writes and removes the JSON record kept beside a partial download, always at the path
 * that PartialRecordPath derives from the download's own path.
 */
#include "resources/PartialDownload.h"

#include "FileUtils.h"
#include "JsonFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Vandrel::UpdateManager {

const char* const kPartialRecordExtension = ".partial";

// For example, "dl/app.dmg" gives "dl/app.dmg.partial".
fs::path PartialRecordPath(const fs::path& file)
{
    return file.string() + kPartialRecordExtension;
}

std::optional<PartialRecord> ReadPartialRecord(const fs::path& file)
{
    const fs::path path = PartialRecordPath(file);
    boost::system::error_code ec;
    // Checked without following a link: a link and a missing record both read as no record.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return std::nullopt;
    try {
        pt::ptree tree;
        ReadJsonFile(path.string(), tree);
        PartialRecord record;
        record.permalink = tree.get<std::string>("permalink");
        record.size = tree.get<std::int64_t>("size");
        record.checksum = tree.get<std::string>("checksum");
        // A record without "validator" still reads, with an empty validator.
        record.validator = tree.get<std::string>("validator", "");
        return record;
    } catch (const pt::ptree_error&) {  // not JSON, or a member missing or not a number
        return std::nullopt;
    }
}

bool WritePartialRecord(const fs::path& file, const PartialRecord& record, std::string& error)
{
    std::ostringstream json;
    // The size is written as a JSON string. The ptree JSON reader keeps numbers and strings alike
    // as text, so get<std::int64_t> in ReadPartialRecord parses it back either way.
    json << "{\n"
         << "    \"permalink\": " << JsonQuoted(record.permalink) << ",\n"
         << "    \"size\": " << JsonQuoted(std::to_string(record.size)) << ",\n"
         << "    \"checksum\": " << JsonQuoted(record.checksum) << ",\n"
         << "    \"validator\": " << JsonQuoted(record.validator) << "\n"
         << "}\n";
    return FileUtils::WriteFileAtomically(PartialRecordPath(file).string(), json.str(), 0644, error);
}

bool RemovePartialRecord(const fs::path& file, std::string& error)
{
    boost::system::error_code ec;
    // Any result but kFailed counts as success, including a record that was not there.
    if (FileUtils::RemoveRegularFile(PartialRecordPath(file), FileUtils::Links::kRemove, ec) !=
        FileUtils::Removal::kFailed)
        return true;
    error = ec.message();
    return false;
}

}  // namespace Vandrel::UpdateManager
