/*
 * Checks how the scanner reads its JSON definition file and what it reports. The tests cover
 * product keys taken from sku or product_id, members taken from the product first and its macro
 * second, placeholder replacement, reload outcomes, duplicate keys and the versions a scan finds.
 * Most tests are tables: each row writes a small definition to s.json in a temporary folder and
 * loads it into a fresh Scanner for the "mac" platform while a ScannerLog captures warnings. The
 * loaded products, turned into one-line strings by Describe, are then compared with the row's
 * expected values.
 */
#include "scanner/Scanner.h"
#include "ScannerTestSupport.h"
#include "ScopedEnv.h"
#include "UpdateManager.h"
#include "stlutils.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace Vandrel::UpdateManager;
using namespace Vandrel::UpdateManager::ScannerTest;
using Vandrel::TestSupport::ScopedHome;
using Vandrel::TestSupport::TempDir;

namespace {

std::string Narrow(const std::wstring& text)
{
    std::string result;
    for (const wchar_t c : text)
        result += c < 0x80 ? static_cast<char>(c) : '?';
    return result;
}

// "file:/path;json:/path;regkey:path|name|value|extra", in rule order.
std::string DescribeFinders(const VersionFinderSet* set)
{
    // A missing set gets its own marker, so a comparison fails visibly instead of matching an
    // empty rule list.
    if (set == nullptr)
        return "<no set>";
    std::vector<std::string> parts;
    // A finder of none of the three kinds adds nothing to the string, so an unexpected kind shows
    // up as a missing part.
    for (const std::unique_ptr<VersionFinder>& finder : set->GetFinders()) {
        if (const auto* json = dynamic_cast<const JsonVersionFinder*>(finder.get()))
            parts.push_back("json:" + json->GetPath());
        else if (const auto* file = dynamic_cast<const FileVersionFinder*>(finder.get()))
            parts.push_back("file:" + file->GetPath());
        else if (const auto* reg = dynamic_cast<const RegKeyVersionFinder*>(finder.get()))
            parts.push_back("regkey:" + Narrow(reg->GetKeyPath()) + "|" + Narrow(reg->GetKeyName()) + "|" +
                            Narrow(reg->GetValueName()) + "|" + Narrow(reg->GetExtra()));
    }
    // Parts are joined with ';' in set order, which the rows use to check which rules come first.
    return Vandrel::stlutils::join(";", parts.begin(), parts.end());
}

// The loaded members of a product in one line, so a table row can state them all.
std::string Describe(const Scanner& scanner, const LocalProduct& product)
{
    // The properties ptree's children are written as key:value in stored order; for example,
    // merged macro and own properties give "a:1,b:3,c:4".
    std::vector<std::string> properties;
    for (const auto& property : product.mProperties)
        properties.push_back(property.first + ":" + property.second.data());
    // mGetResources prints as 1 or 0 through to_string. An empty list or version leaves nothing
    // after its '=', which is why the "defaults" row reads "props= uninst= min=".
    return "res=" + std::to_string(product.mGetResources) +
           " props=" + Vandrel::stlutils::join(",", properties.begin(), properties.end()) +
           " uninst=" + Vandrel::stlutils::join("|", product.mUninstallers.begin(), product.mUninstallers.end()) +
           " min=" + product.mUninstallerMinVersion +
           " rules=" + DescribeFinders(scanner.GetVersionFinders(product.mKey));
}

}  // namespace

