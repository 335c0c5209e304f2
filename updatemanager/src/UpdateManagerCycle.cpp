// The update cycle: products enter the table, the resource server is asked about them, and the
// status pass computes each product's status from versions and the files in the download folder.

#include "UpdateManager.h"

#include "CTiming.h"
#include "FileUtils.h"
#include "ReleaseSelection.h"
#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "resources/HttpResourceClient.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Vandrel::UpdateManager {

namespace {

// Boost's unique_path replaces each % with a random hex digit, so each probe gets a fresh hidden
// name in the folder being tested.
const char* const kProbePattern = ".download-probe-%%%%-%%%%-%%%%-%%%%";
// How many random names are tried when each one already exists (EEXIST) before the folder is
// judged unusable.
constexpr int kProbeAttempts = 8;

// Keeps the installer's URL and file while a download works on them (an install job keeps them too:
// the status pass leaves a product with one alone).
bool KeepsInstallerFile(UpdateStatus status)
{
    // The status pass calls SetDownload only when this is false, so a download that is running,
    // paused or interrupted is never pointed at another URL or file.
    return status == kDownloadInProgress || status == kDownloadPaused || status == kDownloadInterrupted;
}

// `directory` without trailing separators (the root stays "/").
fs::path WithoutTrailingSeparators(std::string directory)
{
    // Example: "/a/dl//" becomes "/a/dl", and "///" stops at "/". With the trailing separator
    // gone, parent_path names the folder above rather than the folder itself.
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory;
}

}  // namespace

void UpdateManager::Init()
{
    // Init does nothing of its own; it is one full Update.
    Update();
}

void UpdateManager::AddProduct(const LocalProduct& product)
{
    // ProcessProductInfo inserts the product and, when online, asks the server on this thread
    // before returning. The lookup below uses mProduct.mKey as given, without resolving an alias.
    ProcessProductInfo({product});
    const auto it = mProducts.find(product.mKey);
    if (it != mProducts.end())
        UpdateProductStatus(it);
}

void UpdateManager::AddProduct(const std::string& skuOrId, const std::string& type, const std::string& version,
                               const std::string& installDirectory)
{
    AddProduct(LocalProduct(skuOrId, type, skuOrId, version, installDirectory));
}

void UpdateManager::AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory)
{
    AddProduct(LocalProduct(key, key.mSku, version, installDirectory));
}

void UpdateManager::Update()
{
    Log(LogCategory::kUpdateManager, info, Messages::kCreateData);
    // Rescans every product of the scanner definition. When online, the server question that
    // follows blocks until it is answered.
    const Scanner::Products products = mScanner.Scan();
    ProcessProductInfo(products);
    // The aliases come after the products: an alias needs its destination in the table.
    if (!mScannerFilePath.empty())
        ParseAliases(mScannerFilePath);
    // The status pass covers the whole table, so products added outside the scanner definition are
    // recomputed too.
    UpdateProductStatus(mProducts.begin(), mProducts.end());
}

bool UpdateManager::FindLocalDescription(const ProductKey& key, LocalProduct& record)
{
    // The scanner definition comes first, so a product it describes is read again from disk. The
    // table's stored description is only the fallback.
    if (mScanner.HasDefinition(key)) {
        record = mScanner.Scan(key);
        return true;
    }
    const auto it = mProducts.find(key);
    if (it == mProducts.end())
        return false;
    record = it->second.mDescription;
    return true;
}

bool UpdateManager::Update(const ProductKey& requested)
{
    // A copy is taken because ResolveAlias returns a reference either to `requested` or to an
    // entry of the alias map.
    const ProductKey key = ResolveAlias(requested);
    LocalProduct record;
    if (!FindLocalDescription(key, record))
        return false;
    ProcessProductInfo({record});
    // ProcessProductInfo inserts the key with operator[], so this find succeeds.
    UpdateProductStatus(mProducts.find(key));
    return true;
}

bool UpdateManager::Update(const std::string& skuOrId, const std::string& type)
{
    return Update(ProductKey(skuOrId, type));
}

