#include "Answers.h"

#include "ReleaseStatement.h"

#include <Poco/URI.h>

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

using boost::property_tree::ptree;

namespace Vandrel::ResourceServer {

namespace {

// The file's bytes when it holds at most `limit`; "" otherwise.
std::string ReadSmallFile(const boost::filesystem::path& file, std::size_t limit)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto count = static_cast<std::size_t>(in.gcount());
    return count > limit ? std::string() : bytes.substr(0, count);
}

// The maker's signed statement beside the installer, when there is one: "statement" (base64) and
// "statement_signature" (hex). Either file missing or too large: neither member.
void AddStatement(const ReleaseFolder& folder, const Release& release, ptree& element)
{
    const std::string name = release.installerName + Signing::kStatementSuffix;
    const auto statement = folder.ResolveFile({release.type, release.folder, release.version, name});
    const auto signature =
        folder.ResolveFile({release.type, release.folder, release.version, name + Signing::kSignatureSuffix});
    if (!statement || !signature)
        return;
    const std::string bytes = ReadSmallFile(*statement, Signing::kMaxStatementBytes);
    const std::string signatureBytes = ReadSmallFile(*signature, 64);
    if (bytes.empty() || signatureBytes.size() != 64)
        return;
    element.put("statement", Signing::ToBase64(bytes));
    element.put("statement_signature", Signing::ToHex(signatureBytes));
}

ptree Element(const Release& release, const FileFacts& facts, const std::string& base)
{
    ptree element;
    element.put("product_sku", release.sku);
    if (!release.productId.empty())
        element.put("product_id", release.productId);
    element.put("name", release.name);
    element.put("version", release.version);
    element.put("permalink", base + "/" + kFilesPrefix + "/" + EncodeSegment(release.type) + "/" +
                                 EncodeSegment(release.folder) + "/" + EncodeSegment(release.version) + "/" +
                                 EncodeSegment(release.installerName));
    if (!release.productPage.empty())
        element.put("links.product_page.href", release.productPage);
    element.put("resources_site_link", base + "/");
    if (!release.releaseNotesHtml.empty())
        element.put("release_notes_html", release.releaseNotesHtml);
    const std::pair<const char*, const std::string*> bounds[] = {
        {"platform_min_version", &release.platformMinVersion},
        {"platform_max_version", &release.platformMaxVersion},
        {"platform_display_version", &release.platformDisplayVersion}};
    for (const auto& [key, value] : bounds) {
        if (!value->empty())
            element.put(key, *value);
    }
    element.put("size", std::to_string(facts.size));
    element.put("checksum", facts.checksum);
    return element;
}

}  // namespace

std::string EncodeSegment(const std::string& segment)
{
    std::string encoded;
    Poco::URI::encode(segment, "/?#[]@!$&'()*+,;=:%", encoded);
    return encoded;
}

Answer BuildAnswer(const ReleaseFolder& folder, ChecksumCache& checksums, const std::string& type,
                   const std::string& ids, const std::string& platform, const std::string& baseUrl,
                   const std::function<void(const std::string&)>& warn)
{
    ptree list;
    std::set<std::string> answered;
    std::istringstream idStream(ids);
    for (std::string id; std::getline(idStream, id, ';');) {
        const auto release = folder.FindLatest(type, id, platform);
        if (!release || !answered.insert(release->folder).second)
            continue;
        const auto facts = checksums.Get(release->installer);
        if (!facts) {
            if (warn)
                warn("passing over " + release->installer.string() +
                     ": it cannot be read or changed while it was hashed");
            continue;
        }
        ptree element = Element(*release, *facts, baseUrl);
        AddStatement(folder, *release, element);
        list.push_back({"", element});
    }
    Answer answer;
    answer.count = list.size();
    answer.body = R"({"resources": []})";
    if (!list.empty()) {
        ptree top;
        top.add_child("resources", list);
        std::ostringstream out;
        boost::property_tree::write_json(out, top, false);
        answer.body = out.str();
    }
    return answer;
}

}  // namespace Vandrel::ResourceServer
