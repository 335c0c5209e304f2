// Writes seed inputs for the file-reading fuzz targets with the product's own writers, so that the
// fuzzers start from files that the product really writes:
//
//   fuzz_seed_writer FOLDER
//
// makes FOLDER/<target>/<name> for delta_apply (deltas of both kinds from the fuzz reference),
// zip_layout (archives as a maker's tool writes them), swap_journal (journals of swaps killed right
// after their journal was written), partial_record, installed_record and kept_record. The swap
// journals are rewritten for the fuzz target's folder: its staging folder's name, and the tokens it
// fills in for inodes and the final file's path (see swap_journal_fuzz.cpp).

#include "Delta.h"
#include "DeltaReference.h"
#include "InstalledReleases.h"
#include "KeptInstallers.h"
#include "StagedSwap.h"
#include "resources/PartialDownload.h"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipCommon.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using namespace Vandrel;

// Every failure goes through here. It prints one prefixed line to standard error and exits with
// status 1, so the writer stops at the first problem and the temporary work folder is left behind.
[[noreturn]] void Fail(const std::string& what)
{
    std::cerr << "fuzz_seed_writer: " << what << "\n";
    std::exit(1);
}

// Reads the whole file as bytes through the stream buffer, so NUL bytes and line endings come back
// unchanged.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, then truncates any older file. The stream is checked after the
// write, so a refused open or a short write ends the run through Fail.
void WriteFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        Fail("cannot write " + path.string());
}

// A name ending in '/' turns into a folder entry in PocoZip, and its data is then ignored.
// `stored` picks CM_STORE instead of deflate for a file entry.
struct ZipFile {
    std::string name;
    std::string data;
    bool stored = false;
};

// An archive as a maker's tool writes it: Poco's Zip with a fixed date, so the seeds do not change.
std::string PocoZip(const std::vector<ZipFile>& files, const std::string& comment = "")
{
    // The archive is built in memory. The `true` tells Compress that the output can seek, which an
    // ostringstream can.
    std::ostringstream zip;
    Poco::Zip::Compress compress(zip, true);
    for (const ZipFile& file : files) {
        if (!file.name.empty() && file.name.back() == '/') {
            compress.addDirectory(Poco::Path(file.name), Poco::DateTime(2020, 1, 1));
            continue;
        }
        std::istringstream data(file.data);
        compress.addFile(data, Poco::DateTime(2020, 1, 1), Poco::Path(file.name),
                         file.stored ? Poco::Zip::ZipCommon::CM_STORE : Poco::Zip::ZipCommon::CM_DEFLATE);
    }
    // The comment is set only when one is given, so the other archives carry none.
    if (!comment.empty())
        compress.setZipComment(comment);
    // close() writes the central directory, so the string is taken only after it.
    compress.close();
    return zip.str();
}

// Writes the reference's bytes into the work folder and makes deltas from it to five targets: a
// changed entry, an added folder with a stored entry, an identical copy, a file that is no
// archive, and an empty file. Each kind that MakeDeltaKinds reports becomes one seed named
// "<target>-zip-kind" or "<target>-byte-kind".
void WriteDeltaSeeds(const fs::path& work, const fs::path& out)
{
    const fs::path reference = work / "reference.zip";
    WriteFile(reference,
              std::string(reinterpret_cast<const char*>(Fuzz::kDeltaReference), sizeof Fuzz::kDeltaReference));
    const std::string readme = "Vandrel demo release 2.0.0\nThis text repeats. This text repeats. This text repeats.\n";
    const std::map<std::string, std::string> targets = {
        {"zip-changed-entry", PocoZip({{"App/readme.txt", readme}, {"App/tool", "#!/bin/sh\necho one\n"}})},
        {"zip-added-entry", PocoZip({{"App/readme.txt", readme},
                                     {"App/tool", "#!/bin/sh\necho two\n"},
                                     {"App/lib/", ""},
                                     {"App/lib/data.bin", std::string(300, '\x07'), true}})},
        {"same-file", ReadFile(reference)},
        {"not-a-zip", "a file that is no archive at all, rebuilt from the reference's bytes"},
        {"empty", ""},
    };
    for (const auto& [name, content] : targets) {
        const fs::path target = work / (name + ".target");
        WriteFile(target, content);
        Delta::MakeOptions options;
        options.level = 3;
        std::vector<Delta::MadeKind> made;
        std::string error;
        // The ".bytes" and ".zip" paths are where each kind of delta may be written. `made` lists
        // only the kinds actually produced, so a target can yield fewer seeds than two.
        if (!Delta::MakeDeltaKinds(reference.string(), target.string(), (work / (name + ".bytes")).string(),
                                   (work / (name + ".zip")).string(), options, made, error))
            Fail("cannot make a delta to " + name + ": " + error);
        for (const Delta::MadeKind& kind : made)
            WriteFile(out / (name + (kind.kind == Delta::Kind::kZip ? "-zip-kind" : "-byte-kind")),
                      ReadFile(kind.path));
    }
}