bool UpdateManager::UpdateInBackground(const ProductKey& requested)
{
    const ProductKey key = ResolveAlias(requested);
    LocalProduct record;
    if (!FindLocalDescription(key, record))
        return false;
    AskInBackground(key, record);
    return true;
}

void UpdateManager::AddProductInBackground(const ProductKey& key, const std::string& version,
                                           const std::string& installDirectory)
{
    AskInBackground(key, LocalProduct(key, key.mSku, version, installDirectory));
}

void UpdateManager::AskInBackground(const ProductKey& key, const LocalProduct& record)
{
    // AddLocalDescriptions inserts the key, so the find below succeeds. The status is computed at
    // once from what is on disk, without waiting for the server.
    std::map<std::string, std::vector<std::string>> idsByType = AddLocalDescriptions({record});
    UpdateProductStatus(mProducts.find(key));
    // No question is asked offline, or when the product does not ask for resources (idsByType is
    // then empty). The request's keys hold only this product.
    if (mOnlineMode && !idsByType.empty())
        mPendingRequests.push_back({{key}, std::make_unique<ResourceRequest>(MakeQuestion(std::move(idsByType)))});
}

void UpdateManager::ProcessServerAnswers()
{
    // Requests that are not done stay in the list for a later tick. Done ones are taken in, in the
    // order they were asked.
    for (auto pending = mPendingRequests.begin(); pending != mPendingRequests.end();) {
        if (!pending->request->IsDone()) {
            ++pending;
            continue;
        }
        // Sticky: once any request has reached the server, the flag stays true.
        mServerAnswered = mServerAnswered || pending->request->Reached();
        for (const auto& [type, resources] : pending->request->TakeAnswers())
            AddServerDescriptions(type, resources);
        // The keys are moved out before erase, because erase destroys the entry and its request.
        const std::vector<ProductKey> keys = std::move(pending->keys);
        pending = mPendingRequests.erase(pending);
        for (const ProductKey& key : keys) {
            const auto it = mProducts.find(key);
            // A key that is not in the table is skipped.
            if (it == mProducts.end())
                continue;
            const UpdateStatus old = it->second.mInstaller.GetStatus();
            UpdateProductStatus(it);
            const UpdateStatus now = it->second.mInstaller.GetStatus();
            // Only a status that changed fires ProductChangedEvent. UpdateProductStatus fires
            // ProductListChangedEvent on every call anyway.
            if (now != old) {
                Log(LogCategory::kUpdateManager, info, Messages::kStateForProduct, key.mSku, " (", key.mType,
                    ") switch from ", ToString(old), " to ", ToString(now));
                EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key});
            }
        }
    }
}

std::map<std::string, std::vector<std::string>> UpdateManager::AddLocalDescriptions(
    const std::vector<LocalProduct>& products)
{
    std::map<std::string, std::vector<std::string>> idsByType;
    for (const LocalProduct& product : products) {
        // operator[] creates a default ProductModel for a new key. An existing entry only has its
        // local description set and keeps its installer.
        mProducts[product.mKey].mDescription.SetLocalDescription(product);
        // Keys are grouped by type. Example: two products of type T asking for resources give
        // idsByType[T] = {sku1, sku2}, which becomes one request per type.
        if (product.mGetResources)
            idsByType[product.mKey.mType].push_back(product.mKey.mSku);
    }
    return idsByType;
}

void UpdateManager::ProcessProductInfo(const std::vector<LocalProduct>& products)
{
    CTiming timing("ProcessProductInfo");
    Log(LogCategory::kUpdateManager, info, Messages::kGettingDescriptions);
    std::map<std::string, std::vector<std::string>> idsByType = AddLocalDescriptions(products);
    // Offline, the local descriptions are still merged into the table, but the server is not
    // asked.
    if (!mOnlineMode)
        return;
    GetServerResources(idsByType);
}

ResourceRequest::Question UpdateManager::MakeQuestion(std::map<std::string, std::vector<std::string>> idsByType) const
{
    // Each question carries the current host, platform, headers and followed channel, so a setting
    // changed later only affects later questions.
    return ResourceRequest::Question{mHost, mPlatform, std::move(idsByType), mHeaders, ChannelSelector(mChannel)};
}

