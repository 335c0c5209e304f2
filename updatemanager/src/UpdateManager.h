#pragma once
// UpdateManager: the update engine. It owns the scanner of installed products, the table of
// products (one ProductModel per key), the resource-server settings and the sequential download
// queue; it learns what is installed and what the server offers, decides each product's status,
// drives products through download, install and uninstall, and publishes the events of
// UpdateManagerEvent.h to its listeners.
//
// Threads: every operation runs on the thread that owns the manager (the UI thread in the
// application) and takes no lock; listeners are called synchronously from the operations. Each
// product's download runs on its downloader's worker, install jobs on the install thread, and the
// questions of UpdateInBackground on a ResourceRequest worker; the manager sees them only through
// their atomics, the install thread's output queue and the requests' answers, on each
// ProcessState / ProcessCompletedInstallers tick. The destructor stops and joins the resource
// requests, the install thread and, through the table, every download worker.

#include "ProductKey.h"
#include "ProductModel.h"
#include "UpdateManagerEvent.h"
#include "UpdateStatus.h"
#include "eventsystem.h"
#include "logger/CLog.h"
#include "resources/ResourceRequest.h"
#include "scanner/Scanner.h"

#include "SSLContextInitializer.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Vandrel::UpdateManager {

class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      Poco::Vandrel::SSLContextInitializer {
public:
    // How launched downloads are scheduled.
    enum DownloadMode {
        kParallel = 0,    // every launched download starts at once
        kSequential = 1,  // one at a time; the others wait in the queue ("waiting for other downloads")
    };

    // Bits of LaunchDownload; they may be combined (kForce | kSkipQueue).
    enum LaunchDownloadFlag {
        kNormal = 0,
        kForce = 1,      // delete any earlier download of the product and start again, whatever the status
        kSkipQueue = 2,  // start at once even in sequential mode
        // Keep what was downloaded of the release the server offers now: a verified download is
        // used as it is (no transfer; the status "installer available" is reported), a partial one
        // recorded for this release is resumed; a download of another release is deleted first.
        // With kForce, everything else of kForce holds.
        kKeepRelease = 4,
    };
    friend constexpr LaunchDownloadFlag operator|(LaunchDownloadFlag a, LaunchDownloadFlag b)
    {
        return static_cast<LaunchDownloadFlag>(static_cast<int>(a) | static_cast<int>(b));
    }

    using ProductMap = std::map<ProductKey, ProductModel>;
    using DownloadQueue = std::deque<std::pair<ProductKey, LaunchDownloadFlag>>;

    // The manager's constants (UpdateManagerConstants.cpp).
    static const std::string kNativePlatform;            // "mac": the platform word of resource-server requests
    static const std::string kProdServer;                // the production resource server (a build setting)
    static const std::string kHelperName;                // "InstallHelper": the privileged helper's service name
    static const std::string kHelperIdentifier;          // "com.Vandrel.InstallHelper": the label it is installed under
    static const std::string kDefaultDownloadDirectory;  // "~/Downloads/", before the home expansion

    // Loads the scanner definition at `scannerFilePath` (its "_backup" copy when that fails; an empty
    // path loads nothing) and sets the download folder to ~/Downloads/ in HOME.
    UpdateManager(const std::string& scannerFilePath, const std::string& host, const std::string& platform,
                  DownloadMode mode);
    virtual ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // --- Settings ---

    // Offline, the resource server is never asked.
    void SetOnlineMode(bool online) { mOnlineMode = online; }
    void SetHost(const std::string& host) { mHost = host; }
    // Header fields sent with every resource-server request.
    void AddHeader(const std::string& name, const std::string& value) { mHeaders[name] = value; }
    void SetHeaders(const std::map<std::string, std::string>& headers) { mHeaders = headers; }
    void ClearHeaders() { mHeaders.clear(); }

    const std::string& GetDownloadDirectory() const { return mDownloadDirectory; }
    DownloadMode GetDownloadMode() const { return mDownloadMode; }
    const DownloadQueue& GetDownloadQueue() const { return mDownloadQueue; }

    // --- Product table ---

