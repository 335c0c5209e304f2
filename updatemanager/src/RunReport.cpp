/*
 * Builds and sends the end-of-run report. RunReportJson passes each field through Word, which
 * keeps a text only within a length limit and a character set free of quotes and backslashes, so
 * no value needs escaping inside its JSON string. ReportsEnabled reads the reports key from the
 * same settings file that ReleaseSelection reads. SendRunReport joins these: it starts a
 * ReportSender and waits up to its budget. The sender and its detached worker share one Shared
 * block through a shared_ptr, so the worker can outlive the sender, whose destructor only raises
 * cancel and cuts the connection.
 */
#include "RunReport.h"

#include "FileUtils.h"
#include "KeyValueLines.h"
#include "ReleaseSelection.h"
#include "ReleaseStatement.h"
#include "logger/CLog.h"
#include "logger/LogCategories.h"
#include "resources/ClientSession.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <fcntl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef UPDATER_REPORTS_DEFAULT
// Reports are on unless the build defines UPDATER_REPORTS_DEFAULT as 0.
#define UPDATER_REPORTS_DEFAULT 1
#endif

namespace Vandrel::UpdateManager {

const char* const kOutcomeInstalled = "installed";
const char* const kOutcomeUpToDate = "up_to_date";
const char* const kOutcomeRefused = "refused";
const char* const kOutcomeDownloadFailed = "download_failed";
const char* const kOutcomeInstallFailed = "install_failed";
const char* const kOutcomeCancelled = "cancelled";

namespace {

// `text` when it is at most `max` bytes of letters, digits and `extra`; else empty.
std::string Word(const std::string& text, std::size_t max, const char* extra)
{
    const std::string others(extra);
    // Bytes go through unsigned char, as std::isalnum requires. Word("2.0.1", 32, ".") keeps the
    // text, while Word("2.0 beta", 32, ".") gives "".
    const bool fits = text.size() <= max && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
                          return std::isalnum(c) || others.find(static_cast<char>(c)) != std::string::npos;
                      });
    return fits ? text : std::string();
}

void Field(std::ostringstream& out, const char* name, const std::string& text)
{
    // Empty text, whether absent or rejected by Word, leaves the field out entirely.
    if (!text.empty())
        out << ",\"" << name << "\":\"" << text << '"';
}

}  // namespace

std::string RunReportJson(const RunReport& report)
{
    std::ostringstream out;
    // type, sku and outcome are always written, as "" when Word rejects them.
    out << "{\"type\":\"" << Word(report.type, 64, "._-") << "\",\"sku\":\"" << Word(report.sku, 64, "._-")
        << "\",\"outcome\":\"" << Word(report.outcome, 32, "_") << '"';
    Field(out, "channel", Word(report.channel, 64, "-"));
    Field(out, "from", Word(report.from, 32, "."));
    Field(out, "to", Word(report.to, 32, "."));
    Field(out, "reason", Word(report.reason, 48, "_"));
    Field(out, "os", Word(report.os, 48, " ._-"));
    Field(out, "updater", Word(report.updater, 32, "._+-"));
    char seconds[32];
    // The clamp keeps the number between 0 and 1e6, so "%.3f" fits the buffer; 1.23456 is written
    // as 1.235.
    std::snprintf(seconds, sizeof seconds, "%.3f", std::clamp(report.seconds, 0.0, 1e6));
    out << ",\"delta\":" << (report.delta ? "true" : "false") << ",\"bytes\":" << report.bytes
        << ",\"seconds\":" << seconds << ",\"bucket\":" << std::min<std::uint32_t>(report.bucket, 9999) << '}';
    return out.str();
}

std::string OsWord()
{
    std::string word = Signing::kNativePlatform;
    utsname names{};
    if (::uname(&names) == 0) {
        std::string release = names.release;
        // The kernel release keeps only letters, digits, '.' and '-', and at most 40 of them, so
        // it stays within the os field's character set.
        release.erase(std::remove_if(release.begin(), release.end(),
                                     [](unsigned char c) { return !std::isalnum(c) && c != '.' && c != '-'; }),
                      release.end());
        word += " " + release.substr(0, 40);
    }
    return word;
}

std::string ReportsUrl(const std::string& server)
{
    std::string base = server;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/api/reports";
}

ProcessSetting<bool>& ReportsDefaultSetting()
{
    static ProcessSetting<bool> setting(UPDATER_REPORTS_DEFAULT != 0);
    return setting;
}

