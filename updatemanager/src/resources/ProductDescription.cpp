/*
 * Fills a ProductDescription from one element of the resource server's answer, builds the request
 * URL that asks for such answers, copies release notes to a local HTML file, and checks the
 * running system against the release's platform range. AddResourceServerInfo reads every required
 * member before it writes a file or changes a member. It then hands the notes to WriteReleaseNotes
 * and empties the fields that only a later statement check fills. IsOsSupported uses the platform
 * members that AddResourceServerInfo stored.
 */
#include "resources/ProductDescription.h"

#include "ReleaseStatement.h"

#include "SystemVersion.h"
#include "TextCodes.h"
#include "logger/LogCategories.h"
#include "resources.h"
#include "stlutils.h"

#include <Poco/URI.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <cctype>
#include <fstream>
#include <limits>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {

const char* const kOperation = "AddResourceServerInfo";

// "size" as an unsigned 64-bit number: digits only; anything else (or an overflow) gives 0.
std::uint64_t ParseSize(const std::string& text)
{
    std::uint64_t value = 0;
    return TextCodes::ParseDecimal(text, std::numeric_limits<std::uint64_t>::max(), value) ? value : 0;
}

// A product type or SKU may become part of a file name only when it cannot leave the folder.
bool IsFileNamePart(const std::string& text)
{
    // The explicit length 3 keeps the NUL character in the set; without it the literal would end
    // after the backslash.
    return !text.empty() && text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A required member as text. A member that is an object or an array carries no text: it counts
// as missing (ptree_bad_path), not as an empty string.
std::string RequiredText(const boost::property_tree::ptree& element, const std::string& path)
{
    // get_child throws ptree_bad_path for a missing member, and a member with children is turned
    // into the same error.
    const boost::property_tree::ptree& member = element.get_child(path);
    if (!member.empty())
        throw boost::property_tree::ptree_bad_path("Not a text value", boost::property_tree::ptree::path_type(path));
    return member.data();
}

}  // namespace

std::string ProductDescription::CreateUrl(const std::string& server, const std::string& type,
                                          const std::vector<std::string>& ids, const std::string& platform,
                                          const std::string& selector)
{
    return server + "/api/resources/" + type + "/" + stlutils::join(";", ids.begin(), ids.end()) + "/" + platform +
           "/" + selector;
}

bool ProductDescription::AddResourceServerInfo(const boost::property_tree::ptree& element)
{
    try {
        const std::string sku = RequiredText(element, "product_sku");
        const std::string id = element.get<std::string>("product_id", "");
        // The element matches when either "product_sku" or "product_id" equals mKey.mSku. A wrong
        // product returns false before any other required member is read.
        if (sku != mKey.mSku && id != mKey.mSku)
            return false;
        // A name the product already has wins; the server's name is required only when there is
        // none.
        const std::string name = mName.empty() ? RequiredText(element, "name") : mName;
        const std::string permalink = RequiredText(element, "permalink");
        const std::string version = RequiredText(element, "version");
        std::string page = element.get<std::string>("links.product_page.href", "");
        // resources_site_link is required only when the product-page link is missing or empty.
        if (page.empty())
            page = RequiredText(element, "resources_site_link");

        const std::string notes = element.get<std::string>("release_notes_html", "");
        const std::string notesUrl =
            notes.empty() ? std::string() : WriteReleaseNotes(Resources::getInstance().GetResourcesFolder(), notes);

        mPlatformMinVersion = element.get<std::string>("platform_min_version", "");
        mPlatformMaxVersion = element.get<std::string>("platform_max_version", "");
        mPlatformDisplayVersion = element.get<std::string>("platform_display_version", "");
        // A missing or non-numeric size becomes 0, and so does one beyond 64 bits.
        mSize = ParseSize(element.get<std::string>("size", ""));
        mChecksum = element.get<std::string>("checksum", "");
        // Undecodable members read as none: a release without a statement is refused where one is needed.
        if (!Signing::FromBase64(element.get<std::string>("statement", ""), mStatement))
            mStatement.clear();
        if (!TextCodes::FromHex(element.get<std::string>("statement_signature", ""), mStatementSignature))
            mStatementSignature.clear();
        const auto previous = element.get_child_optional("previous");
        // An absent "previous", a text value or an empty object all leave mPrevious empty.
        if (previous && !previous->empty())
            mPrevious = *previous;
        else
            mPrevious.reset();
        // These come from a statement check of an earlier answer, so they stay empty until the new
        // statement is verified.
        mSignedSha256.clear();
        mSignedInstaller.clear();
        mStatementSha256.clear();
        mSignedDeltas.clear();
        mSignedChannel.clear();
        mName = name;
        mPermalink = permalink;
        mLatestVersion = version;
        mProductPage = page;
        mReleaseNotes = notesUrl;
        return true;
    } catch (const boost::property_tree::ptree_bad_path& e) {
        Log(LogCategory::kDescription, error, kOperation, "Parse error: ", e.what());
        return false;
    }
}

std::string ProductDescription::WriteReleaseNotes(const std::string& resourcesFolder, const std::string& notes) const
{
    // The "temp" subfolder of the resources folder, whether or not that folder ends with "/".
    std::string tempFolder = resourcesFolder;
    if (!tempFolder.empty() && tempFolder.back() != '/')
        tempFolder += '/';
    tempFolder += "temp";
    try {
        const std::size_t slash = tempFolder.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : tempFolder.substr(0, slash);
        // The parent is the text before the last slash: "/r" gives "/r/temp" with parent "/r". An
        // empty resources folder ("temp", no slash) or "/" ("/temp", empty parent) yields no copy.
        if (parent.empty() || !fs::exists(parent))
            return {};
        if (!fs::exists(tempFolder))
            fs::create_directory(tempFolder);
        if (!IsFileNamePart(mKey.mType) || !IsFileNamePart(mKey.mSku))
            return {};
        const std::string file = tempFolder + "/" + mKey.mType + "_" + mKey.mSku + ".html";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << notes;
        out.close();
        // A failed open or write shows only here, after close, and gives no URL.
        if (!out)
            return {};
        std::string url;
        Poco::URI::encode(fs::absolute(file).string(), "", url);
        return "file://" + url;
    } catch (const fs::filesystem_error& e) {
        Log(LogCategory::kDescription, error, kOperation, e.what(), "\n[LOG] ## ", "dest_dir", " = ", tempFolder);
        return {};
    }
}

bool ProductDescription::IsOsSupported() const
{
    const Platform::SystemVersion system = Platform::SystemVersionSetting().Get();
    const std::uint64_t os = StringVersionToInt(std::to_string(system.major) + "." + std::to_string(system.minor) +
                                                "." + std::to_string(system.bugFix));
    // A system version that StringVersionToInt turns into 0 admits every release.
    if (os == 0)
        return true;
    bool supported = true;
    if (!mPlatformMinVersion.empty())
        supported = os >= StringVersionToInt(mPlatformMinVersion);
    if (!mPlatformMaxVersion.empty())
        supported = supported && StringVersionToInt(mPlatformMaxVersion + "." + "65535") >= os;
    return supported;
}

}  // namespace Vandrel::UpdateManager
