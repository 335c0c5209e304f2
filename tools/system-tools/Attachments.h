#pragma once
// The record of an attached stand-in disk image: a file ".<name>.attached" beside the mount point
// holding the mount point's device and inode numbers. Detaching removes the mount point's tree only
// when the record names that very folder, so a folder that hdiutil did not create is never removed.

#include <string>

namespace Vandrel::SystemTools {

// Attaches the image (a zip archive) at `mountPoint`, which must not exist yet.
bool Attach(const std::string& image, const std::string& mountPoint, std::string& error);
// Removes an attached mount point and its record.
bool Detach(const std::string& mountPoint, std::string& error);

}  // namespace Vandrel::SystemTools
