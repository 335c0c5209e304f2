// The delta benchmark's own steps (bench/run-delta-bench drives it):
//   bench_delta generate OLD_DIR NEW_DIR SIZE_MiB [LIBRARY_SHARE]
//       writes a synthetic product of about SIZE_MiB into OLD_DIR/Product and its next release into
//       NEW_DIR/Product (see GenerateReleases); LIBRARY_SHARE (default 0.05) of its libraries change
//   bench_delta make REFERENCE TARGET DELTA [byte-kind] [level=N] [strategy=N] [threads=N] [ldm-min=N]
//                    [ldm-hash=N] [ldm-bucket=N] [ldm-rate=N] [max-recompress-mib=N]
//       MakeDelta with the default options, or these; prints seconds= and kind=
//   bench_delta kinds REFERENCE TARGET BYTES_DELTA ZIP_DELTA
//       MakeDeltaKinds with the default options; prints per kind its size and the rebuild it measured,
//       and the kinds ChooseKinds lists at the default link speed (primary=, alternative=)
//   bench_delta apply REFERENCE DELTA OUTPUT SHA256 MD5 [THREADS]
//       ApplyDelta (on THREADS threads; default: one per core), with the SHA-256 and the MD5 of the result hashed side by side right behind it (as
//       the updater verifies a rebuild), compared with the expected ones; prints the seconds of the
//       rebuild, of the wait for the hashes after it, and the peak memory
#include "Delta.h"
#include "ReleaseStatement.h"
#include "resources/Check.h"
#include "resources/TrailingChecksum.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Vandrel;