bool ReportsEnabled()
{
    const bool byDefault = ReportsDefaultSetting().Get();
    const std::string path = ConfigFolderSetting().Get() + "/" + kSettingsFileName;
    std::string text;
    std::string reason;
    // Any failure to read, a missing file included, keeps the build default without a log.
    if (FileUtils::ReadRegularFileAt(AT_FDCWD, path, 4096, FileUtils::FinalLink::kRefuse, text, reason) !=
        FileUtils::ReadResult::kRead)
        return byDefault;
    std::string value;
    bool seen = false;
    bool bad = false;
    // With kSkip, malformed lines are passed over here, so a file that ReadFollowedChannel rejects
    // as a whole can still set reports. The callback always returns true.
    KeyValueLines::Parse(
        text, KeyValueLines::BadLines::kSkip, KeyValueLines::CarriageReturns::kDrop,
        [&](const std::string& key, const std::string& v) {
            if (key != "reports")
                return true;
            // Once set, `bad` stays set: any repeat of the key, even with the same value, or any
            // value but on or off, sets the key aside.
            bad = bad || seen || (v != "on" && v != "off");
            seen = true;
            value = v;
            return true;
        },
        reason);
    if (bad) {
        Log(LogCategory::kUpdateManager, warning, "Ignored reports= in ", path,
            " (it is written reports=on or reports=off, once)");
        return byDefault;
    }
    // Without a reports line, the build default holds.
    return seen ? value == "on" : byDefault;
}

// State held by both the sender and its worker. `mutex` guards finished and status; `sessionMutex`
// guards wire, so the destructor and the worker never touch wire at the same time.
struct ReportSender::Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int status = 0;
    std::atomic<bool> cancel{false};
    std::mutex sessionMutex;
    SessionWire* wire = nullptr;  // while the worker's session lives
};

ReportSender::ReportSender(const std::string& url, const std::string& body) : mShared(std::make_shared<Shared>())
{
    // The worker holds its own copies of shared, url and body and never touches the ReportSender,
    // which may be gone before it ends.
    std::thread([shared = mShared, url, body] {
        int status = 0;
        try {
            const Poco::URI uri(url);
            auto session = GetClientSession(uri.getScheme() == "https", uri.getHost(), uri.getPort());
            // Forgets the session for the owner's interrupt before the session goes, however it goes.
            struct Forget {
                // Declared after the session, so it is destroyed before it (locals go in reverse
                // order), and wire is cleared while the session still exists.
                Shared& shared;
                ~Forget()
                {
                    std::lock_guard<std::mutex> lock(shared.sessionMutex);
                    shared.wire = nullptr;
                }
            } forget{*shared};
            // Only a SessionWire session gets the 2-second connect limit tied to the cancel flag
            // and can be interrupted; any other session has only the 2-second timeout below.
            auto* wire = dynamic_cast<SessionWire*>(session.get());
            if (wire) {
                TransferLimits limits;
                limits.connectTimeout = std::chrono::seconds(2);
                wire->SetConnectLimits(&shared->cancel, limits);
                // wire is made visible to the destructor only after its limits are set.
                std::lock_guard<std::mutex> lock(shared->sessionMutex);
                shared->wire = wire;
            }
            session->setTimeout(Poco::Timespan(2, 0));
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathEtc(),
                                           Poco::Net::HTTPRequest::HTTP_1_1);
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
            // cancel is checked before sending and again before receiving, so a sender destroyed
            // early skips the rest, and status stays 0.
            if (!shared->cancel)
                session->sendRequest(request) << body;
            Poco::Net::HTTPResponse response;
            if (!shared->cancel) {
                session->receiveResponse(response);
                status = response.getStatus();
            }
        } catch (...) {
            // A report that cannot be sent is dropped.
        }
        {
            // finished is set under the mutex before the notify, so WaitUntil's predicate cannot
            // miss it.
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->finished = true;
            shared->status = status;
        }
        shared->done.notify_all();
    }).detach();
}

ReportSender::~ReportSender()
{
    // cancel is raised before the lock, so a worker that has not made its wire visible yet sees
    // cancel at its next check.
    mShared->cancel = true;
    std::lock_guard<std::mutex> lock(mShared->sessionMutex);
    if (mShared->wire)
        mShared->wire->InterruptConnection();
}

bool ReportSender::WaitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mShared->mutex);
    mShared->done.wait_until(lock, deadline, [this] { return mShared->finished; });
    // A finished worker with status 0 got no answer (failure or cancel), which counts as not
    // reported.
    return mShared->finished && mShared->status != 0;
}

int ReportSender::Status() const
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    return mShared->status;
}

void SendRunReport(const std::string& server, const RunReport& report, std::chrono::milliseconds budget)
{
    try {
        // Without a server, or with reports off, no worker is started.
        if (server.empty() || !ReportsEnabled())
            return;
        const auto deadline = std::chrono::steady_clock::now() + budget;
        // The sender is destroyed at the end of this scope, cancelling a worker still running past
        // the deadline.
        ReportSender sender(ReportsUrl(server), RunReportJson(report));
        if (sender.WaitUntil(deadline))
            Log(LogCategory::kUpdateManager, info, "Reported the run's outcome (", report.outcome, "): status ",
                sender.Status());
        else
            Log(LogCategory::kUpdateManager, info, "The run's outcome was not reported");
    } catch (...) {
        // Reporting never fails the run.
    }
}

}  // namespace Vandrel::UpdateManager
