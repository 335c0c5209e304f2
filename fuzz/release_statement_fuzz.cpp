// Reads arbitrary bytes as a release statement. Aborts when
//  - a statement is read from more than kMaxStatementBytes bytes;
//  - a statement that was read does not write back to exactly the bytes it was read from (the
//    reader takes the one canonical text only, so the signature covers every byte that counts);
//  - a statement with a signature of the wrong size verifies.

#include "ReleaseStatement.h"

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
    using namespace Vandrel::Signing;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ReleaseStatement statement;
    std::string error;
    if (ParseReleaseStatement(bytes, statement, error)) {
        Check(bytes.size() <= kMaxStatementBytes);
        std::string written;
        Check(FormatReleaseStatement(statement, written, error));
        Check(written == bytes);
    } else {
        Check(!error.empty());
    }
    PublicKey key{};
    key[0] = 1;
    Check(!VerifyReleaseStatement({key}, bytes, std::string(63, '\0'), statement, error));
    return 0;
}