namespace {

using Random = std::mt19937_64;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::size_t Uniform(Random& random, std::size_t low, std::size_t high)
{
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// Source-like text: lines of identifiers, keywords and numbers from a small vocabulary.
std::string Text(Random& random, std::size_t size)
{
    static const char* const words[] = {"int",   "return", "if",     "else",   "for",    "const",  "auto",
                                        "value", "count",  "window", "update", "layout", "string", "index",
                                        "=",     "+",      "(",      ")",      "{",      "}",      ";"};
    std::string text;
    while (text.size() < size) {
        text.append(Uniform(random, 0, 3) * 4, ' ');
        for (std::size_t i = Uniform(random, 2, 10); i > 0; --i) {
            text += words[Uniform(random, 0, std::size(words) - 1)];
            if (Uniform(random, 0, 5) == 0)
                text += std::to_string(Uniform(random, 0, 4096));
            text += ' ';
        }
        text += '\n';
    }
    text.resize(size);
    return text;
}

// Machine-code-like bytes: functions built from a table of instruction templates (opcode bytes that
// recur) with small operands and relative offsets that vary, a prologue and epilogue per function,
// and now and then a run of string constants. Compresses about like a real library.
std::string Code(Random& random, std::size_t size)
{
    static std::vector<std::string> templates = [] {
        Random table(42);
        std::vector<std::string> result;
        for (int i = 0; i < 200; ++i) {
            std::string op(Uniform(table, 1, 4), '\0');
            for (char& c : op)
                c = static_cast<char>(Uniform(table, 0, 255));
            result.push_back(op);
        }
        return result;
    }();
    static const std::string prologue("\x55\x48\x89\xe5\x41\x57\x41\x56\x53\x48\x83\xec", 12);
    static const std::string epilogue("\x48\x83\xc4\x08\x5b\x41\x5e\x41\x5f\x5d\xc3\xcc\xcc\xcc\xcc", 15);
    std::string code;
    while (code.size() < size) {
        code += prologue;
        code.push_back(static_cast<char>(Uniform(random, 1, 16) * 8));
        for (std::size_t i = Uniform(random, 10, 120); i > 0; --i) {
            // A few templates are much more common than the rest, as in real code.
            const std::size_t pick = Uniform(random, 0, 3) == 0 ? Uniform(random, 0, 199) : Uniform(random, 0, 15);
            code += templates[pick];
            switch (Uniform(random, 0, 3)) {
            case 0:
                code.push_back(static_cast<char>(Uniform(random, 0, 15)));
                break;
            case 1: {
                const std::uint32_t offset = static_cast<std::uint32_t>(Uniform(random, 0, 1 << 16));
                code.append(reinterpret_cast<const char*>(&offset), 4);
                break;
            }
            default:
                break;
            }
        }
        code += epilogue;
        if (Uniform(random, 0, 20) == 0)
            code += Text(random, Uniform(random, 64, 512));
    }
    code.resize(size);
    return code;
}

std::string Noise(Random& random, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

// A large binary: code, compressed assets (noise) and tables of records in turn.
std::string LargeBinary(Random& random, std::size_t size)
{
    std::string bytes;
    while (bytes.size() < size) {
        bytes += Code(random, 1 << 20);
        bytes += Noise(random, 512 << 10);
        std::string table;
        for (std::uint32_t i = 0; table.size() < (512u << 10); ++i) {
            const std::uint32_t record[4] = {i, i * 16, static_cast<std::uint32_t>(Uniform(random, 0, 9)), 0x7f};
            table.append(reinterpret_cast<const char*>(record), sizeof record);
        }
        bytes += table;
    }
    bytes.resize(size);
    return bytes;
}

void Write(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The shapes of a desktop product, scaled to `mib` (200 gives the full size): 3,000 small text files
// (about 24 MB), 200 libraries (about 90 MB) and 5 large binaries (about 85 MB). The next release
// edits 5 % of the small files (a line replaced, a line added), rebuilds `libraryShare` of the libraries (ten
// functions replaced, two added, and a 4-byte address changed every 4 KiB, as relinking does) and
// replaces a 1 MB region of one large binary.
void GenerateReleases(const std::filesystem::path& oldRoot, const std::filesystem::path& newRoot, double mib,
                      double libraryShare)
{
    const double scale = mib / 200.0;
    Random random(7);
    const std::size_t smallCount = std::max<std::size_t>(30, static_cast<std::size_t>(3000 * scale));
    const std::size_t libraryCount = std::max<std::size_t>(20, static_cast<std::size_t>(200 * scale));
    const std::size_t binaryBytes = static_cast<std::size_t>(17.0 * (1 << 20) * scale);
    for (std::size_t i = 0; i < smallCount; ++i) {
        const std::string name = "Product/Resources/part" + std::to_string(i / 100) + "/file" + std::to_string(i) +
                                 (i % 3 == 0   ? ".json"
                                  : i % 3 == 1 ? ".qml"
                                               : ".txt");
        std::string text = Text(random, Uniform(random, 2 << 10, 14 << 10));
        Write(oldRoot / name, text);
        if (i % 20 == 7) {
            const std::size_t at = Uniform(random, 0, text.size() - 200);
            text.replace(at, 120, Text(random, 150));
            text.insert(Uniform(random, 0, text.size()), Text(random, 80));
        }
        Write(newRoot / name, text);
    }
    for (std::size_t i = 0; i < libraryCount; ++i) {
        const std::string name = "Product/Frameworks/lib" + std::to_string(i) + ".so";
        std::string code = Code(random, Uniform(random, 150 << 10, 750 << 10));
        Write(oldRoot / name, code);
        if (static_cast<double>((i + 17) % 20) < libraryShare * 20) {
            for (int edit = 0; edit < 10; ++edit)
                code.replace(Uniform(random, 0, code.size() - 4096), 2048, Code(random, 2048));
            for (int edit = 0; edit < 2; ++edit)
                code.insert(Uniform(random, 0, code.size()), Code(random, 8192));
            for (std::size_t at = Uniform(random, 0, 4095); at + 4 < code.size(); at += 4096)
                code[at] = static_cast<char>(code[at] + 1);
        }
        Write(newRoot / name, code);
    }
    for (int i = 0; i < 5; ++i) {
        const std::string name = "Product/MacOS/binary" + std::to_string(i);
        std::string bytes = LargeBinary(random, binaryBytes);
        Write(oldRoot / name, bytes);
        if (i == 2) {
            const std::size_t region = std::min<std::size_t>(1 << 20, bytes.size() / 4);
            bytes.replace(bytes.size() / 3, region, LargeBinary(random, region));
        }
        Write(newRoot / name, bytes);
    }
}

int Kinds(char* argv[])
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<Delta::MadeKind> made;
    std::string error;
    const Delta::MakeOptions options;
    if (!Delta::MakeDeltaKinds(argv[2], argv[3], argv[4], argv[5], options, made, error)) {
        std::cerr << "MakeDeltaKinds: " << error << '\n';
        return 1;
    }
    std::cout << "seconds=" << Seconds(start) << '\n';
    for (const Delta::MadeKind& kind : made) {
        const char* name = kind.kind == Delta::Kind::kZip ? "zip" : "bytes";
        std::cout << name << "_size=" << kind.size << '\n' << name << "_rebuild=" << kind.rebuildSeconds << '\n';
    }
    const Delta::KindChoice choice =
        Delta::ChooseKinds(made, std::filesystem::file_size(argv[3]), options.linkBytesPerSecond);
    const auto name = [&](int index) {
        return index < 0 ? "none" : made[index].kind == Delta::Kind::kZip ? "zip" : "bytes";
    };
    std::cout << "primary=" << name(choice.primary) << "\nalternative=" << name(choice.alternative) << '\n';
    return 0;
}

int Make(int argc, char* argv[])
{
    Delta::MakeOptions options;
    for (int i = 5; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        const std::string key = argument.substr(0, equals);
        const int value = equals == std::string::npos ? 0 : std::stoi(argument.substr(equals + 1));
        if (key == "byte-kind")
            options.zipEntries = false;
        else if (key == "level")
            options.level = value;
        else if (key == "strategy")
            options.strategy = value;
        else if (key == "threads")
            options.threads = value;
        else if (key == "ldm-min")
            options.ldmMinMatch = value;
        else if (key == "ldm-hash")
            options.ldmHashLog = value;
        else if (key == "ldm-bucket")
            options.ldmBucketSizeLog = value;
        else if (key == "ldm-rate")
            options.ldmHashRateLog = value;
        else if (key == "max-recompress-mib")
            options.maxRecompressedBytes = static_cast<std::uint64_t>(value) << 20;
        else {
            std::cerr << "unknown option " << argument << '\n';
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (!Delta::MakeDelta(argv[2], argv[3], argv[4], options, error)) {
        std::cerr << "MakeDelta: " << error << '\n';
        return 1;
    }
    const double seconds = Seconds(start);
    char kind = 0;
    std::ifstream(argv[4], std::ios::binary).seekg(8).get(kind);
    std::cout << "seconds=" << seconds << "\nkind=" << (kind == 1 ? "zip" : "bytes") << '\n';
    return 0;
}

// Peak of the process's anonymous resident memory (its heap and stacks, not the pages of mapped files),
// sampled from /proc every few milliseconds while the rebuild runs.
class AnonymousPeak {
public:
    AnonymousPeak()
        : mThread([this] {
              while (!mStop) {
                  std::ifstream status("/proc/self/status");
                  std::string line;
                  while (std::getline(status, line)) {
                      if (line.rfind("RssAnon:", 0) == 0)
                          mPeakKib = std::max(mPeakKib.load(), std::stol(line.substr(8)));
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~AnonymousPeak() { Stop(); }
    long Stop()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        return mPeakKib;
    }

private:
    std::atomic<bool> mStop{false};
    std::atomic<long> mPeakKib{0};
    std::thread mThread;
};

int Apply(int argc, char* argv[])
{
    AnonymousPeak anonymous;
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    // As the updater does: MD5 and SHA-256 hashed side by side right behind the rebuild.
    std::unique_ptr<UpdateManager::Check::TrailingChecksum> hasher;
    Delta::ApplyOptions options;
    options.threads = argc > 7 ? std::stoi(argv[7]) : 0;
    options.finished = [&](std::uint64_t finished) {
        if (!hasher)
            hasher = std::make_unique<UpdateManager::Check::TrailingChecksum>(argv[4], 0, true);
        hasher->Advance(static_cast<std::int64_t>(finished));
    };
    if (!Delta::ApplyDelta(argv[2], argv[3], argv[4], options, error) || !hasher) {
        std::cerr << "ApplyDelta: " << error << '\n';
        return 1;
    }
    const double applySeconds = Seconds(start);
    const auto verifyStart = std::chrono::steady_clock::now();
    const std::string md5 = hasher->Finish(UpdateManager::Check::ComputeSize(argv[4]));
    const std::string sha256 = hasher->Sha256();
    const double verifySeconds = Seconds(verifyStart);
    const long anonymousKib = anonymous.Stop();
    if (sha256 != argv[5] || md5 != argv[6]) {
        std::cerr << "the rebuilt file does not verify: " << sha256 << ' ' << md5 << '\n';
        return 1;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::cout << "apply_seconds=" << applySeconds << "\nverify_seconds=" << verifySeconds
              << "\nseconds=" << Seconds(start) << "\npeak_rss_kib=" << usage.ru_maxrss
              << "\npeak_anonymous_kib=" << anonymousKib << '\n';
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "generate" && (argc == 5 || argc == 6)) {
        GenerateReleases(argv[2], argv[3], std::stod(argv[4]), argc == 6 ? std::stod(argv[5]) : 0.05);
        return 0;
    }
    if (command == "make" && argc >= 5)
        return Make(argc, argv);
    if (command == "kinds" && argc == 6)
        return Kinds(argv);
    if (command == "apply" && (argc == 7 || argc == 8))
        return Apply(argc, argv);
    std::cerr << "usage: bench_delta generate OLD_DIR NEW_DIR SIZE_MiB [LIBRARY_SHARE]\n"
                 "       bench_delta make REFERENCE TARGET DELTA [byte-kind] [level=N] [strategy=N] [threads=N]\n"
                 "                        [ldm-min=N] [ldm-hash=N] [ldm-bucket=N] [ldm-rate=N] [max-recompress-mib=N]\n"
                 "       bench_delta kinds REFERENCE TARGET BYTES_DELTA ZIP_DELTA\n"
                 "       bench_delta apply REFERENCE DELTA OUTPUT SHA256 MD5 [THREADS]\n";
    return 2;
}
