/*
 * Constant log texts that call sites join with product keys, names, paths and statuses. Many are
 * fragments: they open or close a parenthesis or quote around a value placed between two of them,
 * and some start with a space. Editing a text therefore changes every line built from it.
 */
#pragma once
// The texts of the update manager's log lines that callers and tests look for, each spelled once.

namespace Vandrel::UpdateManager::Messages {

// Lifecycle and table
inline constexpr const char* kInitialize = " Initialize UpdateManager";
inline constexpr const char* kTerminate = " Terminate UpdateManager";
inline constexpr const char* kLocalData = "  Local computed data:";

// Aliases and the scanner definition's self-update
inline constexpr const char* kCannotAddAlias = "Can't add alias (";
// Closes the parenthesis that kCannotAddAlias opens around the alias text.
inline constexpr const char* kAliasIsProduct = ") : product already exists.";
// With kAliasNoDestination it brackets the destination's name, e.g. "Can't add alias (a) :
// destination (b) doesn't exist."
inline constexpr const char* kAliasDestination = ") : destination (";
inline constexpr const char* kAliasNoDestination = ") doesn't exist.";
inline constexpr const char* kNoAliasFile = "Could not find alias definition file: ";
inline constexpr const char* kJsonException = " Caught exception while parsing json file ";
// Not a log fragment: UpdateScannerFile uses it as the product name of the scanner definition when
// that definition is entered into the product table with LocalProduct.
inline constexpr const char* kScannerFileProductName = "Scanner File";
// AdoptScannerFile logs this as an error, followed by the exception text, after the new definition
// has already loaded.
inline constexpr const char* kCannotReplaceScannerFile = "Failed to replace scanner definition file: ";

// Update cycle
inline constexpr const char* kCreateData = "Create update manager data";
inline constexpr const char* kGettingDescriptions = " Getting descriptions for all products";
inline constexpr const char* kUnknownSkuOrId = "Server gave an unknown sku/product_id: ";
inline constexpr const char* kCouldNotGetInfo = " Could not get product information for ";
// The leading colon makes this and the next text suffixes to a product named before them.
inline constexpr const char* kInvalidDescription = ": invalid description data";
inline constexpr const char* kInvalidResponse = ": invalid response (no response or invalid json format";
inline constexpr const char* kCouldNotConnect = " Could not connect to resources server.";
inline constexpr const char* kRequestFailed = " Could not ask the resources server: ";
// Opens a single quote that the URL and a closing quote complete.
inline constexpr const char* kNoInstallerFileName = "No installer file name in the download URL '";

// Downloads
inline constexpr const char* kAttemptDownload = " Attempt to launch download for ";
// Starts with ')', so it closes a parenthesis opened earlier in the same line; a status text can
// follow it.
inline constexpr const char* kButStatusIs = ") but status is ";
inline constexpr const char* kLaunchDownload = " Launch download for ";
inline constexpr const char* kCannotDownload = "Can't download the installer of ";
inline constexpr const char* kCannotCreateDownloadDir = "Can't create download dir '";
// ProcessDownloadState follows this with the installer file's path, ": " and the exception text
// when the confirm file cannot be written; the status then becomes download error.
inline constexpr const char* kConfirmFailed = "Could not record the verified download ";
// ProcessState follows this with sku, " (", type, ") switch from ", the old status and the new
// status, whenever the status a tick compares has changed.
inline constexpr const char* kStateForProduct = "State for product ";

// Installs
inline constexpr const char* kInstallNotAvailable = ") but installer is not available.";
// Like kButStatusIs, this and the next text begin by closing a parenthesis.
inline constexpr const char* kUninstallNotAvailable = ") but uninstaller is not available.";
inline constexpr const char* kUninstallBusy = ") but download or install is in progress.";
inline constexpr const char* kInstallOf = "Install of product '";
// This text and the next are outcome words for an install line.
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kFailedOrCancelled = "failed or was cancelled";
// Begins by closing the quote that kInstallOf opens around the product's name.
inline constexpr const char* kDisappeared = "' disapeared after install.";

}  // namespace Vandrel::UpdateManager::Messages
