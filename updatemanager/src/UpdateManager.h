#pragma once
// UpdateManager: the update engine. This header carries its build-wide constants; the engine's
// operations are added beside them as the engine grows.

#include <string>

namespace Vandrel::UpdateManager {

class UpdateManager {
public:
    static const std::string kNativePlatform;  // "mac": the platform word of the resource-server query
    static const std::string kProdServer;      // the production resource server (a build setting)
};

} // namespace Vandrel::UpdateManager
