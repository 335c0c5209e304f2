// Reads arbitrary bytes as a keys document (ParseKeysDocument). Aborts when
//  - a document is accepted whose canonical form is not exactly the input (two encodings of one
//    document would let a signature cover bytes that read differently elsewhere);
//  - an accepted document has version 0, more than kMaxListedKeys keys, or keys not in strictly
//    ascending order (a repeated key);
//  - a refusal comes without a reason.

#include "KeysDocument.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 2 * Vandrel::Signing::kMaxKeysDocumentBytes)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Vandrel::Signing::KeysDocument document;
    std::string error;
    if (!Vandrel::Signing::ParseKeysDocument(bytes, document, error)) {
        Check(!error.empty());
        return 0;
    }
    Check(document.mVersion >= 1 && document.mKeys.size() <= Vandrel::Signing::kMaxListedKeys);
    for (std::size_t i = 1; i < document.mKeys.size(); ++i)
        Check(document.mKeys[i - 1].mKey < document.mKeys[i].mKey);
    std::string canonical;
    Check(Vandrel::Signing::FormatKeysDocument(document, canonical, error));
    Check(canonical == bytes);
    return 0;
}