    // Throws std::out_of_range when the key is not in the table.
    const ProductModel& GetProduct(const ProductKey& key) const;
    const ProductModel& GetProduct(const std::string& skuOrId, const std::string& type) const;
    boost::optional<const ProductModel&> GetProductOptional(const ProductKey& key) const;
    const ProductMap& GetProducts() const { return mProducts; }
    // The SKUs of the table read as numbers (leading digits), 0 left out.
    std::set<int> GetAllProductIds() const;
    // The download folder joined with the URL's last path segment. A segment that cannot name a
    // file in that folder ("", ".", "..", or one holding a separator) gives an empty path.
    boost::filesystem::path GetOutputFileFromUrl(const std::string& url) const;
    // Debug dump of the table (only when "update_manager" admits debug lines).
    void LogData() const;

    // --- Update cycle and product status ---

    // The full update cycle Update().
    void Init();
    // Puts the product into the table (or replaces its local description), asks the server about it
    // when online, and computes its status.
    void AddProduct(const LocalProduct& product);
    void AddProduct(const std::string& skuOrId, const std::string& type, const std::string& version,
                    const std::string& installDirectory);
    void AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory);
    // Scans every product of the scanner definition, asks the server, recomputes every status.
    void Update();
    // The same for one product; false when it is neither in the scanner definition nor in the table.
    bool Update(const ProductKey& key);
    bool Update(const std::string& skuOrId, const std::string& type);
    // Update(key) without waiting for the server: the local description and the status are
    // refreshed at once; the question to the server (when online) runs on a worker, and the tick
    // that finds it answered takes the answer in and recomputes the product's status (a change
    // reported like the tick's own). False when the product is neither in the scanner definition
    // nor in the table.
    bool UpdateInBackground(const ProductKey& key);
    // AddProduct without waiting for the server: the product enters the table with its status from
    // what is on disk, and the question runs as UpdateInBackground's does.
    void AddProductInBackground(const ProductKey& key, const std::string& version, const std::string& installDirectory);
    // Questions of UpdateInBackground that have not been taken in yet.
    bool IsAskingServer() const { return !mPendingRequests.empty(); }
    // Whether the resource server has answered a question of this manager (with any status).
    bool HasServerAnswered() const { return mServerAnswered; }
    // Merges local descriptions into the table and, when online, asks the server about them.
    void ProcessProductInfo(const std::vector<LocalProduct>& products);
    // One resource-server request per product type (type -> SKUs or ids), on this thread.
    void GetServerResources(std::map<std::string, std::vector<std::string>>& idsByType);
    // The status pass over a range of the table, then the debug dump and a ProductListChangedEvent.
    void UpdateProductStatus(ProductMap::iterator first, ProductMap::iterator last);
    void UpdateProductStatus(ProductMap::iterator it);
    // Switches the download folder after probing it; on failure falls back to the default folder,
    // which `directory` then receives. Refused (false, nothing changed) while a download or an
    // install runs.
    bool SetDownloadDirectory(std::string& directory);

    // --- Download and install orchestration ---

    // Starts (or queues) the product's download. Refused (false, logged) while an install or uninstall of
    // the product is asked for or runs, kForce included: the job owns the status and the file.
    bool LaunchDownload(const ProductKey& key, LaunchDownloadFlag flags);
    bool LaunchDownload(const std::string& skuOrId, const std::string& type, LaunchDownloadFlag flags);
    // LaunchDownload(key, kNormal) for every product of the table.
    void LaunchDownload();
    // Asks the product's download to stop; with `wait`, returns once its worker has ended.
    bool StopDownload(const ProductKey& key, bool wait);
    bool StopDownload(const std::string& skuOrId, const std::string& type, bool wait);
    // Stops the download, deletes the installer file and the files beside it (confirm file,
    // signature, partial-download record), recomputes the status.
    bool CancelDownload(const ProductKey& key);
    bool CancelDownload(const std::string& skuOrId, const std::string& type);
    // The product's downloader is transferring.
    bool IsDownloading(const ProductKey& key) const;
    bool IsDownloading(const std::string& skuOrId, const std::string& type) const;
    // Marks an available installer to be started at the next tick; until then no status pass (an
    // answer of the server taken in, Update) changes that status.
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& installerCmdArg,
                       const std::string& installDirectory);
    bool LaunchInstall(const std::string& skuOrId, const std::string& type, bool silent,
                       const std::string& installerCmdArg, const std::string& installDirectory);
    // Marks the product's uninstaller to be started at the next tick.
    bool LaunchUninstall(const ProductKey& key, bool silent);
    // One tick of the state machine over the whole table.
    void ProcessState();
    // Takes finished jobs back from the install thread, re-examines their products and reports.
    void ProcessCompletedInstallers();

    // --- Aliases and the scanner definition's self-update ---

    // Makes `alias` a second key of the product `dest`; a later call for the same alias moves it.
    // Refused (logged, false) when `alias` is a product of the table or `dest` is not.
    bool AddProductAlias(const ProductKey& alias, const ProductKey& dest);
    // The destination when `key` is an alias, else `key` itself (one lookup: no alias chains).
    const ProductKey& GetAliasDest(const ProductKey& key) const;
    ProductKey GetAliasDest(ProductKey&& key) const;
    // Adds the aliases of the "aliases" member of the JSON file at `path`, in order; a bad entry
    // is logged and ends the walk, the entries before it stay.
    void ParseAliases(const std::string& path);
    // Updates the scanner definition file from the resource server like a product: downloads its
    // newer release (blocking, ticking the state machine every 20 ms), loads it, and swaps it in
    // by renames, keeping the previous file as "<path>_backup". True when a new definition was
    // loaded; false offline, when there is nothing newer, or when the new file does not load (the
    // previous one is then loaded again).
    bool UpdateScannerFile();
    // The scanner definition file in use ("<path>_backup" after a fallback at construction).
    const std::string& GetScannerFilePath() const { return mScannerFilePath; }

