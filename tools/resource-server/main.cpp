// resource-server: serves a release folder to the updater (see ReleaseFolder.h for its layout).
//
//   resource-server --root FOLDER [--host HOST] [--port PORT] [--rate BYTES] [--drop-after BYTES]
//                   [--reports-db FILE] [--reports-per-minute N]
//                   [--auto-halt --key PRIVATE.pem [--halt-after N] [--halt-share P]]
//                   [--dashboard-token-file FILE --key PRIVATE.pem]
//   resource-server sign --root FOLDER --key PRIVATE.pem [--expiry-days DAYS] [--counter N] [--platform WORD]
//                        [--no-expiry] [--force]
//   resource-server publish --root FOLDER --sku SKU --version V [options] INSTALLER   (see Publish.h)
//   resource-server export --root FOLDER --out DIR --base-url URL                     (see Export.h)
//   resource-server export --root FOLDER --to s3://BUCKET/PREFIX --base-url URL ...   (see S3Export.h)
//   resource-server rollout --root FOLDER --key PRIVATE.pem ... (--halt | --complete)  (see Rollout.h)
//   resource-server --help                                                            (the manual)
//
// The sign command writes "<installer>.sig" and the signed statement "<installer>.statement" (with
// its ".sig") beside the installer of every release and exits: 0 when
// all are signed, 2 for a bad command line, 3 for a release folder that cannot be read, 5 when a
// file cannot be signed.
// The first line on standard output is the port it listens on (useful with --port 0); request and
// warning lines go to standard error. Runs until SIGINT, SIGTERM or SIGHUP.
// Exit status: 0 after a signal, 2 for a bad command line, 3 for a release folder that cannot be
// served, 4 when the address cannot be listened on. Publish and export add 6 (the version exists),
// 7 (the version is not newer than the latest) and 8 (a file cannot be read or written).

#include "Dashboard.h"
#include "Export.h"
#include "LineWriter.h"
#include "Publish.h"
#include "ResourceServer.h"
#include "Rollout.h"
#include "RolloutHealth.h"
#include "S3Export.h"
#include "SignReleases.h"
#include "TextCodes.h"
#include "stlutils.h"

#include <Poco/Exception.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

using namespace Vandrel::ResourceServer;

