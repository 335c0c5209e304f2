#pragma once
// PlistReader: reads an XML property list (such as a bundle's Contents/Info.plist) and answers
// lookups in its top-level dictionary: the string value of a key, and the bundle version in a
// normalised form.
//
// Never fails outward: a missing, empty or malformed file gives a reader without a root
// dictionary, on which every lookup finds nothing. The reader owns its copy of the file text and
// the document parsed in place inside it, so it can be neither copied nor moved. It is meant to be
// a short-lived local object of one thread.

#include "xml_tools.h"

#include <memory>
#include <string>

namespace Vandrel {

class PlistReader {
public:
    explicit PlistReader(const std::string& path);
    PlistReader(const PlistReader&) = delete;
    PlistReader& operator=(const PlistReader&) = delete;

    // True when the file holds a "plist" top-level element with a "dict" child.
    bool HasRootDict() const { return mRootDict != nullptr; }

    // The node that follows the first top-level "key" element whose text is `key`, whatever its
    // kind; null when there is none. Nested dictionaries and arrays are not searched.
    const XmlNode* GetPropertyNode(const std::string& key) const;

    // The text of the value of `key` when that value is a "string" element; `defaultValue` otherwise.
    std::string GetStringProperty(const std::string& key, const std::string& defaultValue) const;

    // "CFBundleVersion" (or "CFBundleShortVersionString" when the former is absent, not a string or
    // empty) as three or four dot-separated decimal numbers without leading zeros: 1.02.003 gives
    // 1.2.3, 1.2.3.4.5 gives 1.2.3.4. Empty when there are fewer than three pieces or one of the
    // first three has no leading digits or does not fit 64 bits.
    std::string GetBundleVersion() const;

private:
    std::string mBuffer;
    std::unique_ptr<XmlDocument> mDocument;
    XmlNode* mRootDict = nullptr;
};

}  // namespace Vandrel
