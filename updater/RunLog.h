#pragma once
// The updater's log file: "updater.log" in the user's log folder (Platform::UserLogFolder), written
// by the logger's worker, rotated at kLogFileLimits, private to the user (see logger/LogFile.h).
//
// Its threshold is the setting "log_level" of the user's settings file (updater.conf), one of the
// level names "debug", "info", "notice", "warning", "error", "except", "assert"; "notice" when the
// file or the line is missing. A value that is no level name is logged and "notice" is used.
//
// Called once, on the main thread, before the window starts.

#include "logger/CLog.h"
#include "logger/LogFile.h"

#include <string>

namespace Vandrel::Updater {

extern const char* const kLogFileName;  // "updater.log"
extern const RotatingLogFile::Limits kLogFileLimits;

// The level the settings file names for the log file; what is wrong with it is in `problem`.
ELogLevel ReadLogThreshold(std::string& problem);

// Opens the log file in `folder` and makes it the logger's worker sink for the rest of the process,
// with every category at the threshold of the settings file. False, with the reason in `error`, when
// the file cannot be used; the logger's thresholds are set all the same.
bool StartLogFile(const std::string& folder, std::string& error);

}  // namespace Vandrel::Updater
