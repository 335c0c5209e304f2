// Feeds arbitrary bytes to the property-list reader and to ReadXml with both flag sets.
// Also checks the depth probe against the parser: whenever the parser accepts a text, the probe
// must have seen at least the document's real nesting, or the stack guard could be bypassed.

#include "FuzzFile.h"
#include "PlistReader.h"
#include "xml_tools.h"

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

namespace {

std::size_t RealDepth(const Vandrel::XmlNode& root)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const Vandrel::XmlNode*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const Vandrel::XmlNode* child = node->first_node(); child; child = child->next_sibling()) {
            if (child->type() == rapidxml::node_element)
                pending.emplace_back(child, depth + 1);
        }
    }
    return deepest;
}

template <int Flags>
void CheckDepthProbe(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t probed = Vandrel::XmlNestingDepth(text.c_str(), Flags != rapidxml::parse_default);
    if (probed > Vandrel::kMaxXmlDepth)
        return;  // ReadXml refuses this text before the parser sees it
    Vandrel::XmlDocument document;
    try {
        document.parse<Flags>(text.data());  // short inputs cannot nest deep enough to hurt here
    } catch (const std::exception&) {
        return;
    }
    if (RealDepth(document) > probed)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const std::string path = Vandrel::Fuzz::WriteInput("Info.plist", data, size);
    {
        const Vandrel::PlistReader reader(path);
        (void)reader.GetBundleVersion();
        (void)reader.GetStringProperty("CFBundleIdentifier", "");
    }
    for (const bool full : {false, true}) {
        Vandrel::XmlDocument document;
        std::string buffer;
        try {
            Vandrel::ReadXml(path, document, buffer, full);
        } catch (const std::exception&) {
        }
    }
    CheckDepthProbe<rapidxml::parse_default>(data, size);
    CheckDepthProbe<rapidxml::parse_full>(data, size);
    return 0;
}