void UpdateManager::GetServerResources(std::map<std::string, std::vector<std::string>>& idsByType)
{
    HttpResourceClient client;
    bool reached = false;
    // Blocks this thread until every type has been asked. Ask sets `reached`.
    for (const auto& [type, resources] : ResourceRequest::Ask(client, MakeQuestion(idsByType), &reached))
        AddServerDescriptions(type, resources);
    mServerAnswered = mServerAnswered || reached;
}

void UpdateManager::AddServerDescriptions(const std::string& type, const pt::ptree& resources)
{
    for (const auto& child : resources) {
        const std::string sku = child.second.get<std::string>("product_sku", "");
        const std::string id = child.second.get<std::string>("product_id", "");
        // An entry with neither product_sku nor product_id cannot be matched and is silently
        // ignored.
        if (sku.empty() && id.empty())
            continue;
        // The id is tried first and the SKU second. Example: an entry with id "12" and SKU "ABC"
        // looks up ("12", type), then ("ABC", type).
        auto it = id.empty() ? mProducts.end() : mProducts.find(ProductKey(id, type));
        if (it == mProducts.end() && !sku.empty())
            it = mProducts.find(ProductKey(sku, type));
        if (it == mProducts.end()) {
            Log(LogCategory::kUpdateManager, error, Messages::kUnknownSkuOrId, "\n", "[LOG] ## ", "sku", " = ", sku,
                "\n", "[LOG] ## ", "product_id", " = ", id);
            continue;
        }
        bool accepted = false;
        // A parse exception is logged and leaves `accepted` false, so the entry is also warned
        // about below.
        try {
            accepted = it->second.mDescription.AddResourceServerInfo(child.second);
        } catch (const std::exception& e) {
            Log(LogCategory::kUpdateManager, error, Messages::kCouldNotGetInfo, it->first.mSku, ": ", e.what());
        }
        if (!accepted)
            Log(LogCategory::kUpdateManager, warning, Messages::kCouldNotGetInfo, it->first.mSku,
                Messages::kInvalidDescription);
        else
            AcceptReleaseStatement(it->first, it->second.mDescription);
    }
}

void UpdateManager::UpdateProductStatus(ProductMap::iterator first, ProductMap::iterator last)
{
    for (auto it = first; it != last; ++it) {
        const ProductDescription& description = it->second.mDescription;
        Installer& installer = it->second.mInstaller;
        // A signed statement names the installer's file; the URL's last segment does otherwise.
        const fs::path file = GetOutputFileFromUrl(description.mSignedInstaller.empty() ? description.mPermalink
                                                                                        : description.mSignedInstaller);
        // The installer is still set up, with an empty file, so the product stays in the table
        // with a status.
        if (file.empty() && !description.mPermalink.empty())
            Log(LogCategory::kUpdateManager, error, Messages::kNoInstallerFileName, description.mPermalink, "' of ",
                it->first.mSku, " (", it->first.mType, ")");
        // The first pass sets the product up with kUnknown. Later passes recompute its status
        // instead.
        const bool firstSetUp = !installer.IsInitialized();
        try {
            if (firstSetUp) {
                installer.Init(it->first, description.mPermalink, file, description.GetUninstallerPath(), kUnknown,
                               description.mVersion, description.mLatestVersion);
            } else if (!StatusIsWithInstallJob(installer.GetStatus())) {
                // (An install asked for but not yet started keeps its status too: recomputed from the
                // files it would fall back to "installer available", and the install would never run.)
                // A product set up before the server's answer (or given a newer one) takes the release
                // it names: its version goes with its file, so that the install records what it installed.
                if ((installer.GetDownloadURL() != description.mPermalink || installer.GetFile() != file ||
                     installer.GetLatestVersion() != description.mLatestVersion) &&
                    !KeepsInstallerFile(installer.GetStatus()))
                    installer.SetDownload(description.mPermalink, file, description.mLatestVersion);
                // The status is recomputed from the installed and latest versions and the files
                // found for the installer.
                installer.ComputeStatus(description.mVersion, description.mLatestVersion);
            }
            // Sweeping is skipped while an install job owns the product's files.
            if (!StatusIsWithInstallJob(installer.GetStatus()))
                installer.SweepFinishedInstall(description.mLatestVersion, description.mSignedSha256,
                                               description.mStatementSha256);
        } catch (const std::exception& e) {  // a file-system error while examining the download
            Log(LogCategory::kUpdateManager, error, "Could not examine the download of ", it->first.mSku, " (",
                it->first.mType, "): ", e.what());
        }
        // Only "update needed" is overridden, so an up-to-date product on an unsupported OS keeps
        // its status.
        if (installer.GetStatus() == kUpdateNeeded && !description.IsOsSupported())
            installer.SetStatus(kOsNotSupported);
        // This pass reports only a product's first set-up. Callers such as ProcessServerAnswers
        // report status changes themselves.
        if (firstSetUp)
            EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{it->first});
    }
    // Every call, even for a single product, dumps the table and fires a ProductListChangedEvent.
    LogData();
    EventSource<ProductListChangedEvent>::FireEvent(ProductListChangedEvent{});
}