TEST(ScannerTest, LoadsTheWorkedExample)
{
    TempDir home;
    // HOME is redirected, so home-relative rules resolve under the temporary folder and the
    // expected paths can be built from home.Str().
    ScopedHome scopedHome(home.Str());
    Scanner scanner(SCANNER_TEST_DATA_DIR "/worked_example.json",
                    Vandrel::UpdateManager::UpdateManager::kNativePlatform);
    ASSERT_TRUE(scanner.IsInitialized());
    EXPECT_EQ(scanner.GetScannerFileProductKey(), ProductKey("SCANDEF", "soft"));
    EXPECT_EQ(scanner.GetScannerFileVersion(), "3.2");

    const Scanner::Products& products = scanner.GetScannedProducts();
    ASSERT_EQ(products.size(), 2u);
    // The product list is sorted by key, not by position in the file.
    EXPECT_EQ(products[0].mKey, ProductKey("42", "soft")) << "4 sorts before S";
    EXPECT_EQ(products[0].mName, "Sampler");
    EXPECT_FALSE(products[0].mGetResources);
    EXPECT_TRUE(products[0].mUninstallers.empty());
    EXPECT_EQ(DescribeFinders(scanner.GetVersionFinders(products[0].mKey)),
              "json:" + home.Str() + "/Library/Sampler/version.json");
    EXPECT_EQ(products[1].mKey, ProductKey("SYN1", "soft"));
    EXPECT_EQ(products[1].mName, "Synth One");
    EXPECT_TRUE(products[1].mGetResources);
    EXPECT_EQ(products[1].mUninstallers, std::vector<std::string>{"/Library/Tools/Synth One/Uninstall.app"});
    EXPECT_EQ(DescribeFinders(scanner.GetVersionFinders(products[1].mKey)), "file:/Applications/Synth One.app");
    // Nothing is installed under the temporary home, so loading leaves every product at
    // "not_installed".
    for (const LocalProduct& product : products)
        EXPECT_EQ(product.mVersion, "not_installed") << product.mName;
    EXPECT_TRUE(scanner.HasDefinition(ProductKey("42", "soft")));
    EXPECT_FALSE(scanner.HasDefinition(ProductKey("SCANDEF", "soft"))) << "the file's own key is not a product";

    // The version file is written after the load. This shows that a keyed Scan reads the disk when
    // called and updates the stored product, not only its returned copy.
    home.WriteFile("Library/Sampler/version.json", R"({"version": "1.4.0"})");
    EXPECT_EQ(scanner.Scan(ProductKey("42", "soft")).mVersion, "1.4.0");
    EXPECT_EQ(scanner.GetScannedProducts()[0].mVersion, "1.4.0") << "the stored product keeps the version";
}

TEST(ScannerTest, ProductKeyRules)
{
    const char* const macros = R"({"withId": {"product_id": 9}, "withSku": {"sku": "M", "type": "manual"}})";
    // A product needs exactly one of sku or product_id, counting what its macro supplies, so "own
    // sku with the macro's id" fails too. A string id is accepted only when it is all digits and
    // is normalised ("007" keys as "7"); 4294967296 is rejected. type defaults to "soft", and the
    // product's own type overrides the macro's.
    struct Row {
        const char* desc;
        const char* product;
        std::optional<ProductKey> key;  // nullopt: skipped with a warning
        const char* error;
    } rows[] = {
        {"sku", R"({"sku": "X", "name": "P"})", ProductKey("X", "soft"), ""},
        {"numeric id", R"({"product_id": 7, "name": "P"})", ProductKey("7", "soft"), ""},
        {"id written as a string", R"({"product_id": "007", "name": "P"})", ProductKey("7", "soft"), ""},
        {"own type", R"({"sku": "X", "type": "firmware", "name": "P"})", ProductKey("X", "firmware"), ""},
        {"macro supplies sku and type", R"({"macro": "withSku", "name": "P"})", ProductKey("M", "manual"), ""},
        {"own type over the macro's", R"({"macro": "withSku", "type": "soft", "name": "P"})", ProductKey("M", "soft"),
         ""},
        {"macro supplies the id", R"({"macro": "withId", "name": "P"})", ProductKey("9", "soft"), ""},
        {"both members", R"({"product_id": 7, "sku": "X", "name": "P"})", std::nullopt,
         "product requires product_id (int) OR sku (string)."},
        {"neither member", R"({"name": "P"})", std::nullopt, "product requires product_id (int) OR sku (string)."},
        {"own sku with the macro's id", R"({"macro": "withId", "sku": "X", "name": "P"})", std::nullopt,
         "product requires product_id (int) OR sku (string)."},
        {"id that is not an integer", R"({"product_id": "7a", "name": "P"})", std::nullopt,
         "product requires product_id (int) OR sku (string)."},
        {"id beyond 32 bits", R"({"product_id": 4294967296, "name": "P"})", std::nullopt,
         "product requires product_id (int) OR sku (string)."},
        {"no name", R"({"sku": "X"})", std::nullopt, "No such node (name)"},
    };
    TempDir dir;
    for (const Row& row : rows) {
        // A fresh capture for each row keeps each row's warning count at one.
        ScannerLog log;
        Scanner scanner("", "mac");
        // The definition is the shared macros plus this row's single product, written again into
        // s.json for each row.
        ASSERT_TRUE(scanner.Load(
            dir.WriteFile("s.json", std::string(R"({"macros": )") + macros + R"(, "scanner": [)" + row.product + "]}")))
            << row.desc;
        if (row.key) {
            ASSERT_EQ(scanner.GetScannedProducts().size(), 1u) << row.desc;
            EXPECT_EQ(scanner.GetScannedProducts()[0].mKey, *row.key) << row.desc;
            EXPECT_TRUE(scanner.HasDefinition(*row.key)) << row.desc;
        } else {
            EXPECT_TRUE(scanner.GetScannedProducts().empty()) << row.desc;
            // Without a name the warning cannot quote one, so the expected message has an empty
            // name.
            const std::string name = row.desc == std::string("no name") ? "" : "P";
            EXPECT_EQ(log.Count("Bad scanner definition for product '" + name + "': " + row.error), 1u) << row.desc;
        }
    }
}

