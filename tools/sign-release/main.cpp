// sign-release: writes the maker's detached signature beside release files.
//
//   sign-release KEY.pem FILE...     writes FILE.sig for each FILE
//   sign-release --public KEY.pem    prints the public key (64 hex digits) for the helper's configuration
//
// KEY.pem is the maker's Ed25519 private key (openssl genpkey -algorithm ed25519 -out KEY.pem).

#include "ReleaseSignature.h"

#include <cstring>
#include <iostream>

using namespace Vandrel;

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--public") == 0) {
        Signing::PublicKey key{};
        std::string error;
        if (!Signing::PublicKeyOf(argv[2], key, error)) {
            std::cerr << "sign-release: " << error << std::endl;
            return 1;
        }
        std::cout << Signing::FormatPublicKey(key) << std::endl;
        return 0;
    }
    if (argc < 3) {
        std::cerr << "usage: sign-release KEY.pem FILE...\n       sign-release --public KEY.pem\n";
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        std::string error;
        if (!Signing::SignFile(argv[1], argv[i], std::string(argv[i]) + Signing::kSignatureSuffix, error)) {
            std::cerr << "sign-release: " << error << std::endl;
            status = 1;
        }
    }
    return status;
}