// The fuzz reference itself is one seed. The others add a stored entry beside a folder entry, an
// archive comment, and an archive with no entries at all.
void WriteZipSeeds(const fs::path& out)
{
    WriteFile(out / "two-deflated",
              std::string(reinterpret_cast<const char*>(Fuzz::kDeltaReference), sizeof Fuzz::kDeltaReference));
    WriteFile(out / "stored-and-folder",
              PocoZip({{"App/", ""}, {"App/a.txt", "hello", true}, {"App/b.txt", "hello hello hello hello"}}));
    WriteFile(out / "with-comment", PocoZip({{"readme", "text"}}, "release 1.0.0"));
    WriteFile(out / "no-entries", PocoZip({}));
}

// Runs a swap of `stagedRoot` (empty: of top-level entries) into `target` in a child process that
// kills itself right after writing the journal, and returns the journal it left.
std::string KilledSwapJournal(const fs::path& target, const std::string& stagedRoot,
                              const std::vector<std::string>& previousEntries,
                              const std::vector<StagedSwap::FileIdentity>& previousFiles, bool withFinal)
{
    // The child sets the kill-after-step setting before Begin, so the swap dies by a signal after
    // its journal. Exit codes 2 (Begin refused) and 3 (the commit returned) are only reached if it
    // was not killed. `_exit` skips the parent's atexit handlers and stdio flushing in the child.
    const pid_t child = fork();
    if (child < 0)
        Fail("cannot fork");
    if (child == 0) {
        StagedSwap::KillAfterStepSetting().Set("1");
        StagedSwap::Swap swap;
        std::string recovered;
        std::string error;
        if (!swap.Begin(target.string(), recovered, error))
            _exit(2);
        const fs::path staging = swap.StagingPath();
        // An empty `stagedRoot` stages the new files at the top of the staging folder. Otherwise
        // they go into that subfolder of it.
        const fs::path tree = stagedRoot.empty() ? staging : staging / stagedRoot;
        WriteFile(tree / "App/tool", "new");
        WriteFile(tree / "App/lib/data", "new data");
        if (stagedRoot.empty()) {
            swap.Commit(previousEntries, std::nullopt, error);
        } else {
            // The final file is "<target>/record" with content "{}" and mode 0600. Without
            // `withFinal`, an empty FinalFileFor is passed instead.
            const StagedSwap::FinalFileFor final = [&](const std::vector<StagedSwap::FileIdentity>&) {
                return std::optional<StagedSwap::FinalFile>(
                    StagedSwap::FinalFile{(target / "record").string(), "{}", 0600});
            };
            swap.CommitFiles(stagedRoot, StagedSwap::Swap::Links::kNever, previousFiles,
                             withFinal ? final : StagedSwap::FinalFileFor(), error);
        }
        _exit(3);
    }
    int status = 0;
    // A normal exit of the child, with any status, counts as failure, because no journal of a
    // cut-short swap can be trusted then.
    if (waitpid(child, &status, 0) != child || !WIFSIGNALED(status))
        Fail("the swap was not killed after its journal");
    return ReadFile(target / StagedSwap::kJournalName);
}

