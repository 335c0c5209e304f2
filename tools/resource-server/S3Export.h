#pragma once
// S3Export: puts the static tree that Export writes (Export.h) into a bucket of an S3-compatible object
// store under a prefix, for a CDN or the store itself to serve at the base URL:
//
// 1. The tree is written into a private stage, a hidden folder beside the release folder (its files
//    are links to the releases' own; in the temporary folder, as copies, when no folder can be made
//    there), and the prefix is listed once.
// 2. Only what changed is sent: an object whose size and ETag match the file's MD5 (or, for a file
//    sent in parts, the ETag a multipart upload of it with ObjectStore's part size has) is skipped.
// 3. In an order where no answer ever names a missing object: the files under files/ (installers,
//    deltas, signatures), then the statements, then the keys document, then the answers. The first
//    failure ends the export (after ObjectStore's retries); the answers are sent only once every file
//    is up, so an export that fails or is killed leaves the previous answers, whose files are still
//    there, or new ones whose files are all there.
// 4. With `prune`, once every answer is up, every object under the prefix that the tree does not hold
//    is deleted: answers first, then the keys document, then files, so no answer left names one.
// With `dryRun` the store is only listed; each line says what would be sent or deleted.
//
// Each object gets the Content-Type and Cache-Control that the nginx example serves it with: a year for
// files, five minutes for statements and the keys document, a minute for answers.
//
// A plain function, run on the caller's thread.

#include "Export.h"
#include "ObjectStore.h"

#include <functional>
#include <string>

namespace Vandrel::ResourceServer {

struct StoreExportOptions {
    std::string root;
    std::string to;        // "s3://BUCKET" or "s3://BUCKET/PREFIX"
    std::string endpoint;  // path-style store; empty: AWS
    std::string region;    // empty: AWS_REGION, AWS_DEFAULT_REGION, else us-east-1
    std::string baseUrl;
    bool prune = false;
    bool dryRun = false;
    unsigned pageSize = 1000;  // keys per listing page
    ObjectStoreOptions store;  // retries and part size; bucket, endpoint, region and credentials are set here
};

// What an export moved, for its last report line and for callers that measure it.
struct StoreExportSummary {
    std::size_t uploaded = 0;
    std::size_t unchanged = 0;
    std::size_t deleted = 0;
    std::uint64_t bytesSent = 0;
};

// `getEnv` reads the environment (credentials, region, TMPDIR). `report` gets one line per object sent
// or deleted (or that would be, with dryRun) and a summary; `error` the reason for any other outcome
// than kExported: kBadInput for a bad location or URL or no credentials, kBadRoot, kFailed.
ExportStatus ExportToStore(const StoreExportOptions& options, const std::function<const char*(const char*)>& getEnv,
                           const std::function<void(const std::string&)>& report, std::string& error,
                           StoreExportSummary* summary = nullptr);

// The bucket and the prefix ("" or ending in "/") of "s3://BUCKET[/PREFIX]"; false when it is not one.
bool ParseStoreLocation(const std::string& location, std::string& bucket, std::string& prefix);

}  // namespace Vandrel::ResourceServer
