// Fills a reports database with COUNT reports through the store's own batched writer (spread over
// 90 days, eight releases, two channels, every outcome and ten failure reasons, all of product
// soft/APP), then times the aggregate over the raw rows that a summary would need without the daily
// roll-up, as the peer of the server's summary.
//   bench_reports DB COUNT
// Prints "filled N reports in S s (R reports/s)" and "raw-row aggregate: M ms".
#include "Reports.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

using namespace Vandrel::ResourceServer;

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::cerr << "usage: bench_reports DB COUNT\n";
        return 2;
    }
    const std::string path = argv[1];
    const std::uint64_t count = std::stoull(argv[2]);
    const char* reasons[] = {"disk_full",     "checksum",       "signature", "timeout",  "helper_refused",
                             "no_permission", "archive_broken", "http_404",  "http_503", "tls"};
    const auto started = std::chrono::steady_clock::now();
    {
        ReportStore store(path);
        const std::int64_t today = ReportStore::Today();
        std::uint64_t seed = 12345;
        for (std::uint64_t i = 0; i < count; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::uint32_t r = static_cast<std::uint32_t>(seed >> 33);
            Report report;
            report.type = "soft";
            report.sku = "APP";
            report.channel = r % 5 == 0 ? "beta" : "stable";
            report.from = "1." + std::to_string(r % 7) + ".0";
            report.to = "1." + std::to_string(r % 7 + 1) + ".0";
            report.outcome = kReportOutcomes[(r >> 8) % 16 < 10 ? 0 : (r >> 8) % 6];
            if (report.outcome != std::string("installed") && report.outcome != std::string("up_to_date"))
                report.reason = reasons[(r >> 12) % 10];
            report.bytes = r % 100000000;
            report.seconds = (r % 6000) / 10.0;
            report.bucket = static_cast<std::int32_t>(r % 10000);
            report.os = "Linux 6.1";
            report.updater = "3.2.0";
            // The queue is bounded: when it is full, wait for the writer.
            while (!store.Add(report, today - static_cast<std::int64_t>((r >> 16) % 90)))
                store.Flush();
        }
        store.Flush();
    }
    const double fill = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("filled %llu reports in %.1f s (%.0f reports/s)\n", static_cast<unsigned long long>(count), fill,
                count / fill);

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::cerr << "cannot open " << path << '\n';
        return 1;
    }
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT to_version, channel, outcome, reason, day, COUNT(*) FROM reports"
                       " WHERE type = 'soft' AND sku = 'APP' GROUP BY 1, 2, 3, 4, 5",
                       -1, &query, nullptr);
    const auto queried = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    while (sqlite3_step(query) == SQLITE_ROW)
        total += static_cast<std::uint64_t>(sqlite3_column_int64(query, 5));
    const double aggregate = std::chrono::duration<double>(std::chrono::steady_clock::now() - queried).count();
    sqlite3_finalize(query);
    sqlite3_close(db);
    if (total != count) {
        std::cerr << "the database holds " << total << " reports, not " << count << '\n';
        return 1;
    }
    std::printf("raw-row aggregate: %.1f ms\n", aggregate * 1000);
    return 0;
}
