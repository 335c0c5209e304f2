#pragma once
// RunReport: what one run of the updater tells its server about how it ended, once, at its end:
// POST <server>/api/reports with a small JSON object (RunReportJson). It names the product, the
// versions, the outcome with a short reason code, the rollout bucket, the platform word with the
// system's version and the updater's version: nothing that names the user or the machine, and no
// free text (a field whose text falls outside its word set is left out).
//
// The report goes out on a worker (ReportSender) and the run waits for it a bounded time only; what
// becomes of it is never the run's concern: a server without the endpoint refuses it, an unreachable
// one times out, and both are ignored. "reports=off" in the settings file (ReleaseSelection.h) turns
// reports off; ReportsDefaultSetting holds the build's default ("reports=on" turns them on where the
// build has them off).
//
// Threads: the functions are plain; a ReportSender is owned by one thread, its worker is its own.

#include "ProcessSetting.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Vandrel::UpdateManager {

// The outcomes a run ends with.
extern const char* const kOutcomeInstalled;       // "installed"
extern const char* const kOutcomeUpToDate;        // "up_to_date"
extern const char* const kOutcomeRefused;         // "refused"
extern const char* const kOutcomeDownloadFailed;  // "download_failed"
extern const char* const kOutcomeInstallFailed;   // "install_failed"
extern const char* const kOutcomeCancelled;       // "cancelled"

struct RunReport {
    std::string type = "soft";
    std::string sku;
    std::string channel = "stable";
    std::string from;  // the installed version
    std::string to;    // the offered version, empty when none was offered
    std::string outcome;
    std::string reason;  // a short code in lowercase letters, digits and '_'
    bool delta = false;
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::uint32_t bucket = 0;
    std::string os;  // OsWord()
    std::string updater;
};

// The JSON body of `report`.
std::string RunReportJson(const RunReport& report);

// The platform word of this build and the system's version ("linux 6.1.0-18-amd64").
std::string OsWord();

// Where reports to `server` (a URL such as https://updates.example.com) go.
std::string ReportsUrl(const std::string& server);

// Whether runs report by default (a build setting); tests set it.
ProcessSetting<bool>& ReportsDefaultSetting();

// Whether this run reports: the settings file's "reports=on|off", else the default. A file that
// repeats the key or gives it another value is logged and the default holds.
bool ReportsEnabled();

class ReportSender {
public:
    // Starts sending `body` to `url` on a worker.
    ReportSender(const std::string& url, const std::string& body);
    // Stops a worker that has not finished (its connection is cut) and leaves it to end on its own.
    ~ReportSender();
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    // Waits until the worker is done or `deadline` passes; true when the server answered (any status).
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);
    // The answer's status; 0 when none came.
    int Status() const;

    struct Shared;

private:
    std::shared_ptr<Shared> mShared;
};

// Sends `report` to `server` when reports are on, waiting at most `budget`. Never throws.
void SendRunReport(const std::string& server, const RunReport& report,
                   std::chrono::milliseconds budget = std::chrono::milliseconds(2000));

}  // namespace Vandrel::UpdateManager
