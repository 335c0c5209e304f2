#pragma once
// The events the update manager publishes, built afresh for each notification.

#include "ProductKey.h"

namespace Vandrel::UpdateManager {

// The manager has finished a pass over (part of) its product table.
struct ProductListChangedEvent {};

// Something about this product may have changed; listeners re-read it.
struct ProductChangedEvent {
    ProductKey mKey;
};

// Progress of a product's download: a fraction from 0 to 1 while running, 100.0 once verified.
struct DownloadProgressEvent {
    ProductKey mKey;
    double mProgress = 0.0;
    bool mCompleted = false;
    bool mInterrupted = false;
};

// An install or uninstall job of the product came back from the install thread.
struct InstallFinishedEvent {
    ProductKey mKey;
    bool mSuccess = false;
    bool mUninstall = false;
};

}  // namespace Vandrel::UpdateManager