TEST(ScannerTest, ProductMembersOwnThenMacro)
{
    const char* const macros = R"({
        "m": {"get_resources": false, "properties": {"a": "1", "b": "2"}, "uninstaller": "/m/U.app",
              "uninstaller_min_version": {"mac": "1.5", "win": "9"},
              "rules_mac": [{"file": "/m/Mac.app"}], "rules": [{"json": "/m/v.json"}]},
        "loc": {"properties": {"p": "<pf64>/Apps"}}})";
    // A member the product sets replaces the macro's, except properties, which merge key by key
    // with the product's value winning (b:2 becomes b:3). get_resources accepts "1", but an
    // unreadable "yes" falls back to the macro's value or to the default 1. rules_mac comes before
    // rules, and an own list of either kind replaces only that kind from the macro.
    struct Row {
        const char* desc;
        const char* product;
        const char* expected;
        const char* warning;
    } rows[] = {
        {"defaults", R"({"name": "N"})", "res=1 props= uninst= min= rules=", ""},
        {"everything from the macro", R"({"macro": "m", "name": "N"})",
         "res=0 props=a:1,b:2 uninst=/m/U.app min=1.5 rules=file:/m/Mac.app;json:/m/v.json", ""},
        {"own get_resources", R"({"macro": "m", "name": "N", "get_resources": "1"})",
         "res=1 props=a:1,b:2 uninst=/m/U.app min=1.5 rules=file:/m/Mac.app;json:/m/v.json", ""},
        {"get_resources yes falls back to the macro", R"({"macro": "m", "name": "N", "get_resources": "yes"})",
         "res=0 props=a:1,b:2 uninst=/m/U.app min=1.5 rules=file:/m/Mac.app;json:/m/v.json", ""},
        {"get_resources yes without macro", R"({"name": "N", "get_resources": "yes"})",
         "res=1 props= uninst= min= rules=", ""},
        {"properties merged", R"({"macro": "m", "name": "N", "properties": {"b": "3", "c": "4"}})",
         "res=0 props=a:1,b:3,c:4 uninst=/m/U.app min=1.5 rules=file:/m/Mac.app;json:/m/v.json", ""},
        {"empty own rules replace the macro's", R"({"macro": "m", "name": "N", "rules": []})",
         "res=0 props=a:1,b:2 uninst=/m/U.app min=1.5 rules=file:/m/Mac.app", ""},
        {"own platform rules come first", R"({"macro": "m", "name": "N", "rules_mac": [{"file": "/o.app"}]})",
         "res=0 props=a:1,b:2 uninst=/m/U.app min=1.5 rules=file:/o.app;json:/m/v.json", ""},
        {"other platforms' rules ignored", R"({"name": "N", "rules_win": [{"file": "/w"}], "rules": [{"file": "/g"}]})",
         "res=1 props= uninst= min= rules=file:/g", ""},
        {"uninstaller object without the platform",
         R"({"macro": "m", "name": "N", "uninstaller": {"win": "C:\\U.exe"}, "uninstaller_min_version": ""})",
         "res=0 props=a:1,b:2 uninst= min= rules=file:/m/Mac.app;json:/m/v.json", ""},
        {"uninstaller list with an empty piece", R"({"name": "N", "uninstaller": "A;;B;"})",
         "res=1 props= uninst=A|B min= rules=", ""},
        {"uninstaller placeholders after known locations",
         R"({"macro": "loc", "sku": "S", "name": "N", "uninstaller": {"mac": "<data><name>/<sku>.app;<p>/U"}})",
         "res=1 props=p:<pf64>/Apps uninst=/Library/N/S.app|<pf64>/Apps/U min= rules=", ""},
        {"rule placeholders before known locations",
         R"({"macro": "loc", "name": "N", "rules": [{"file": "<p>/<name>.app"}, {"json": "<user-less>/<type>"}]})",
         "res=1 props=p:<pf64>/Apps uninst= min= rules=file:/Apps/N.app;json:<user-less>/soft", ""},
        {"first member of a rule only", R"({"name": "N", "rules": [{"file": "/f", "json": "/j"}, {}]})",
         "res=1 props= uninst= min= rules=file:/f", ""},
        {"unknown rule kind", R"({"name": "N", "rules": [{"exe": "/x"}, {"file": "/f"}]})",
         "res=1 props= uninst= min= rules=file:/f", "Could not add Unknown Rule 'exe'"},
        {"registry rules with two and three strings",
         R"({"name": "N", "rules": [{"regkey": ["HKLM\\Soft\\<name>", "Version"]}, {"regkey": ["K", "V", "X"]}]})",
         "res=1 props= uninst= min= rules=regkey:HKLM\\Soft|<name>|Version|;regkey:K|K|V|X", ""},
        {"registry rule with one string", R"({"name": "N", "rules": [{"regkey": ["K"]}]})",
         "res=1 props= uninst= min= rules=", "Missing a string in RegkeyVersionFinder definition in json 'regkey'"},
    };
    // uninstaller is a ';'-separated list that drops empty pieces ("A;;B;" gives A|B), or an
    // object keyed by platform that gives nothing without "mac". Uninstaller paths expand known
    // locations before properties, so <p> keeps "<pf64>". Rule paths expand properties first, so
    // "<p>/<name>.app" becomes "<pf64>/Apps/N.app" and then "/Apps/N.app".
    TempDir dir;
    for (const Row& row : rows) {
        ScannerLog log;
        Scanner scanner("", "mac");
        std::string product = row.product;
        // A row without a sku gets "P" inserted right after the opening brace, so every product
        // has a valid key and the row can test its other members.
        if (product.find("\"sku\"") == std::string::npos)
            product.insert(1, R"("sku": "P", )");
        // For registry rules, two strings split the first at its last backslash into key path and
        // key name, leaving <name> unreplaced; three strings ["K","V","X"] give path K, name K,
        // value V and extra X.
        ASSERT_TRUE(scanner.Load(
            dir.WriteFile("s.json", std::string(R"({"macros": )") + macros + R"(, "scanner": [)" + product + "]}")))
            << row.desc;
        ASSERT_EQ(scanner.GetScannedProducts().size(), 1u) << row.desc;
        EXPECT_EQ(Describe(scanner, scanner.GetScannedProducts()[0]), row.expected) << row.desc;
        // An empty warning means the row checks no log line, not that none was written.
        if (*row.warning) {
            EXPECT_EQ(log.Count(row.warning), 1u) << row.desc;
        }
    }
}