// `journal` with its staging folder renamed to the fuzz target's, each inode replaced by the token
// of the file it stands for, and the final file's path by "$P".
std::string ForFuzzTarget(const std::string& journal, const std::map<std::uint64_t, std::string>& tokens)
{
    // Works line by line on the first two words. A "staging" line becomes the fixed folder name.
    // For "place"/"drop", the second word is read as a decimal inode: "place 4711 x" with {4711:
    // "$S"} gives "place $S x". Unknown numbers stay as they are. A "final" line keeps its second
    // word and the rest, but its third word becomes "$P".
    std::istringstream in(journal);
    std::string line;
    std::string result;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        std::string word;
        std::string rest;
        words >> key >> word;
        if (key == "staging") {
            line = "staging .vandrel-staging.AbCdEf";
        } else if (key == "place" || key == "drop") {
            const auto token = tokens.find(std::strtoull(word.c_str(), nullptr, 10));
            // The cut after key, one space and word keeps the rest of the line byte for byte.
            line =
                key + " " + (token == tokens.end() ? word : token->second) + line.substr(key.size() + 1 + word.size());
        } else if (key == "final") {
            std::string path;
            words >> path;
            std::getline(words, rest);
            line = "final " + word + " $P" + rest;
        }
        // getline drops the newline, so every line is ended again. A journal without a trailing
        // newline gains one.
        result += line + "\n";
    }
    return result;
}

// lstat, so a symbolic link's own inode is taken and not that of its target.
std::uint64_t InodeOf(const fs::path& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        Fail("cannot read " + path.string());
    return info.st_ino;
}

// Covers three of the four flag pairs: "entries", "files" and "files-with-record". Entry commits
// take no final file, so that pair is skipped. The target is rebuilt each time with the same old
// release the fuzz target makes.
void WriteJournalSeeds(const fs::path& work, const fs::path& out)
{
    for (const bool files : {false, true}) {
        for (const bool withFinal : {false, true}) {
            if (!files && withFinal)
                continue;
            const fs::path target = work / "target";
            fs::remove_all(target);
            WriteFile(target / "App/tool", "old");
            WriteFile(target / "App/old", "dropped");
            WriteFile(target / "Old/file", "dropped");
            struct stat info;
            // The identity of App/old is taken before the swap and passed as the previous file to
            // drop.
            lstat((target / "App/old").c_str(), &info);
            const StagedSwap::FileIdentity oldFile = StagedSwap::IdentityOf("App/old", info);
            const std::string journal =
                KilledSwapJournal(target, files ? "release" : "", {"App", "Old"}, {oldFile}, withFinal);
            // The staged tree of the swap, found by the journal's staging line.
            std::string staging = journal.substr(journal.find("staging ") + 8);
            staging = staging.substr(0, staging.find('\n'));
            const fs::path tree = files ? target / staging / "release" : target / staging;
            // Inodes are read after the killed swap, from the same files that the fuzz target's
            // letters stand for. $E is the staged App entry when entries are swapped. $S and $L
            // are the staged tool and lib in the tree form.
            std::map<std::uint64_t, std::string> tokens = {{InodeOf(target / "App/old"), "$T"},
                                                           {InodeOf(target / "Old"), "$F"}};
            if (files) {
                tokens[InodeOf(tree / "App/tool")] = "$S";
                tokens[InodeOf(tree / "App/lib")] = "$L";
            } else {
                tokens[InodeOf(tree / "App")] = "$E";
            }
            const std::string name = files ? (withFinal ? "files-with-record" : "files") : "entries";
            WriteFile(out / name, ForFuzzTarget(journal, tokens));
        }
    }
}

