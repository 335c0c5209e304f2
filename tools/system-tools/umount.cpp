// Stand-in for umount: "umount [-f] DIR" detaches a volume that the hdiutil stand-in attached at DIR.
// Any other folder is left alone (exit status 1).

#include "Attachments.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-f") == 0)
        first = 2;
    if (argc != first + 1) {
        std::cerr << "usage: umount [-f] DIR" << std::endl;
        return 1;
    }
    std::string error;
    if (Vandrel::SystemTools::Detach(argv[first], error))
        return 0;
    std::cerr << "umount: " << error << std::endl;
    return 1;
}
