/*
 * Feeds the scanner definition files that are broken in many ways (truncated, wrongly typed,
 * nested too deep, not UTF-8, with paths too long, or not regular files at all) and checks that
 * loading and scanning never throw. A second test runs the same load-and-scan pass over every file
 * kept in the regression folder. In both tests HOME points at a temporary folder, so placeholder
 * paths resolve there.
 */
#include "ScannerTestSupport.h"
#include "ScopedEnv.h"
#include "scanner/Scanner.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Vandrel::UpdateManager;
using namespace Vandrel::UpdateManager::ScannerTest;
using Vandrel::TestSupport::ScopedHome;
using Vandrel::TestSupport::TempDir;

namespace {

// Loads and scans `path`; neither may throw, and every kept product must be findable.
void LoadAndScan(const std::string& path, const std::string& desc)
{
    // The scanner is built with an empty path, so the only file it reads is the one passed to
    // Load.
    Scanner scanner("", "mac");
    EXPECT_NO_THROW(scanner.Load(path)) << desc;
    EXPECT_NO_THROW(scanner.Scan()) << desc;
    // Each product that survived the load is scanned again by its key, which runs that product's
    // own finder set, so a bad rule that got through loading would show up here.
    for (const LocalProduct& product : scanner.GetScannedProducts()) {
        EXPECT_TRUE(scanner.HasDefinition(product.mKey)) << desc;
        EXPECT_NO_THROW(scanner.Scan(product.mKey)) << desc;
    }
}

}  // namespace

TEST(ScannerInputTest, MalformedDefinitionsNeverThrow)
{
    TempDir dir;
    // HOME points at the temporary folder, so the "<user>" placeholder in the pipe row resolves
    // into dir, where pipe.json is created.
    ScopedHome home(dir.Str());
    // 5000 characters is longer than the usual file-name and path limits, so file-system calls on
    // this path fail with a name-too-long error.
    const std::string longPath = "/" + std::string(5000, 'x');
    // The file is a FIFO, not a regular file: opening one for reading blocks until a writer
    // appears, so a finder that simply opened it would hang the test.
    ASSERT_EQ(mkfifo((dir.Str() + "/pipe.json").c_str(), 0600), 0);
    struct Row {
        const char* desc;
        std::string content;
    } rows[] = {
        {"truncated", R"({"scanner": [{"sku": "A", "name": "A", "rules": [{"file": "/a)"},
        {"empty file", ""},
        {"top level is an array", R"([1, 2, {"scanner": []}])"},
        {"top level is a string", R"("scanner")"},
        {"wrong types at the top", R"({"version": {"a": 1}, "self": [], "macros": "m", "scanner": "s"})"},
        {"wrong types in a product",
         R"({"macros": {"m": []}, "scanner": [1, "x", [], {"macro": "", "sku": {}, "name": {"n": 1},
            "get_resources": [], "properties": "p", "uninstaller": [1, 2], "uninstaller_min_version": {"mac": {}},
            "rules_mac": "r", "rules": [1, "x", [], {"file": {}}, {"json": []}, {"regkey": "a"},
            {"regkey": [{}, [], 1]}]}]})"},
        {"macro list as an array",
         R"({"macros": [{"sku": "A"}], "scanner": [{"macro": "", "sku": "A", "name": "A"}]})"},
        {"nesting deep enough to exhaust the stack",
         R"({"scanner": )" + std::string(200000, '[') + std::string(200000, ']') + "}"},
        {"binary garbage", std::string("\x00\xff{\"\x80\x01[\x7f", 9)},
        {"invalid UTF-8 everywhere",
         "{\"scanner\": [{\"sku\": \"\xff\", \"name\": \"\xc3\", \"rules\": [{\"regkey\": [\"\xed\xa0\x80\", "
         "\"\xf8\"]}]}]}"},
        {"uninstaller path too long for the file system",
         R"({"scanner": [{"sku": "A", "name": "A", "uninstaller": ")" + longPath + ";" + longPath + R"("}]})"},
        {"rule paths too long for the file system", R"({"scanner": [{"sku": "A", "name": "A", "rules": [{"file": ")" +
                                                        longPath + R"("}, {"json": ")" + longPath + R"("}]}]})"},
        {"version file that is a pipe",
         R"({"scanner": [{"sku": "A", "name": "A", "rules": [{"json": "<user>pipe.json"}]}]})"},
    };
    // Each row overwrites the same s.json, so no row sees another row's content.
    for (const Row& row : rows)
        LoadAndScan(dir.WriteFile("s.json", row.content), row.desc);
    // A folder and the FIFO itself are given as the definition file, so Load meets inputs that are
    // not regular files and must neither throw nor block on them.
    LoadAndScan(dir.Str(), "a folder");
    LoadAndScan(dir.Str() + "/pipe.json", "a pipe");
}

// Definition files that once crashed or hung the scanner stay here and are loaded on every run.
TEST(ScannerInputTest, KeptRegressionInputs)
{
    TempDir home;
    ScopedHome scopedHome(home.Str());
    std::size_t files = 0;
    // SCANNER_REGRESSION_DIR comes from the build; every entry in it is loaded, whatever its name.
    for (const auto& entry : boost::filesystem::directory_iterator(SCANNER_REGRESSION_DIR)) {
        LoadAndScan(entry.path().string(), entry.path().filename().string());
        ++files;
    }
    // Fails when the folder is empty or wrong, which would otherwise let the test pass while
    // checking nothing.
    EXPECT_GT(files, 0u);
}