// Points the state folder at "work/state", so the record writers write there and not in a real
// state folder. Each record is written with the product's writer and its file copied out at once.
void WriteRecordSeeds(const fs::path& work, const fs::path& out)
{
    using namespace UpdateManager;
    const fs::path state = work / "state";
    StateFolderSetting().Set(state.string());
    const ProductKey product("A1", ProductType::kSoft);

    const std::vector<std::pair<std::string, PartialRecord>> partials = {
        {"etag",
         {"https://downloads.example.com/App-2.0.0.zip", 123456, "0123456789abcdef0123456789abcdef", "\"5e-1a\""}},
        {"last-modified", {"http://h/a.dmg?token=abc", 5, "", "Tue, 15 Nov 1994 08:12:31 GMT"}},
        {"unknown-size", {"http://h/\xc3\xa9t\xc3\xa9.zip", 0, "", ""}},
    };
    // Every partial record goes beside the same "Setup.dmg", so each write replaces the previous
    // record before it is copied.
    for (const auto& [name, record] : partials) {
        std::string error;
        const fs::path file = work / "Setup.dmg";
        if (!WritePartialRecord(file, record, error))
            Fail(error);
        WriteFile(out / "partial_record" / name, ReadFile(PartialRecordPath(file)));
    }

    InstalledRelease release;
    release.mVersion = "2.0.0";
    release.mStatementSha256 = std::string(64, 'a');
    release.mLocation = "/home/user/Applications/App";
    release.mEntries = {"App", "README.txt"};
    release.mFiles = {{"App/bin/tool", 1234, 5678, 1700000000123456789}, {"README.txt", 99, 0, -5}};
    // The quoted-names record puts quotes, a backslash and non-ASCII bytes into the location, the
    // entries and the file paths.
    const std::vector<std::pair<std::string, InstalledRelease>> installed = {
        {"with-files", release},
        {"entries-only", {"1.0.0", "", "/opt/App", {"App"}, {}}},
        {"no-location", {"1.0.0-beta.2", "", "", {}, {}}},
        {"quoted-names",
         {"3", "", "/tmp/\"quoted\" \\ folder", {"na\xc3\xafve \"x\""}, {{"na\xc3\xafve \"x\"/f", 1, 2, 3}}}},
    };
    for (const auto& [name, record] : installed) {
        std::string error;
        if (!WriteInstalledRelease(product, record, error))
            Fail(error);
        WriteFile(out / "installed_record" / name, ReadFile(InstalledReleasePath(state.string(), product)));
    }

    // The kept-installer target's installer is "App.zip" of 3 bytes.
    const std::vector<std::pair<std::string, KeptInstaller>> kept = {
        {"kept", {"1.0.0", "App.zip", 0, std::string(64, 'b'), std::string(64, 'c')}},
        {"kept-no-statement", {"2.0.0-rc.1", "App.zip", 0, std::string(64, 'd'), ""}},
    };
    for (const auto& [name, record] : kept) {
        // The installer is written anew each time as the same three bytes "123", matching the
        // kept-installer fuzz target's App.zip.
        const fs::path installer = work / "App.zip";
        WriteFile(installer, "123");
        KeptBy how;
        std::string error;
        if (!KeepInstaller(product, installer, record, how, error))
            Fail(error);
        WriteFile(out / "kept_record" / name, ReadFile(KeptInstallerFolder(product) / kKeptRecordName));
    }
}

}  // namespace

// Needs exactly the output folder, else it exits with status 2. The scratch work folder gets a
// random name under the temporary folder and is removed only on success.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fuzz_seed_writer FOLDER\n";
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    const fs::path work = fs::temp_directory_path() / fs::unique_path("vandrel-seeds-%%%%%%%%");
    fs::create_directories(work);
    WriteDeltaSeeds(work, out / "delta_apply");
    WriteZipSeeds(out / "zip_layout");
    WriteJournalSeeds(work, out / "swap_journal");
    // The record seeds take the output folder itself and write into its partial_record,
    // installed_record and kept_record folders.
    WriteRecordSeeds(work, out);
    fs::remove_all(work);
    return 0;
}
