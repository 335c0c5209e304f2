// Stand-in for hdiutil: "hdiutil attach IMAGE -mountpoint DIR" puts the content of the image (a zip
// archive) at DIR, which must not exist; "hdiutil detach DIR" removes it again. Exit status 0 on
// success, 1 with a message on standard error otherwise.

#include "Attachments.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    using namespace Vandrel::SystemTools;
    std::string error;
    if (argc == 5 && std::strcmp(argv[1], "attach") == 0 && std::strcmp(argv[3], "-mountpoint") == 0) {
        if (Attach(argv[2], argv[4], error)) {
            std::cout << "/dev/standin\t\t" << argv[4] << std::endl;
            return 0;
        }
        std::cerr << "hdiutil: attach failed - " << error << std::endl;
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "detach") == 0) {
        if (Detach(argv[2], error))
            return 0;
        std::cerr << "hdiutil: detach failed - " << error << std::endl;
        return 1;
    }
    std::cerr << "usage: hdiutil attach IMAGE -mountpoint DIR\n       hdiutil detach DIR" << std::endl;
    return 1;
}
