/*
 * Sets up the updater's log file and the logger's threshold, which comes from the "log_level" line
 * of the settings file. The threshold is set whether or not the file opened, so it applies even
 * when no file sink was installed.
 */
#include "RunLog.h"

#include "KeyValueLines.h"
#include "ReleaseSelection.h"
#include "logger/LogCategories.h"

#include <memory>

namespace Vandrel::Updater {

const char* const kLogFileName = "updater.log";
const RotatingLogFile::Limits kLogFileLimits{1 << 20, 3};

namespace {
const char* const kLogLevelKey = "log_level";
constexpr ELogLevel kDefaultThreshold = notice;
}  // namespace

ELogLevel ReadLogThreshold(std::string& problem)
{
    problem.clear();
    std::string text;
    // An unreadable settings file keeps the level notice, and `problem` then holds the reader's
    // reason.
    if (!UpdateManager::ReadSettingsFile(text, problem))
        return kDefaultThreshold;
    ELogLevel threshold = kDefaultThreshold;
    std::string unused;
    KeyValueLines::Parse(
        text, KeyValueLines::BadLines::kSkip, KeyValueLines::CarriageReturns::kDrop,
        [&](const std::string& key, const std::string& value) {
            // Other keys are skipped. Each "log_level" line overwrites both the threshold and the
            // problem, so the last such line decides.
            if (key != kLogLevelKey)
                return true;
            const std::optional<ELogLevel> level = LevelNamed(value);
            if (level) {
                threshold = *level;
                problem.clear();
            } else {
                threshold = kDefaultThreshold;
                problem = "\"" + value + "\" is no log level (debug, info, notice, warning, error, except, assert)";
            }
            return true;
        },
        unused);
    return threshold;
}

bool StartLogFile(const std::string& folder, std::string& error)
{
    CLog& log = CSingleton<CLog>::getInstance();
    bool opened = false;
    // An empty folder skips the open but still sets the threshold below.
    if (folder.empty()) {
        error = "no home folder is known";
    } else if (std::unique_ptr<RotatingLogFile> file =
                   RotatingLogFile::Open(folder, kLogFileName, kLogFileLimits, error)) {
        // The logger writes its last lines while the process ends, after every other object of this
        // program may be gone: the sink is never destroyed (the system closes its file).
        log.setWorkerSink(file.release());
        opened = true;
    }
    std::string problem;
    log.setDefaultThreshold(ReadLogThreshold(problem));
    if (!problem.empty())
        Log(LogCategory::kInit, warning, "The settings file ", UpdateManager::SettingsFilePath(), ": ", problem,
            "; the log keeps the level notice");
    return opened;
}

}  // namespace Vandrel::Updater