void UpdateManager::UpdateProductStatus(ProductMap::iterator it)
{
    // An end iterator, meaning a key not found, does nothing and fires no event.
    if (it == mProducts.end())
        return;
    UpdateProductStatus(it, std::next(it));
}

bool UpdateManager::ProbeDirectory(const std::string& directory)
{
    // An empty path is refused before any file-system call.
    if (directory.empty())
        return false;
    const fs::path path = WithoutTrailingSeparators(directory);
    // A missing folder is created one level only: its parent must already exist as a folder.
    if (!fs::exists(path)) {
        const fs::path parent = path.parent_path();
        if (parent.empty() || !fs::is_directory(parent) || !fs::create_directory(path))
            return false;
    }
    // A fresh, exclusively created file: nothing a user keeps in the folder is opened or removed.
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        const fs::path probe = path / fs::unique_path(kProbePattern);
        // O_EXCL fails when the name exists, and O_NOFOLLOW refuses a symlink at that name, so
        // nothing already in the folder is opened. The file is created with mode 0600.
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A name collision tries a fresh name. Any other error means the folder cannot be
            // used.
            if (errno == EEXIST)
                continue;
            return false;
        }
        ::close(fd);
        // The folder counts as usable only when the probe can also be removed.
        return fs::remove(probe);
    }
    // Every attempt hit an existing name.
    return false;
}

bool UpdateManager::SetDownloadDirectory(std::string& directory)
{
    // The comparison is textual: "/a/" and "/a" differ, so the second would be probed anew.
    if (directory == mDownloadDirectory)
        return true;
    // The folder is refused while a product is downloading, starting its installer or installing,
    // because their files live in the current folder.
    for (const auto& entry : mProducts) {
        const UpdateStatus status = entry.second.mInstaller.GetStatus();
        if (status == kDownloadInProgress || status == kInstallerStart || status == kInstallInProgress)
            return false;
    }
    bool usable = false;
    // File-system exceptions from the probe are logged and count as an unusable folder.
    try {
        usable = ProbeDirectory(directory);
    } catch (const std::exception& e) {
        Log(LogCategory::kUpdateManager, error, "Cannot use the download folder '", directory, "': ", e.what());
    }
    if (usable) {
        mDownloadDirectory = directory;
        // The new folder may hold a staged install that was cut short; it is finished before use.
        FinishCutShortInstall(mDownloadDirectory);
    } else {
        mDownloadDirectory = FileUtils::ExpandHome(kDefaultDownloadDirectory);
        directory = mDownloadDirectory;
    }
    // Installer file paths are built from the download folder, so every product's file and status
    // are recomputed.
    UpdateProductStatus(mProducts.begin(), mProducts.end());
    return usable;
}

}  // namespace Vandrel::UpdateManager
