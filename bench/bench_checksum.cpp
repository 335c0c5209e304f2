// Hashes one file with Check::ComputeChecksum; exits 1 when it differs from the expected MD5.
//   bench_checksum FILE EXPECTED_MD5
#include "resources/Check.h"

#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::cerr << "usage: bench_checksum FILE EXPECTED_MD5\n";
        return 2;
    }
    const std::string sum = Vandrel::UpdateManager::Check::ComputeChecksum(argv[1]);
    if (sum != argv[2]) {
        std::cerr << "checksum mismatch: " << sum << '\n';
        return 1;
    }
    return 0;
}
