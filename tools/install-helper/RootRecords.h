#pragma once
// RootRecords: the helper's own records, kept in its state folder (the service description's
// "state-folder="), which only the helper's user (root) can enter: mode 0700, reached from "/" without
// following a link, through folders of root or this user that others cannot write to (or that have the
// sticky bit). Missing folders are created. Every file is written atomically.
//
//   keys.txt, keys.txt.sig        the keys document with the highest version accepted so far
//   <type>+<sku>.installed        per product: the version installed through the helper and the counter
//                                 of its release statement, as "version=<v>\ncounter=<n>\n"; once the
//                                 product is uninstalled, the version is empty and the counter stays
//
// Users of the machine cannot change what these say, so an older version, or an older statement of the
// same product, is refused even when another user installed the newer one.
//
// Not thread-safe: the helper uses it while it holds its install lock.

#include "CommandFiles.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Vandrel::InstallHelper {

struct InstalledRelease {
    std::string version;
    std::uint64_t counter = 0;
};

class RootRecords {
public:
    RootRecords() = default;
    ~RootRecords();
    RootRecords(const RootRecords&) = delete;
    RootRecords& operator=(const RootRecords&) = delete;

    // Opens (creating it when missing) the state folder at the absolute `path`. False with the reason.
    bool Open(const std::string& path, std::string& error);

    // The stored keys document; none when there is none.
    std::optional<SignedBytes> KeysDocument() const;
    bool StoreKeysDocument(const SignedBytes& document, std::string& error);

    // The record of the product (`type`, `sku`): none when there is none; false with the reason when the
    // record cannot be read.
    bool Installed(const std::string& type, const std::string& sku, std::optional<InstalledRelease>& release,
                   std::string& error) const;
    bool RecordInstalled(const std::string& type, const std::string& sku, const InstalledRelease& release,
                         std::string& error);

private:
    int mFolderFd = -1;
};

}  // namespace Vandrel::InstallHelper
