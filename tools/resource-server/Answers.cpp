/*
 * Builds the JSON body of a "latest" answer. It splits the ids on ';' and asks the folder for up
 * to two newest releases of each. It skips a release whose product folder was already answered and
 * takes its size and checksum from the checksum cache. It then adds the signed statement and, when
 * that statement has a rollout, the release before it as "previous". An empty list is written as
 * fixed text rather than through write_json.
 */
#include "Answers.h"

#include "ReleaseStatement.h"
#include "TextCodes.h"

#include <Poco/URI.h>

#include <boost/property_tree/json_parser.hpp>

#include <set>
#include <sstream>
#include <utility>

using boost::property_tree::ptree;

namespace Vandrel::ResourceServer {

namespace {

// The maker's signed statement beside the installer, when there is one: "statement" (base64) and
// "statement_signature" (hex). Either file missing or too large: neither member. Returns the
// statement's bytes when it added them, else "".
std::string AddStatement(const ReleaseFolder& folder, const Release& release, ptree& element)
{
    // The statement lies beside the installer as its name plus the statement suffix, and the
    // signature adds the signature suffix to that name.
    const std::string name = release.installerName + Signing::kStatementSuffix;
    const auto statement = folder.ResolveFile({release.type, release.folder, release.version, name});
    const auto signature =
        folder.ResolveFile({release.type, release.folder, release.version, name + Signing::kSignatureSuffix});
    std::string bytes;
    std::string signatureBytes;
    std::string ignored;
    // Any failure, or an empty statement, adds nothing and returns "", which HasRollout reads as
    // no rollout.
    if (!statement || !signature ||
        !Signing::ReadStatementPair(statement->string(), signature->string(), bytes, signatureBytes, ignored) ||
        bytes.empty())
        return {};
    element.put("statement", Signing::ToBase64(bytes));
    element.put("statement_signature", TextCodes::ToHex(signatureBytes));
    return bytes;
}

// Whether the statement `bytes` puts its release under a staged rollout (read without verifying:
// it only decides whether the answer carries the release before; the updater verifies both).
bool HasRollout(const std::string& bytes)
{
    Signing::ReleaseStatement statement;
    std::string error;
    // Empty bytes are rejected before parsing, so a release without a statement never counts as
    // under a rollout.
    return !bytes.empty() && Signing::ParseReleaseStatement(bytes, statement, error) && Signing::HasRollout(statement);
}

ptree Element(const Release& release, const FileFacts& facts, const std::string& base)
{
    ptree element;
    element.put("product_sku", release.sku);
    if (!release.productId.empty())
        element.put("product_id", release.productId);
    element.put("name", release.name);
    element.put("version", release.version);
    // Each part is percent-encoded on its own, so a name holding '/' stays one segment: "a/b"
    // becomes "a%2Fb".
    element.put("permalink", base + "/" + kFilesPrefix + "/" + EncodeSegment(release.type) + "/" +
                                 EncodeSegment(release.folder) + "/" + EncodeSegment(release.version) + "/" +
                                 EncodeSegment(release.installerName));
    if (!release.productPage.empty())
        element.put("links.product_page.href", release.productPage);
    element.put("resources_site_link", base + "/");
    if (!release.releaseNotesHtml.empty())
        element.put("release_notes_html", release.releaseNotesHtml);
    // Pairs of key and field let each optional platform bound be added only when it is set.
    const std::pair<const char*, const std::string*> bounds[] = {
        {"platform_min_version", &release.platformMinVersion},
        {"platform_max_version", &release.platformMaxVersion},
        {"platform_display_version", &release.platformDisplayVersion}};
    for (const auto& [key, value] : bounds) {
        if (!value->empty())
            element.put(key, *value);
    }
    // The property tree writes every value as a JSON string, so the size reaches the client as a
    // string.
    element.put("size", std::to_string(facts.size));
    element.put("checksum", facts.checksum);
    return element;
}

}  // namespace

std::string EncodeSegment(const std::string& segment)
{
    std::string encoded;
    // '%' is in the reserved set, so a literal percent sign is encoded too: "50%" becomes "50%25".
    Poco::URI::encode(segment, "/?#[]@!$&'()*+,;=:%", encoded);
    return encoded;
}

Answer BuildAnswer(const ReleaseFolder& folder, ChecksumCache& checksums, const std::string& type,
                   const std::string& ids, const std::string& platform, const std::string& baseUrl,
                   const std::function<void(const std::string&)>& warn, const std::string& channel)
{
    ptree list;
    std::set<std::string> answered;
    std::istringstream idStream(ids);
    // "a;b" yields the ids "a" and "b". A doubled ";;" yields an empty id, which is passed to
    // FindNewest as it is.
    for (std::string id; std::getline(idStream, id, ';');) {
        // Two releases are asked for so that the one before is at hand if the newest is under a
        // rollout.
        const std::vector<Release> newest = folder.FindNewest(type, id, platform, channel, 2);
        const Release* release = newest.empty() ? nullptr : &newest.front();
        // Keyed by product folder, so two ids naming the same product give one element, placed
        // where the first id was asked.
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
        // A release under a rollout comes with the release before it in the same view, for the
        // installations the rollout has not reached yet.
        if (HasRollout(AddStatement(folder, *release, element)) && newest.size() > 1) {
            // When the earlier installer cannot be hashed, the newest is still listed, only
            // without "previous".
            if (const auto previousFacts = checksums.Get(newest[1].installer)) {
                ptree previous = Element(newest[1], *previousFacts, baseUrl);
                AddStatement(folder, newest[1], previous);
                element.add_child("previous", previous);
            } else if (warn) {
                warn("no previous release with " + release->installer.string() + ": " + newest[1].installer.string() +
                     " cannot be read or changed while it was hashed");
            }
        }
        list.push_back({"", element});
    }
    Answer answer;
    // Counts top-level elements only; a "previous" child is not counted.
    answer.count = list.size();
    answer.body = R"({"resources": []})";
    if (!list.empty()) {
        ptree top;
        top.add_child("resources", list);
        std::ostringstream out;
        // false turns off pretty printing, so the body is compact.
        boost::property_tree::write_json(out, top, false);
        answer.body = out.str();
    }
    return answer;
}

}  // namespace Vandrel::ResourceServer
