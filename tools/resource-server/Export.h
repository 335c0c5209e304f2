#pragma once
// Export: writes a release folder (ReleaseFolder.h) as a static tree that any web server can serve
// in place of the resource server, for requests about one product at a time:
//
//   api/resources/TYPE/ID/PLATFORM/latest     the resource server's answer for that one product, byte
//                                             for byte (BuildAnswer), with permalinks under the base
//                                             URL; ID is the product folder's name, its SKU and its
//                                             product id; PLATFORM every platform word a release
//                                             names and the one the updater sends
//   api/resources/TYPE/ID/PLATFORM/CHANNEL    the same for the view of each channel that a release
//                                             of the folder names (ReleaseFolder.h)
//   files/TYPE/PRODUCT/VERSION/FILE           each release's installer, its signature, its statement,
//                                             the statement's signature and the delta files the
//                                             statement lists
//   keys.txt, keys.txt.sig                    the keys document and its signature, when present
//
// A request for several products at once ("A;B") needs the resource server itself.
//
// The tree is written into a new folder ".NAME.export.XXXXXX" beside OUT (ending in NAME), and OUT,
// a symbolic link to it, is replaced by rename, so that a web server serving OUT sees the previous
// tree or the new one, never a part. The previous tree (when OUT pointed at a tree export made) is
// removed afterwards, and so are trees that an interrupted export left. OUT must be missing or a
// symbolic link: a real folder there is left alone and the export refused. Missing folders above OUT
// are created. Exports to one OUT are serialised by a lock file ".NAME.export-lock" beside it.
//
// A file that the previous tree holds with the size and modification time of its source is not copied
// again: the new tree gets a hard link to the previous tree's file (a copy where the file system has no
// hard links), so an export after a publish copies the new release's files only.
//
// The answers are built from the copied files, so they describe the bytes served. Copies keep the
// modification time of their source, so a web server's validators (ETag, Last-Modified) do not change
// from one export to the next while the file does not, and a resumed download goes on. Folders are
// made readable by everyone (0755) and files too (0644): a web server's workers run as another user.
//
// A plain function, run on the caller's thread.

#include <functional>
#include <string>

namespace Vandrel::ResourceServer {

struct ExportOptions {
    std::string root;
    std::string out;
    std::string baseUrl;  // "http://host[:port][/path]" or https; a trailing "/" is dropped
    // The tree is a private stage read once (an upload's): files are hard links to the release
    // folder's own where the file system allows, copies elsewhere.
    bool linkSources = false;
};

// The outcomes; their values are the program's exit statuses.
enum class ExportStatus {
    kExported = 0,
    kBadInput = 2,  // a base URL that is not one, an output name that cannot be used
    kBadRoot = 3,   // the release folder cannot be read
    kFailed = 8,    // a file cannot be read or written, or OUT is a real folder; OUT is unchanged
};

// `report` gets one line per thing done and per release passed over (may be empty); `error` the reason
// for any other outcome than kExported.
ExportStatus Export(const ExportOptions& options, const std::function<void(const std::string&)>& report,
                    std::string& error);

}  // namespace Vandrel::ResourceServer