namespace {

// Usage prints this to standard error after the problem line. --help prints the longer kManual
// instead.
constexpr const char* kUsage =
    "Usage: resource-server --root FOLDER [--host HOST] [--port PORT] [--rate BYTES] [--drop-after BYTES]\n"
    "               [--reports-db FILE [--reports-per-minute N] [--auto-halt --key PRIVATE.pem [--halt-after N]\n"
    "               [--halt-share P]]] [--dashboard-token-file FILE --key PRIVATE.pem]\n"
    "       resource-server sign --root FOLDER --key PRIVATE.pem [--expiry-days DAYS] [--counter N] [--platform WORD]\n"
    "               [--no-expiry] [--force]\n"
    "       resource-server publish --root FOLDER --sku SKU [--type TYPE] --version V [--name NAME] [--product-id ID]\n"
    "               [--notes FILE] [--platform WORD] [--min-os V] [--max-os V] [--key PRIVATE.pem]\n"
    "               [--expires DAYS | --no-expiry] [--replace] [--allow-older] [--channel NAME]\n"
    "               [--rollout DAYS] [--critical] [--deltas N] [--link-speed MBPS] [--force] INSTALLER\n"
    "       resource-server export --root FOLDER --out DIR --base-url URL\n"
    "       resource-server export --root FOLDER --to s3://BUCKET/PREFIX [--endpoint URL] [--region R]\n"
    "               [--prune] [--dry-run] --base-url URL\n"
    "       resource-server rollout --root FOLDER --key PRIVATE.pem --product PRODUCT --version VERSION\n"
    "                               [--type TYPE] (--halt | --complete)\n"
    "  --root FOLDER       the release folder to serve\n"
    "  --host HOST         the address to listen on (default 127.0.0.1)\n"
    "  --port PORT         the port to listen on; 0 picks a free one (default 8080)\n"
    "  --rate BYTES        send each file at most this many bytes per second\n"
    "  --drop-after BYTES  cut the first transfer of each file after this many bytes\n"
    "  --reports-db FILE   take install reports (POST /api/reports) into this SQLite database\n"
    "  --reports-per-minute N  reports one client address may send each minute (default 20)\n"
    "  --auto-halt         with --key PRIVATE.pem and --reports-db: halt a staged rollout once it has\n"
    "                      --halt-after N reports (default 50) and --halt-share P % of them (default 5)\n"
    "                      failed to download or install\n"
    "  --dashboard-token-file FILE  with --key: the maker's token (a file only its owner may read); the\n"
    "                      dashboard (GET /dashboard) halts and completes rollouts for whoever gives it\n"
    "  --key PRIVATE.pem   sign: the maker's Ed25519 private key (openssl genpkey -algorithm ed25519)\n"
    "  --expiry-days DAYS  sign: the statements expire DAYS days after signing (default 30)\n"
    "  --no-expiry         sign, publish: the statements never expire\n"
    "  --counter N         sign: the first statement's counter (default: the signing time in seconds)\n"
    "  --platform WORD     sign: the platform of releases whose release.json names none (default mac)\n"
    "  --force             sign, publish: sign with a key that keys.txt does not list, and (sign) over\n"
    "                      statements whose rollout, critical mark or deltas cannot be kept\n"
    "  publish: --sku, --version and --type (default soft) name the release; --name and --product-id go into\n"
    "  product.json; --notes FILE becomes its release notes; --platform, --min-os and --max-os limit it;\n"
    "  --key signs it (its statement expires in 30 days, or --expires DAYS, or never with --no-expiry); --replace and "
    "--allow-older let it replace a\n"
    "  published version or be older than the latest; --channel puts it into a channel, --rollout DAYS\n"
    "  rolls it out over DAYS days and --critical sends it to everyone at once (both need --key); with --key,\n"
    "  deltas from the N latest earlier releases (default 3, 0 for none) are made and listed, each of the\n"
    "  kind a user waits least for at --link-speed MBPS (default 20 MB/s).\n"
    "  export: writes the static tree of FOLDER to DIR (a symbolic link), with permalinks under URL;\n"
    "  with --to it uploads what changed of that tree to an S3 bucket instead.\n"
    "The port is printed on the first line of standard output. The sign command writes\n"
    "<installer>.sig and the signed statement <installer>.statement (with its .sig) beside the\n"
    "installer of every release of the folder.\n"
    "resource-server --help shows the manual.\n";

// The manual that --help prints.
constexpr const char* kManual =
    "NAME\n"
    "    resource-server - serve, publish and export an updater's release folder\n"
    "\n"
    "SYNOPSIS\n"
    "    resource-server --root FOLDER [--host HOST] [--port PORT] [--rate BYTES] [--drop-after BYTES]\n"
    "                    [--reports-db FILE [--reports-per-minute N] [--auto-halt --key PRIVATE.pem\n"
    "                    [--halt-after N] [--halt-share P]]] [--dashboard-token-file FILE --key PRIVATE.pem]\n"
    "    resource-server sign --root FOLDER --key PRIVATE.pem [--expiry-days DAYS] [--counter N] [--platform WORD]\n"
    "                    [--no-expiry] [--force]\n"
    "    resource-server publish --root FOLDER --sku SKU [--type TYPE] --version V [--name NAME]\n"
    "                    [--product-id ID] [--notes FILE] [--platform WORD] [--min-os V] [--max-os V]\n"
    "                    [--key PRIVATE.pem] [--expires DAYS | --no-expiry] [--replace] [--allow-older]\n"
    "                    [--channel NAME] [--rollout DAYS] [--critical] [--deltas N] [--link-speed MBPS]\n"
    "                    [--force] INSTALLER\n"
    "    resource-server rollout --root FOLDER --key PRIVATE.pem --product PRODUCT --version VERSION\n"
    "                    [--type TYPE] (--halt | --complete)\n"
    "    resource-server export --root FOLDER --out DIR --base-url URL\n"
    "    resource-server export --root FOLDER --to s3://BUCKET[/PREFIX] [--endpoint URL] [--region R]\n"
    "                    [--prune] [--dry-run] --base-url URL\n"
    "    resource-server --help\n"
    "\n"
    "DESCRIPTION\n"
    "    A release folder holds TYPE/PRODUCT/VERSION/INSTALLER, with optional product.json,\n"
    "    release.json and release-notes.html (see the README). Without a command the program serves\n"
    "    it: GET /api/resources/TYPE/IDS/PLATFORM/latest answers with the latest release of each\n"
    "    product, /files/TYPE/PRODUCT/VERSION/FILE serves the installers and the files beside them\n"
    "    (signatures, statements, deltas; with Range requests), and /keys.txt the maker's keys\n"
    "    document. The port is printed on the first line of standard output and one line per request\n"
    "    goes to standard error; it runs until SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "    sign writes <installer>.sig and the signed release statement <installer>.statement (with its\n"
    "    .sig) beside the installer of every release of the folder. The deltas the statement it replaces\n"
    "    lists are kept while their files still have the size and SHA-256 stated; any other is dropped\n"
    "    with a line on standard error.\n"
    "\n"
    "    publish puts INSTALLER into the folder as release VERSION of the product SKU, writes its\n"
    "    release.json (and release-notes.html), signs it when a key is given, and prints what it did.\n"
    "    The release is built in a temporary folder and renamed into place, so a server reading the\n"
    "    folder never sees half a release, and a publish that is interrupted leaves no release behind.\n"
    "    A signed release also gets deltas, INSTALLER.from-V.vdelta, that rebuild INSTALLER from the\n"
    "    installer of each of the latest earlier releases V for its platform (stable ones and those of\n"
    "    its channel first), and its statement lists them, so that an updater that kept one of those\n"
    "    installers downloads only the delta. A delta that is not below 90 % of the installer's size\n"
    "    is left out, and an earlier release whose installer cannot be read is skipped; both are\n"
    "    reported, neither fails the publish. One line per delta made gives its size and its share of\n"
    "    the installer.\n"
    "\n"
    "    export writes a static tree for any web server: the answer for each product and platform\n"
    "    (api/resources/TYPE/ID/PLATFORM/latest, by SKU and by product id, byte for byte what the\n"
    "    server would answer), the files under files/ (installers, signatures, statements and the\n"
    "    deltas the statements list), and keys.txt. DIR is a symbolic link that is switched to the\n"
    "    new tree at once; the previous tree is removed. A request about several products at once\n"
    "    (IDS \"A;B\") needs the server itself. Installers unchanged since the previous export are\n"
    "    hard links to the previous tree's files, not copies.\n"
    "\n"
    "    export --to uploads the same tree to an S3 bucket under PREFIX, signed with AWS Signature\n"
    "    V4. Credentials come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, or\n"
    "    from the profile AWS_PROFILE (default \"default\") of AWS_SHARED_CREDENTIALS_FILE (default\n"
    "    ~/.aws/credentials); the region from --region, AWS_REGION or AWS_DEFAULT_REGION (default\n"
    "    us-east-1). The prefix is listed once and only objects whose size or MD5 differ are sent:\n"
    "    first the files, then the statements, then the keys document, then the answers, so that no\n"
    "    answer ever names a missing object. Large files go up in parts; a request that fails with\n"
    "    5xx or throttling is tried again after a pause.\n"
    "\n"
    "OPTIONS\n"
    "  Serving\n"
    "    --root FOLDER       the release folder to serve (required)\n"
    "    --host HOST         the address to listen on (default 127.0.0.1)\n"
    "    --port PORT         the port to listen on; 0 picks a free one (default 8080)\n"
    "    --rate BYTES        send each file at most this many bytes per second\n"
    "    --drop-after BYTES  cut the first transfer of each file after this many bytes\n"
    "    --reports-db FILE   take install reports (POST /api/reports) into this SQLite database;\n"
    "                        GET /api/reports/summary?type=TYPE&sku=SKU sums them up per release\n"
    "    --reports-per-minute N  reports one client address may send each minute (default 20)\n"
    "    --auto-halt         with --key PRIVATE.pem and --reports-db: halt a staged rollout (as rollout\n"
    "                        --halt does) once its release has --halt-after N reports (default 50) and\n"
    "                        --halt-share P % of them (default 5) failed to download or install\n"
    "    --dashboard-token-file FILE  with --key: the maker's token, read once from FILE (a regular file\n"
    "                        that neither its group nor others may read; 16 to 256 characters). The\n"
    "                        pages under /dashboard show each product's releases, rollouts, reports and\n"
    "                        adoption; with the token they halt and complete rollouts. Without it they\n"
    "                        are read-only\n"
    "  sign\n"
    "    --root FOLDER       the release folder (required)\n"
    "    --key PRIVATE.pem   the maker's Ed25519 private key (required)\n"
    "    --expiry-days DAYS  the statements expire DAYS days after signing (default 30)\n"
    "    --no-expiry         the statements never expire (an updater then cannot notice a mirror that\n"
    "                        keeps serving an old answer)\n"
    "    --counter N         the first statement's counter; each product's releases get the next ones in\n"
    "                        the order of their versions (default: the signing time in seconds, or one\n"
    "                        above the highest counter of the product's statements)\n"
    "    --platform WORD     the platform of releases whose release.json names none (default mac)\n"
    "    --force             sign with a key that the folder's keys.txt does not list, and over\n"
    "                        statements that verify with no key of the maker's (their rollout,\n"
    "                        critical mark and deltas are dropped)\n"
    "  publish\n"
    "    --root FOLDER       the release folder (required; must exist)\n"
    "    --sku SKU           the product's folder name (required)\n"
    "    --type TYPE         the product type (default soft)\n"
    "    --version V         the release's version, up to four numbers: 2.1.0 (required)\n"
    "    --name NAME         the product's name, written into product.json with its first release\n"
    "    --product-id ID     the product id, written into product.json with its first release\n"
    "    --notes FILE        the release notes (HTML), at most 1 MiB\n"
    "    --platform WORD     the one platform the release is for (default: every platform)\n"
    "    --min-os V          the oldest system version the release runs on\n"
    "    --max-os V          the newest system version the release runs on\n"
    "    --key PRIVATE.pem   sign the release with the maker's Ed25519 private key\n"
    "    --expires DAYS      with --key: the statement expires DAYS days after signing (default 30)\n"
    "    --no-expiry         with --key: the statement never expires\n"
    "    --replace           replace the release of the same version\n"
    "    --allow-older       publish a version that is not newer than the latest\n"
    "    --channel NAME      the release channel (lowercase letters, digits, '-'; default: stable)\n"
    "    --rollout DAYS      with --key: a staged rollout, from none to every installation in DAYS days\n"
    "    --critical          with --key: every installation takes the release at once\n"
    "    --deltas N          with --key: make deltas from the N latest earlier releases (default 3,\n"
    "                        at most 10; 0: none)\n"
    "    --link-speed MBPS   with --key: the download speed in MB/s (1 to 10000, default 20) at which the\n"
    "                        kind of each delta is chosen by the time a user waits: its bytes, then the\n"
    "                        rebuild as measured here; another kind that serves other links better is\n"
    "                        listed beside it\n"
    "    --force             with --key: sign with a key that the folder's keys.txt does not list\n"
    "    INSTALLER           the installer file (.zip, .dmg or .pkg); its file name is kept\n"
    "  export\n"
    "    --root FOLDER       the release folder (required)\n"
    "    --out DIR           the symbolic link to the exported tree; a real folder there is refused\n"
    "    --base-url URL      where the tree is served, e.g. https://updates.example.com\n"
    "    --to s3://BUCKET/PREFIX  upload to this bucket and prefix instead of writing DIR\n"
    "    --endpoint URL      an S3-compatible store (path-style), e.g. http://127.0.0.1:9000;\n"
    "                        default AWS (virtual-hosted)\n"
    "    --region R          the store's region\n"
    "    --prune             with --to: once the answers are up, delete every object under PREFIX\n"
    "                        that the tree does not hold\n"
    "    --dry-run           with --to: list the bucket and print what would be sent and deleted\n"
    "  rollout\n"
    "    --product, --version and --type (default soft) name the release; --halt freezes its rollout's\n"
    "    share where it stands, --complete ends the rollout (every installation); either re-signs the\n"
    "    release's statement with --key\n"
    "\n"
    "EXIT STATUS\n"
    "    0  served until a signal; signed, published or exported\n"
    "    2  a bad command line or a name that is not a plain name\n"
    "    3  a release folder that cannot be read\n"
    "    4  an address that cannot be listened on\n"
    "    5  a key or installer that cannot be used for signing\n"
    "    6  publish: the version is published already (see --replace)\n"
    "    7  publish: the version is not newer than the latest (see --allow-older)\n"
    "    8  publish, export: a file cannot be read or written, or DIR is not a symbolic link;\n"
    "       export --to: an upload failed (no answer naming a file not sent was uploaded)\n"
    "\n"
    "EXAMPLES\n"
    "    sign-release --new-key release.pem\n"
    "    resource-server publish --root releases --sku DEMO-SAMPLE --version 2.0.0 --name \"Sample Host\" \\\n"
    "        --key release.pem SampleHost-2.0.0.zip\n"
    "    resource-server export --root releases --out /srv/vandrel/catalog --base-url https://updates.example.com\n"
    "    resource-server export --root releases --to s3://updates-bucket/catalog --base-url "
    "https://cdn.example.com/catalog\n"
    "    resource-server --root releases --port 8080\n";

// Callers pass the largest value they accept as `max`; the text must satisfy ParseDecimal for
// `value` to be set.
bool ReadCount(const std::string& text, std::uint64_t max, std::uint64_t& value)
{
    return Vandrel::TextCodes::ParseDecimal(text, max, value);
}

// Exit status 2 is the one the manual gives for a bad command line.
int Usage(const std::string& problem)
{
    std::cerr << "resource-server: " << problem << "\n" << kUsage;
    return 2;
}

// There is no rollout command here: main hands "rollout" to RunRolloutCommand before this parser
// ever runs.
enum class Command { kServe, kSign, kPublish, kExport };

// What the words after the program name ask for: the server with its options, or a command with its
// folder (in options.root) and its own options.
struct CommandLine {
    Command command = Command::kServe;
    bool help = false;           // "--help" or "-h": print the manual, nothing else
    ServerOptions options;       // port 8080 unless given
    std::string key;             // sign: the private key file
    SignOptions signing;         // sign: expiry, counter and default platform of the statements
    PublishOptions publishing;   // publish (root and key are copied in once read)
    bool deltasGiven = false;    // publish: --deltas was given
    bool expiryGiven = false;    // sign, publish: --expiry-days, --expires or --no-expiry was given
    ExportOptions exporting;     // export (root is copied in once read)
    StoreExportOptions storing;  // export --to (root and base URL are copied in once read)
    std::string reportsDb;       // serve: the install reports' database
    bool autoHalt = false;       // serve: halt failing rollouts with --key
    std::string tokenFile;       // serve: the dashboard's token file
    HealthOptions health;        // serve: when a rollout fails too often
};

// Whether `word` (without any "=value") names an option of the command that takes a value.
bool IsOption(const std::string& word, Command command)
{
    // Only options that take a value are listed. Flags such as --force, --prune or --auto-halt are
    // recognised by ParseCommandLine before it calls this.
    switch (command) {
    case Command::kSign:
        return word == "--root" || word == "--key" || word == "--expiry-days" || word == "--counter" ||
               word == "--platform";
    case Command::kPublish:
        return word == "--root" || word == "--sku" || word == "--type" || word == "--version" || word == "--name" ||
               word == "--product-id" || word == "--notes" || word == "--platform" || word == "--min-os" ||
               word == "--max-os" || word == "--key" || word == "--expires" || word == "--channel" ||
               word == "--rollout" || word == "--deltas" || word == "--link-speed";
    case Command::kExport:
        return word == "--root" || word == "--out" || word == "--base-url" || word == "--to" || word == "--endpoint" ||
               word == "--region";
    case Command::kServe:
        break;
    }
    // Serve options include --key, which Missing later allows only with --auto-halt or
    // --dashboard-token-file.
    return word == "--root" || word == "--host" || word == "--port" || word == "--rate" || word == "--drop-after" ||
           word == "--reports-db" || word == "--reports-per-minute" || word == "--key" || word == "--halt-after" ||
           word == "--halt-share" || word == "--dashboard-token-file";
}

// Stores the value of a publish or export option (all but --expires are texts).
bool SetCommandOption(const std::string& word, const std::string& value, CommandLine& line, std::string& problem)
{
    // IsOption has already limited `word` to the current command's options, so one table can hold
    // both publish and export targets without mixing them.
    PublishOptions& publish = line.publishing;
    const std::pair<const char*, std::string*> texts[] = {{"--sku", &publish.sku},
                                                          {"--type", &publish.type},
                                                          {"--version", &publish.version},
                                                          {"--name", &publish.name},
                                                          {"--product-id", &publish.productId},
                                                          {"--notes", &publish.notes},
                                                          {"--min-os", &publish.minOs},
                                                          {"--max-os", &publish.maxOs},
                                                          {"--channel", &publish.channel},
                                                          {"--out", &line.exporting.out},
                                                          {"--base-url", &line.exporting.baseUrl},
                                                          {"--to", &line.storing.to},
                                                          {"--endpoint", &line.storing.endpoint},
                                                          {"--region", &line.storing.region}};
    for (const auto& [name, target] : texts) {
        if (word == name) {
            *target = value;
            return true;
        }
    }
    // Unlike sign, publish keeps an empty platform as it is, and Missing does not reject it.
    if (word == "--platform") {
        publish.platform = value;
    } else if (word == "--deltas") {
        std::uint64_t number = 0;
        // Zero is accepted and means no deltas; kMaxDeltas is the upper bound.
        if (!ReadCount(value, kMaxDeltas, number)) {
            problem = "--deltas must be a number from 0 to " + std::to_string(kMaxDeltas) + ", not " + value;
            return false;
        }
        publish.deltas = static_cast<std::size_t>(number);
        line.deltasGiven = true;
    } else if (word == "--link-speed") {
        std::uint64_t number = 0;
        // Zero passes ReadCount but is refused here, so the speed ranges from 1 to 10000.
        if (!ReadCount(value, 10000, number) || number == 0) {
            problem = "--link-speed must be a number of MB/s from 1 to 10000, not " + value;
            return false;
        }
        publish.linkMegabytesPerSecond = static_cast<double>(number);
    } else if (word == "--expires" || word == "--rollout") {
        std::uint64_t number = 0;
        // --expires and --rollout share the range of 1 to 36500 days; the ternary below picks the
        // field to store into.
        if (!ReadCount(value, 36500, number) || number == 0) {
            problem = word + " must be a positive number, not " + value;
            return false;
        }
        (word == "--expires" ? publish.expiryDays : publish.rolloutDays) = number;
        // expiryGiven is set by whichever of --expires or --no-expiry comes first. Any second one,
        // including a repeated --expires, is refused with this message.
        if (word == "--expires") {
            if (line.expiryGiven) {
                problem = "--expires and --no-expiry exclude each other";
                return false;
            }
            line.expiryGiven = true;
        }
    }
    return true;
}

// Stores the value of the option `word`; false with the problem when a number does not read.
bool SetOption(const std::string& word, const std::string& value, CommandLine& line, std::string& problem)
{
    std::uint64_t number = 0;
    // --root and --key are stored the same way for every command, before the per-command options
    // are handled.
    if (word == "--root") {
        line.options.root = value;
    } else if (word == "--key") {
        line.key = value;
    } else if (line.command == Command::kPublish || line.command == Command::kExport) {
        return SetCommandOption(word, value, line, problem);
    } else if (word == "--platform") {
        line.signing.platform = value;
    } else if (word == "--expiry-days" || word == "--counter") {
        // --counter may reach UINT64_MAX while --expiry-days stops at 36500. Zero is refused for
        // both, because --no-expiry is the way to ask for no expiry.
        if (!ReadCount(value, word == "--counter" ? UINT64_MAX : 36500, number) || number == 0) {
            problem = word + " must be a positive number, not " + value;
            return false;
        }
        (word == "--counter" ? line.signing.counter : line.signing.expiryDays) = number;
        if (word == "--expiry-days") {
            if (line.expiryGiven) {
                problem = "--expiry-days and --no-expiry exclude each other";
                return false;
            }
            line.expiryGiven = true;
        }
    } else if (word == "--host") {
        line.options.host = value;
    } else if (word == "--reports-db") {
        line.reportsDb = value;
    } else if (word == "--dashboard-token-file") {
        line.tokenFile = value;
    } else if (word == "--halt-after") {
        // Zero is refused, so an auto-halt decision always needs at least one report.
        if (!ReadCount(value, 100000000, number) || number == 0) {
            problem = "--halt-after must be a positive number, not " + value;
            return false;
        }
        line.health.haltAfter = number;
    } else if (word == "--halt-share") {
        if (!ParseShare(value, line.health.haltShare)) {
            problem = "--halt-share must be a percentage above 0 and at most 100, not " + value;
            return false;
        }
    } else if (word == "--reports-per-minute") {
        // The rate and the burst are set to the same N, so one address may send up to N reports at
        // once and then N per minute.
        if (!ReadCount(value, 1000000, number) || number == 0) {
            problem = "--reports-per-minute must be a positive number, not " + value;
            return false;
        }
        line.options.reportsPerMinute = static_cast<double>(number);
        line.options.reportBurst = static_cast<double>(number);
    } else if (word == "--port") {
        // Port 0 is accepted here; the manual says it picks a free port, and the port is then
        // printed.
        if (!ReadCount(value, 65535, number)) {
            problem = "the port must be a number from 0 to 65535, not " + value;
            return false;
        }
        line.options.port = static_cast<unsigned short>(number);
    } else if (!ReadCount(value, UINT64_MAX / 1000000000ULL, number)) {
        problem = word + " must be a number of bytes, not " + value;
        return false;
    } else {
        (word == "--rate" ? line.options.rate : line.options.dropAfter) = number;
    }
    return true;
}

// What a complete command line still lacks; empty when nothing.
std::string Missing(const CommandLine& line, bool hasInstaller)
{
    // The checks run in order and only the first thing missing is reported.
    if (line.options.root.empty())
        return "--root is required";
    switch (line.command) {
    case Command::kSign:
        if (line.key.empty())
            return "sign needs --key";
        // An empty --platform value would leave releases without a platform word, so sign refuses
        // it.
        if (line.signing.platform.empty())
            return "--platform needs a word";
        break;
    case Command::kPublish:
        if (line.publishing.sku.empty() || line.publishing.version.empty())
            return "publish needs --sku and --version";
        if (!hasInstaller)
            return "publish needs the installer file";
        // expiryGiven covers --expires and --no-expiry alike, so both need a key to sign with.
        if (line.expiryGiven && line.key.empty())
            return "--expires and --no-expiry need --key";
        if ((line.publishing.rolloutDays > 0 || line.publishing.critical) && line.key.empty())
            return "--rollout and --critical need --key";
        // --deltas 0 without --key passes, because it asks for nothing to be signed.
        if (line.deltasGiven && line.publishing.deltas > 0 && line.key.empty())
            return "--deltas needs --key";
        break;
    case Command::kExport:
        // The `empty() == empty()` test is true when both --out and --to are given or when neither
        // is, so exactly one of them must be given.
        if (line.exporting.out.empty() == line.storing.to.empty() || line.exporting.baseUrl.empty())
            return "export needs --base-url and either --out or --to";
        // Store-only options without --to are refused instead of being silently ignored by the
        // local export.
        if (line.storing.to.empty() && (line.storing.prune || line.storing.dryRun || !line.storing.endpoint.empty() ||
                                        !line.storing.region.empty()))
            return "--endpoint, --region, --prune and --dry-run go with --to";
        break;
    case Command::kServe:
        if (line.autoHalt && (line.key.empty() || line.reportsDb.empty()))
            return "--auto-halt needs --key and --reports-db";
        if (!line.tokenFile.empty() && line.key.empty())
            return "--dashboard-token-file needs --key";
        // --key alone would load a signing key that no serving feature uses, so it is refused.
        if (!line.key.empty() && !line.autoHalt && line.tokenFile.empty())
            return "the server takes --key only with --auto-halt or --dashboard-token-file";
        break;
    }
    return "";
}

// Reads the words after the program name. An option takes its value from "--option=value" or from
// the next word; publish also takes the flags --replace and --allow-older and one installer file
// (after "--" even one whose name starts with "-"). Reading stops at the first help option
// (line.help) or at the first problem: false, with the problem for the usage text, also when a
// required option is missing.
bool ParseCommandLine(const std::vector<std::string>& words, CommandLine& line, std::string& problem)
{
    // Every field starts from its default here, and the port default of 8080 is set explicitly.
    line = CommandLine();
    line.options.port = 8080;
    // Only the first word can name a command. A command name anywhere else is taken as an unknown
    // option or, for publish, as the installer.
    const std::pair<const char*, Command> commands[] = {
        {"sign", Command::kSign}, {"publish", Command::kPublish}, {"export", Command::kExport}};
    for (const auto& [name, command] : commands) {
        if (!words.empty() && words[0] == name)
            line.command = command;
    }
    const bool publish = line.command == Command::kPublish;
    bool hasInstaller = false;
    bool optionsEnded = false;
    // For a command, reading starts after its name, so that name is never mistaken for an option.
    for (std::size_t i = line.command == Command::kServe ? 0 : 1; i < words.size(); ++i) {
        std::string word = words[i];
        // A word that does not start with '-', an empty word, or any word after "--" is the
        // installer. A second such word is refused.
        if (publish && (optionsEnded || word.empty() || word[0] != '-')) {
            if (hasInstaller) {
                problem = "publish takes one installer file, not also " + word;
                return false;
            }
            line.publishing.installer = word;
            hasInstaller = true;
            continue;
        }
        // This is reached only before "--" has been seen, because afterwards the check above takes
        // every word, so a second "--" becomes the installer.
        if (publish && word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        const std::size_t equals = word.find('=');
        const bool hasValue = word.rfind("--", 0) == 0 && equals != std::string::npos;
        if (hasValue) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
        }
        // Help stops reading at once: later words and required options are not checked, and the
        // manual is printed.
        if (word == "--help" || word == "-h") {
            line.help = true;
            return true;
        }
        // These flags match only without "=value", so "--auto-halt=1" reaches IsOption and is
        // refused as an unknown option.
        if (line.command == Command::kServe && !hasValue && word == "--auto-halt") {
            line.autoHalt = true;
            continue;
        }
        if (line.command == Command::kExport && !hasValue && (word == "--prune" || word == "--dry-run")) {
            (word == "--prune" ? line.storing.prune : line.storing.dryRun) = true;
            continue;
        }
        if (publish && !hasValue && (word == "--replace" || word == "--allow-older" || word == "--critical")) {
            (word == "--replace"    ? line.publishing.replace
             : word == "--critical" ? line.publishing.critical
                                    : line.publishing.allowOlder) = true;
            continue;
        }
        // One --force serves either command by setting the flag in both option sets; only the
        // running command reads its own.
        if ((publish || line.command == Command::kSign) && !hasValue && word == "--force") {
            line.publishing.force = line.signing.force = true;
            continue;
        }
        if ((publish || line.command == Command::kSign) && !hasValue && word == "--no-expiry") {
            if (line.expiryGiven) {
                problem = "--no-expiry excludes a number of days";
                return false;
            }
            line.expiryGiven = true;
            // Both expiry fields are cleared, since only the current command's options are used
            // afterwards.
            line.publishing.expiryDays = line.signing.expiryDays = 0;
            continue;
        }
        if (!IsOption(word, line.command)) {
            problem = "unknown option " + word;
            return false;
        }
        // The next word is taken as the value whatever it is, so "--root --port" sets the root to
        // "--port".
        if (!hasValue) {
            if (i + 1 >= words.size()) {
                problem = word + " needs a value";
                return false;
            }
            value = words[++i];
        }
        if (!SetOption(word, value, line, problem))
            return false;
    }
    // The shared values are copied only after the loop, so options may come in any order.
    line.publishing.root = line.exporting.root = line.storing.root = line.options.root;
    line.storing.baseUrl = line.exporting.baseUrl;
    line.publishing.key = line.key;
    // Missing runs only after every word has been read without a problem.
    problem = Missing(line, hasInstaller);
    return problem.empty();
}

// The exit status is the PublishStatus value as an integer; lines describing what was done go to
// standard output.
int PublishRelease(const PublishOptions& options)
{
    std::string error;
    const PublishStatus status = Publish(
        options, [](const std::string& line) { std::cout << line << std::endl; }, error);
    if (status != PublishStatus::kPublished)
        std::cerr << "resource-server: cannot publish: " << error << std::endl;
    return static_cast<int>(status);
}

int ExportTree(const ExportOptions& options)
{
    std::string error;
    // Each line is flushed with std::endl as it comes, so a reader sees progress during a long
    // export.
    const ExportStatus status = Export(
        options, [](const std::string& line) { std::cout << line << std::endl; }, error);
    if (status != ExportStatus::kExported)
        std::cerr << "resource-server: cannot export: " << error << std::endl;
    return static_cast<int>(status);
}

int ExportToBucket(const StoreExportOptions& options)
{
    std::string error;
    // Credentials, region and TMPDIR are read from this process's environment through std::getenv.
    const ExportStatus status = ExportToStore(
        options, [](const char* name) { return std::getenv(name); },
        [](const std::string& line) { std::cout << line << std::endl; }, error);
    if (status != ExportStatus::kExported)
        std::cerr << "resource-server: cannot export: " << error << std::endl;
    return static_cast<int>(status);
}

int Sign(const std::string& root, const std::string& key, const SignOptions& options)
{
    try {
        // Both the folder's warnings and the dropped-delta lines go to standard error with the
        // program's prefix.
        const auto say = [](const std::string& line) { std::cerr << "resource-server: " << line << std::endl; };
        // A folder that cannot be read throws ReleaseFolderError here, before any signing, and
        // ends with 3.
        const ReleaseFolder folder(root, say);
        std::size_t count = 0;
        std::string error;
        const bool done = SignReleases(folder, key, options, say, count, error);
        // The count is printed even after a failure, telling how far the run got before it
        // stopped.
        std::cerr << "resource-server: signed " << count << " installer(s)" << std::endl;
        if (!done) {
            std::cerr << "resource-server: cannot sign: " << error << std::endl;
            return 5;
        }
    } catch (const ReleaseFolderError& e) {
        std::cerr << "resource-server: cannot sign: " << e.what() << std::endl;
        return 3;
    }
    return 0;
}

// The signals that end the server are taken by this thread alone (with sigwait); every thread
// started later inherits the mask. A peer that goes away must not end the process.
sigset_t BlockStopSignals()
{
    // With SIGPIPE ignored, writing to a socket whose peer has closed fails with an error instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, signal);
    // The mask applies only to this thread and to threads it starts afterwards, so it must be set
    // before any other thread exists.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Serves until a stop signal arrives (0), or returns 3 for a folder that cannot be served and 4
// for an address that cannot be listened on.
int Serve(ServerOptions options, const CommandLine& line)
{
    const std::string& reportsDb = line.reportsDb;
    // This runs before the LineWriter and the server create their threads, so every one of them
    // inherits the blocked stop signals.
    const sigset_t stopSignals = BlockStopSignals();

    // Request lines and warnings go to standard error through a writer thread: a request never
    // waits for the log, and every line is written before the program ends.
    std::cerr.flush();
    auto log = std::make_shared<LineWriter>(STDERR_FILENO, "resource-server: ");
    // The lambda holds the shared_ptr, so the writer stays alive for as long as any copy of
    // options.log does.
    options.log = [log](const std::string& line) { log->Add(line); };

    try {
        if (!reportsDb.empty())
            options.reports = std::make_shared<ReportStore>(reportsDb);
        // Missing has already required --reports-db together with --auto-halt, so options.reports
        // is set before it is dereferenced here.
        if (line.autoHalt) {
            auto guard =
                std::make_shared<RolloutGuard>(options.root, line.key, *options.reports, line.health, options.log);
            // Each commit of reports passes the affected releases to the guard, which decides
            // whether their rollouts must halt.
            options.reports->SetCommitListener(
                [guard](const std::vector<ReleaseKey>& releases) { guard->Check(releases); });
            options.health = guard;
        }
        DashboardOptions dashboard;
        dashboard.root = options.root;
        dashboard.reports = options.reports;
        // Without --auto-halt, options.health is still empty, so the dashboard gets no guard.
        dashboard.guard = options.health;
        dashboard.health = line.health;
        dashboard.log = options.log;
        if (!line.tokenFile.empty()) {
            std::string error;
            // A token file that cannot be used ends with 2, the status for a bad command line.
            if (!ReadTokenFile(line.tokenFile, dashboard.token, error)) {
                std::cerr << "resource-server: cannot use the dashboard's token: " << error << std::endl;
                return 2;
            }
            // The key is handed to the dashboard only together with a token; without one the
            // manual says its pages are read-only.
            dashboard.key = line.key;
        }
        options.dashboard = std::make_shared<Dashboard>(dashboard);
        // Any Poco exception thrown in this block, here or earlier, is reported as an address that
        // cannot be listened on and returns 4.
        ResourceServer server(options);
        // The port goes out first on standard output and is flushed by std::endl, so a caller
        // using --port 0 can read it right away.
        std::cout << server.Port() << std::endl;
        options.log("serving " + options.root + " at http://" + options.host + ":" + std::to_string(server.Port()));
        int received = 0;
        // The call blocks until SIGINT, SIGTERM or SIGHUP arrives; they are blocked everywhere, so
        // only this wait receives them.
        sigwait(&stopSignals, &received);
        server.Stop();
    } catch (const ReleaseFolderError& e) {
        // Errors go through the same log writer as the request lines, keeping them in order on
        // standard error.
        log->Add(std::string("cannot serve: ") + e.what());
        return 3;
    } catch (const ReportStoreError& e) {
        log->Add(std::string("cannot take reports: ") + e.what());
        return 3;
    } catch (const Poco::Exception& e) {
        log->Add("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + e.displayText());
        return 4;
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    // "rollout" gets only the words after its own name and parses them itself, so its options,
    // including --help, never reach ParseCommandLine.
    if (argc > 1 && std::string(argv[1]) == "rollout")
        return RunRolloutCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
    CommandLine line;
    std::string problem;
    // When argc is 0 the vector starts at argv itself and stays empty instead of starting past its
    // end.
    if (!ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), line, problem))
        return Usage(problem);
    if (line.help) {
        std::cout << kManual;
        return 0;
    }
    switch (line.command) {
    case Command::kSign:
        return Sign(line.options.root, line.key, line.signing);
    case Command::kPublish:
        return PublishRelease(line.publishing);
    case Command::kExport:
        // Export writes a local tree unless --to was given; Missing has already ensured that
        // exactly one of the two was given.
        return line.storing.to.empty() ? ExportTree(line.exporting) : ExportToBucket(line.storing);
    case Command::kServe:
        break;
    }
    // Serve takes the options by value and fills in its log, reports, guard and dashboard on that
    // copy.
    return Serve(line.options, line);
}
