#pragma once
// ProductLock: one updater at a time for a product. Each updater takes an exclusive, non-blocking
// lock (flock) on a file named after the product's SKU, kept while the process lives: a second
// updater for the same product sees the lock held and ends without touching the download, which
// the first one shares with it, so that the product is installed and started again once.
//
// The lock files live in a private folder of the user's: the runtime folder
// (FileUtils::UserRuntimeFolder()), else "$HOME/.vandrel". A folder is used only when it is a
// folder (never a link) owned by the user; it is created 0700 (with any missing folder above it)
// and tightened to 0700 when it is open to others. The lock file is opened in it without following a link and must be a regular
// file. The descriptor is close-on-exec: a relaunched product does not inherit the lock.
// Plain C++ (no framework); used by the application's main thread.

#include <string>

namespace Vandrel::Updater {

class ProductLock {
public:
    enum class Outcome {
        kAcquired,       // this process holds the lock
        kHeldByAnother,  // another process holds it
        kUnavailable,    // no lock could be taken (no usable folder or file); see Problem()
    };

    // Tries to take the lock of `sku` at once.
    explicit ProductLock(const std::string& sku);
    ~ProductLock();
    ProductLock(const ProductLock&) = delete;
    ProductLock& operator=(const ProductLock&) = delete;

    Outcome GetOutcome() const { return mOutcome; }
    // The lock file tried last; empty when no folder could be used.
    const std::string& Path() const { return mPath; }
    // Why the lock is unavailable (each folder tried and what was wrong with it).
    const std::string& Problem() const { return mProblem; }

    // The file name of the lock of `sku`: "updater-<sku>.lock", where every byte of the SKU other
    // than a letter, a digit, '-' and '_' is written "%XX"; a long SKU is cut and given a hash of
    // the whole, so that every SKU has a name of its own that fits in a folder.
    static std::string FileName(const std::string& sku);

private:
    // Takes the lock in `folder`; false (the reason added to mProblem) when the folder or the file
    // cannot be used.
    bool TryFolder(const std::string& folder, const std::string& name);

    Outcome mOutcome = Outcome::kUnavailable;
    int mFd = -1;
    std::string mPath;
    std::string mProblem;
};

}  // namespace Vandrel::Updater
