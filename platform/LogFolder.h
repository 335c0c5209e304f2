#pragma once
// LogFolder: where this user's log files go, as each system names its per-user log folder.
//
//   Linux: "$XDG_STATE_HOME/vandrel/logs" when that variable holds an absolute path, else
//          "~/.local/state/vandrel/logs"
//   macOS: "~/Library/Logs/Vandrel"
//
// Plain function; reads the environment on each call.

#include <string>

namespace Vandrel::Platform {

// The folder, or "" when no home folder is known (HOME unset or not an absolute path).
std::string UserLogFolder();

}  // namespace Vandrel::Platform
