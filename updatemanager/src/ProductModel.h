#pragma once
// ProductModel: the update manager's record of one product in its table: what is known about the
// product (local description and the server's latest release), its install job record (which
// also holds the product's current status and progress) and its download worker.
//
// Owned by the manager's table and used on the manager's thread. The downloader is shared: copies
// of a record share one worker, which is stopped and joined when the last share goes. While an
// install job runs, the install thread works on `mInstaller` through a pointer; the record stays
// in the table for that time.

#include "resources/Downloader.h"
#include "resources/Installer.h"
#include "resources/ProductDescription.h"

#include <memory>

namespace Vandrel::UpdateManager {

class ProductModel {
public:
    // A default description, an installer in its initial state (not set up, status "error") and
    // a fresh idle downloader.
    ProductModel() : mDownloader(std::make_shared<BackgroundDownloader>()) {}

    ProductDescription mDescription;
    Installer mInstaller;
    std::shared_ptr<BackgroundDownloader> mDownloader;  // never null
};

}  // namespace Vandrel::UpdateManager
