// Reads arbitrary bytes as a release statement. Aborts when
//  - a statement is read from more than kMaxStatementBytes bytes;
//  - a statement that was read does not write back to exactly the bytes it was read from (the
//    reader takes the one canonical text only, so the signature covers every byte that counts);
//  - a refusal comes without a reason;
//  - a statement with a signature of the wrong size verifies.

#include "CanonicalText.h"
#include "ReleaseStatement.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Vandrel::Signing;
    using Vandrel::Fuzz::Check;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ReleaseStatement statement;
    if (Vandrel::Fuzz::ReadCanonically(bytes, ParseReleaseStatement, FormatReleaseStatement, statement))
        Check(bytes.size() <= kMaxStatementBytes);
    PublicKey key{};
    key[0] = 1;
    std::string error;
    Check(!VerifyReleaseStatement({key}, bytes, std::string(63, '\0'), statement, error));
    return 0;
}