TEST(ScannerTest, ReplaceProductPropertiesInOnePass)
{
    LocalProduct product("SYN1", "soft", "Synth", "", "");
    product.mProperties.put("dir", "/opt");
    product.mProperties.put("self", "<name>");
    // push_back adds a second child with the same key, where put would have replaced the first;
    // this gives "twice" two values.
    product.mProperties.push_back({"twice", boost::property_tree::ptree("1")});
    product.mProperties.push_back({"twice", boost::property_tree::ptree("2")});
    // push_back keeps "a.b" as one key; put would treat the dot as a path separator and nest b
    // under a.
    product.mProperties.push_back({"a.b", boost::property_tree::ptree("dotted")});
    // Replacement is one pass: a value that holds a placeholder is not expanded again (<self>
    // gives "<name>"). The repeated "twice" and the dotted "a.b" stay literal, and <sku> and
    // <product_id> both give the sku. Unknown names, location names such as <pf64>, unclosed
    // brackets and doubled brackets are left as written.
    struct Row {
        const char* text;
        const char* expected;
    } rows[] = {
        {"<name>-<type>-<unknown>", "Synth-soft-<unknown>"},
        {"<sku>/<product_id>", "SYN1/SYN1"},
        {"<dir>/x<dir>", "/opt/x/opt"},
        {"<self>", "<name>"},
        {"<twice>", "<twice>"},
        {"<a.b>", "<a.b>"},
        {"<pf64>/A", "<pf64>/A"},
        {"x<name", "x<name"},
        {"<<name>", "<<name>"},
        {"", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Scanner::ReplaceProductProperties(row.text, product), row.expected) << row.text;
}

TEST(ScannerTest, LoadOutcomes)
{
    const char* const good = R"({"version": "1.0", "scanner": [{"sku": "OLD", "name": "Old"}]})";
    // Each row reloads over good.json (product OLD, version 1.0). A missing file returns false and
    // keeps OLD and 1.0, while invalid JSON or an unknown macro returns false and empties both. A
    // file with no "scanner" member, or whose "self" has no key, returns true with no products but
    // keeps its version. Of duplicate JSON keys the later macro wins, and an object "scanner" is
    // read as products sorted by key.
    struct Row {
        const char* desc;
        std::optional<std::string> content;  // nullopt: the file is missing
        bool result;
        std::vector<std::string> skus;  // products after the load
        const char* fileVersion;
        std::string log;
    } rows[] = {
        {"missing file keeps the old content",
         std::nullopt,
         false,
         {"OLD"},
         "1.0",
         "Could not find scanner definition file: "},
        {"invalid JSON empties the scanner",
         std::string(R"({"scanner": [)"),
         false,
         {},
         "",
         " Caught exception while parsing json file "},
        {"no scanner member",
         std::string(R"({"version": "2.0", "self": {"product_id": 5}})"),
         true,
         {},
         "2.0",
         "'scanner' node not found in scanner definition file: No such node (scanner)"},
        {"self without a key stops the reading",
         std::string(R"({"version": "2.0", "self": {"type": "soft"}, "scanner": [{"sku": "A", "name": "A"}]})"),
         true,
         {},
         "2.0",
         "'scanner' node not found in scanner definition file: product requires product_id (int) OR sku (string)."},
        {"unknown macro fails the load",
         std::string(R"({"scanner": [{"sku": "A", "name": "A"}, {"macro": "nope", "sku": "B", "name": "B"}]})"),
         false,
         {},
         "",
         "Scanner definition file: Unknown macro nope"},
        {"scanner as an object, later macro wins",
         std::string(
             R"({"macros": {"m": {"sku": "X"}, "m": {"sku": "Y"}}, "scanner": {"one": {"macro": "m", "name": "Y"}, "two": {"sku": "B", "name": "B"}}})"),
         true,
         {"B", "Y"},
         "",
         ""},
    };
    TempDir dir;
    for (const Row& row : rows) {
        // A new scanner for each row, so each reload starts from the same loaded state.
        Scanner scanner(dir.WriteFile("good.json", good), "mac");
        ASSERT_TRUE(scanner.IsInitialized());
        // Capture starts after the good load, so only lines from the reload are counted.
        ScannerLog log;
        const std::string path = dir.Str() + "/row.json";
        // The file is removed first, so a missing-file row finds no file even after earlier rows
        // wrote one.
        boost::filesystem::remove(path);
        if (row.content)
            dir.WriteFile("row.json", *row.content);
        EXPECT_EQ(scanner.Reload(path), row.result) << row.desc;
        // IsInitialized follows the last reload's result, even when the old products are kept.
        EXPECT_EQ(scanner.IsInitialized(), row.result) << row.desc;
        std::vector<std::string> skus;
        for (const LocalProduct& product : scanner.GetScannedProducts())
            skus.push_back(product.mKey.mSku);
        EXPECT_EQ(skus, row.skus) << row.desc;
        EXPECT_EQ(scanner.GetScannerFileVersion(), row.fileVersion) << row.desc;
        if (!row.log.empty()) {
            EXPECT_EQ(log.Count(row.log), 1u) << row.desc;
        }
    }
}

TEST(ScannerTest, FailedFileCheckKeepsTheContentWithoutLogging)
{
    TempDir dir;
    Scanner scanner(dir.WriteFile("good.json", R"({"scanner": [{"sku": "A", "name": "A"}]})"), "mac");
    ScannerLog log;
    EXPECT_FALSE(scanner.Reload("/" + std::string(5000, 'x')));  // the check fails: name too long
    EXPECT_FALSE(scanner.IsInitialized());
    // The old product is kept although IsInitialized turns false, and unlike a missing file,
    // nothing is logged.
    EXPECT_EQ(scanner.GetScannedProducts().size(), 1u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ScannerTest, DuplicateKeysShareOneFinderSet)
{
    TempDir dir;
    ScannerLog log;
    Scanner scanner(dir.WriteFile("s.json", R"({"scanner": [
        {"sku": "D", "name": "First", "rules": [{"file": "/first.app"}]},
        {"sku": "A", "name": "Other"},
        {"sku": "D", "name": "Second", "rules": [{"json": "/second.json"}]}]})"),
                    "mac");
    ASSERT_TRUE(scanner.IsInitialized());
    // Both duplicates stay in the product list, but their rules go into one finder set in file
    // order: the first product's file rule, then the second's json rule.
    EXPECT_EQ(log.Count("Duplicate product in scanner file! sku: D type: soft"), 1u);
    const Scanner::Products& products = scanner.GetScannedProducts();
    ASSERT_EQ(products.size(), 3u);
    EXPECT_EQ(products[1].mName, "First") << "equal keys keep their file order";
    EXPECT_EQ(products[2].mName, "Second");
    EXPECT_EQ(DescribeFinders(scanner.GetVersionFinders(ProductKey("D", "soft"))), "file:/first.app;json:/second.json");
    EXPECT_TRUE(scanner.HasDefinition(ProductKey("D", "soft")));
    // FindProduct returns the first product with the key (index 1, after A) and end() when the
    // type differs, since sku D with type firmware is a different key.
    EXPECT_EQ(Scanner::FindProduct(products, ProductKey("D", "soft")) - products.begin(), 1);
    EXPECT_EQ(Scanner::FindProduct(products, ProductKey("D", "firmware")), products.end());
}

