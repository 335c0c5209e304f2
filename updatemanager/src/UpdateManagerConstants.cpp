#include "UpdateManager.h"

#ifndef UPDATER_PROD_SERVER
#define UPDATER_PROD_SERVER "https://resources.vandrel.com"
#endif

namespace Vandrel::UpdateManager {

const std::string UpdateManager::kNativePlatform = "mac";
const std::string UpdateManager::kProdServer = UPDATER_PROD_SERVER;

} // namespace Vandrel::UpdateManager