private:
    // A resource-server question of UpdateInBackground, with the products it was asked for.
    struct PendingRequest {
        std::vector<ProductKey> keys;
        std::unique_ptr<ResourceRequest> request;
    };

    // Puts `record` into the table, computes its status and, when online, asks the server about it
    // on a worker.
    void AskInBackground(const ProductKey& key, const LocalProduct& record);
    // The local description of `key` (an alias already resolved): from the scanner definition, else
    // from the table. False when it is in neither.
    bool FindLocalDescription(const ProductKey& key, LocalProduct& record);
    // Puts the local descriptions into the table; returns the SKUs or ids to ask the server about.
    std::map<std::string, std::vector<std::string>> AddLocalDescriptions(const std::vector<LocalProduct>& products);
    // The question about `idsByType` as this manager asks it.
    ResourceRequest::Question MakeQuestion(std::map<std::string, std::vector<std::string>> idsByType) const;
    // Takes in the answers of the background questions that are done, and recomputes the status of
    // the products they were asked for; a status that changes is reported.
    void ProcessServerAnswers();
    // The key an operation works on: the destination when `key` is an alias.
    const ProductKey& ResolveAlias(const ProductKey& key) const;
    // The product of the table under `key` (an alias already resolved), or null after logging
    // "Could not find product info for <sku> while <doing>" at `level`.
    ProductModel* FindProductOrLog(const ProductKey& key, ELogLevel level, const char* doing);
    // Whether `directory` can hold downloads: usable (created one level when missing) and a
    // uniquely named probe file can be created in it and removed.
    static bool ProbeDirectory(const std::string& directory);
    // Stops the product's download, waits for its worker, deletes the installer file, its confirm
    // file, its signature, its partial-download record and (unless `keepDelta`) a delta downloaded for
    // it with its record, and recomputes the status. False when a file could not be deleted, and
    // (nothing deleted) while an install or uninstall is asked for or runs.
    bool DeleteDownload(ProductModel& product, bool keepDelta = false);
    // Deletes the product's download unless it is (part of) the release its description announces.
    // False when it could not be deleted.
    bool KeepOnlyThisRelease(ProductModel& product);
    // Takes the "resources" list of the server's answer for products of `type`: each entry goes to
    // the product of its product_id, else of its SKU; entries of unknown products are logged.
    void AddServerDescriptions(const std::string& type, const boost::property_tree::ptree& resources);
    // When release statements are required (Signing::TrustedKeysSetting() not empty): whether the
    // description's statement verifies and passes Signing::CheckStatement (StatementCheck.h) for this
    // product, type, platform, answered version and channel, the highest counter seen and the installed
    // version. On success the description's size, MD5 and signed SHA-256 and installer name
    // come from the statement, and the counter is recorded; on failure the reason is logged and the
    // description's release is dropped, so nothing is downloaded or installed. True without keys.
    // The statement must also be of a channel this installation takes (stable, or the one followed).
    // A release under a staged rollout that has not reached this installation's bucket is replaced by
    // the answer's "previous" release, checked the same way (once: `mayTakePrevious`), or, without
    // one, by the installed version (up to date).
    bool AcceptReleaseStatement(const ProductKey& key, ProductDescription& description, bool mayTakePrevious = true);
    // The rollout part of AcceptReleaseStatement: the description becomes the previous release when
    // there is one to take, else the installed release.
    bool TakePreviousRelease(const ProductKey& key, ProductDescription& description, bool mayTakePrevious);
    // In sequential mode without kSkipQueue: puts `key` at the end of the queue unless it heads it,
    // and tells whether another download heads the queue, so that this one has to wait.
    bool WaitsInQueue(const ProductKey& key, LaunchDownloadFlag flags);
    // Starts the product's downloader on its installer's URL and file (with the description's
    // checksum and size and the installer's resume offset), with the delta that rebuilds the
    // installer from the one kept after the last install when the verified statement lists one made
    // from it (KeptInstallers.h); status "download in progress".
    void StartDownloader(ProductModel& product);
    // Creates the installer file's folder (one level) when it is missing.
    bool CreateDownloadFolder(const boost::filesystem::path& file);
    // Finishes a staged install that was cut short in `folder` (StagedSwap::Recover, not waiting for
    // another process that installs there) and removes its leftovers; logs what it did. False when
    // what was left there could not be finished (a folder that is not there is nothing to finish).
    bool FinishCutShortInstall(const std::string& folder);
    // In sequential mode, when `key` heads the queue: removes it and starts the next download
    // that can start (entries that cannot are dropped, so the queue never stalls).
    void AdvanceQueue(const ProductKey& key);
    // The tick's work on a product in "download in progress"; clears `compareStatus` for a
    // downloader state that is none of the known ones.
    void ProcessDownloadState(ProductMap::iterator it, bool& compareStatus);
    // Ticks the state machine every 20 ms until the download of `key` has ended; true when it
    // ended verified and usable, false when it failed or the product left the table.
    bool WaitForGoodDownload(const ProductKey& key);
    // Loads the downloaded definition and swaps it in (a failed swap is logged; the scanner keeps
    // the new definition). True when it loads; otherwise the file in use is loaded again.
    bool AdoptScannerFile(const boost::filesystem::path& downloaded);
    // Swaps the loaded definition at `downloaded` in for the one at mScannerFilePath.
    void ReplaceScannerFile(const boost::filesystem::path& downloaded);
    // Reports one job (an uninstall when `uninstall`) taken back from the install thread and
    // re-examines its product; false when the product is not in the table.
    bool ProcessCompletedInstaller(UpdateStatus jobStatus, bool uninstall, const ProductKey& key);

    Scanner mScanner;
    std::string mHost;
    std::map<std::string, std::string> mHeaders;
    ProductMap mProducts;
    std::map<ProductKey, ProductKey> mProductAliases;
    std::string mScannerFilePath;
    bool mOnlineMode = true;
    bool mServerAnswered = false;
    std::string mPlatform;
    // The channel followed besides stable ("" for none), read from the user's settings at construction.
    std::string mChannel;
    std::string mDownloadDirectory;
    DownloadMode mDownloadMode;
    DownloadQueue mDownloadQueue;
    // In the order asked; destroyed (stopped and joined) first, before anything they were asked for.
    std::list<PendingRequest> mPendingRequests;
};

}  // namespace Vandrel::UpdateManager