TEST(ScannerTest, ReloadWithoutPathAndScanOfUnknownKey)
{
    TempDir dir;
    Scanner scanner(dir.WriteFile("s.json", R"({"scanner": [{"sku": "A", "name": "A"}]})"), "mac");
    ASSERT_TRUE(scanner.IsInitialized());
    ScannerLog log;
    // An empty path returns false before any read, so the products stay and nothing is logged.
    EXPECT_FALSE(scanner.Reload(""));
    EXPECT_FALSE(scanner.IsInitialized());
    EXPECT_EQ(scanner.GetScannedProducts().size(), 1u) << "nothing was read or cleared";
    EXPECT_TRUE(log.Lines().empty());

    // An unknown key gives a new product with that key, no name and "not_installed"; it is logged
    // once and not added to the list.
    const LocalProduct unknown = scanner.Scan(ProductKey("Z", "firmware"));
    EXPECT_EQ(unknown.mKey, ProductKey("Z", "firmware"));
    EXPECT_EQ(unknown.mName, "");
    EXPECT_EQ(unknown.mVersion, "not_installed");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("Searching for (Z, firmware)"), std::string::npos);
    EXPECT_EQ(scanner.GetScannedProducts().size(), 1u) << "an unknown key is not stored";
}

TEST(ScannerTest, ScanReadsInstalledItems)
{
    TempDir dir;
    const std::string root = dir.Str();
    WriteBundle(dir, "Apps/Two.app", BundleVersionPlist("2.0"));
    WriteBundle(dir, "Apps/Full.app", BundleVersionPlist("5.06.007"));
    boost::filesystem::create_directories(dir.Path() / "Apps/Bare.app");
    dir.WriteFile("data/v.json", R"({"version": "3.1-rc"})");
    dir.WriteFile("Uninstall.app", "");
    // The macro's root property points every rule at the temporary folder through the <root>
    // placeholder.
    const std::string definition = R"({"macros": {"m": {"properties": {"root": ")" + root + R"("}}}, "scanner": [
        {"macro": "m", "sku": "JSON", "name": "Json",
         "rules": [{"file": "<root>/Apps/Missing.app"}, {"json": "<root>/data/v.json"}, {"file": "<root>/Apps/Full.app"}]},
        {"macro": "m", "sku": "FULL", "name": "Full", "rules": [{"file": "<root>/Apps/Full.app"}],
         "uninstaller": "<root>/None.app;<root>/Uninstall.app", "uninstaller_min_version": "5.0"},
        {"macro": "m", "sku": "BARE", "name": "Bare", "rules": [{"file": "<root>/Apps/Bare.app"}]},
        {"macro": "m", "sku": "TWO", "name": "Two", "rules": [{"file": "<root>/Apps/Two.app"}]},
        {"macro": "m", "sku": "REG", "name": "Reg", "rules": [{"regkey": ["HKLM\\X", "Version"]}]},
        {"macro": "m", "sku": "NONE", "name": "None"}]})";
    Scanner scanner(dir.WriteFile("s.json", definition), "mac");
    ASSERT_TRUE(scanner.IsInitialized());
    // Sorted by sku, index 1 is FULL. Right after loading its version is "not_installed", below
    // its 5.0 minimum, so no uninstaller is flagged.
    ASSERT_FALSE(scanner.GetScannedProducts()[1].mHasUninstaller) << "not_installed is below the minimum version";

    ScannerLog log;
    std::map<std::string, std::string> versions;
    for (const LocalProduct& product : scanner.Scan())
        versions[product.mKey.mSku] = product.mVersion;
    // JSON passes the missing bundle and takes the json file's "3.1-rc" without reaching its third
    // rule. FULL's "5.06.007" comes back as "5.6.7" with leading zeros dropped. A bundle with no
    // Info.plist gives "unknown", TWO's plist "2.0" gives an empty string, and REG and the
    // rule-less NONE stay "not_installed".
    const std::map<std::string, std::string> expected = {{"JSON", "3.1-rc"},       {"FULL", "5.6.7"},
                                                         {"BARE", "unknown"},      {"TWO", ""},
                                                         {"REG", "not_installed"}, {"NONE", "not_installed"}};
    EXPECT_EQ(versions, expected);
    EXPECT_TRUE(log.Contains("Complete Scan"));

    // After the scan, FULL's 5.6.7 meets the 5.0 minimum, so it has an uninstaller. The path is
    // the first listed one that exists: None.app is absent and Uninstall.app was written.
    const LocalProduct full = scanner.Scan(ProductKey("FULL", "soft"));
    EXPECT_EQ(full.mVersion, "5.6.7");
    EXPECT_TRUE(full.mHasUninstaller);
    EXPECT_EQ(full.GetUninstallerPath(), root + "/Uninstall.app");
    EXPECT_TRUE(log.Contains("Searching for FULL, Found Full/5.6.7"));
}
