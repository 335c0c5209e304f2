/*
 * Defines the manager's string constants. The production server comes from the UPDATER_PROD_SERVER
 * build macro when it is defined, and the native platform word is taken from Signing.
 */
#include "UpdateManager.h"

#include "ReleaseStatement.h"

#ifndef UPDATER_PROD_SERVER
#define UPDATER_PROD_SERVER "https://resources.vandrel.com"
#endif

namespace Vandrel::UpdateManager {

const std::string UpdateManager::kNativePlatform = Signing::kNativePlatform;
const std::string UpdateManager::kProdServer = UPDATER_PROD_SERVER;
const std::string UpdateManager::kHelperName = "InstallHelper";
const std::string UpdateManager::kHelperIdentifier = "com.Vandrel.InstallHelper";
const std::string UpdateManager::kDefaultDownloadDirectory = "~/Downloads/";

}  // namespace Vandrel::UpdateManager
