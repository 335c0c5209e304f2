// Reads arbitrary bytes as a keys document (ParseKeysDocument). Aborts when
//  - a document is accepted whose canonical form is not exactly the input (two encodings of one
//    document would let a signature cover bytes that read differently elsewhere);
//  - an accepted document has version 0, more than kMaxListedKeys keys, or keys not in strictly
//    ascending order (a repeated key);
//  - a refusal comes without a reason.

#include "CanonicalText.h"
#include "KeysDocument.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Vandrel::Signing;
    using Vandrel::Fuzz::Check;
    if (size > 2 * kMaxKeysDocumentBytes)
        return 0;
    KeysDocument document;
    if (!Vandrel::Fuzz::ReadCanonically(std::string(reinterpret_cast<const char*>(data), size), ParseKeysDocument,
                                        FormatKeysDocument, document))
        return 0;
    Check(document.mVersion >= 1 && document.mKeys.size() <= kMaxListedKeys);
    for (std::size_t i = 1; i < document.mKeys.size(); ++i)
        Check(document.mKeys[i - 1].mKey < document.mKeys[i].mKey);
    return 0;
}
