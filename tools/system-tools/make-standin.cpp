// Builds stand-in disk images and packages from a folder:
//   make-standin image   OUTPUT FOLDER   the folder's content becomes the volume's content
//   make-standin package OUTPUT FOLDER   the folder's content becomes the package's payload
// Folders and regular files only; their Unix permission bits are kept.

#include "StandInSupport.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    const std::string kind = argc == 4 ? argv[1] : "";
    if (kind != "image" && kind != "package") {
        std::cerr << "usage: make-standin image|package OUTPUT FOLDER" << std::endl;
        return 1;
    }
    Vandrel::SystemTools::StoredZipWriter zip;
    std::string prefix;
    if (kind == "package") {
        prefix = "payload/";
        zip.AddDirectory(prefix);
    }
    std::string error;
    if (!Vandrel::SystemTools::AddFolder(zip, argv[3], prefix, error)) {
        std::cerr << "make-standin: " << error << std::endl;
        return 1;
    }
    if (!zip.WriteTo(argv[2])) {
        std::cerr << "make-standin: cannot write " << argv[2] << std::endl;
        return 1;
    }
    return 0;
}
