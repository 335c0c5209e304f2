/*
 * Checks how the install helper turns a command line into the argument vector it will run.
 * ParseRunCommand accepts only a package install through the installer and a script run through
 * the shell, splitting quoted and plain parts into words and refusing shell syntax, expansion and
 * control characters. Its overload with a ReleaseNaming also hands back the product and any
 * statement named by options, which never reach the argument vector. ShownCommand gives the form
 * of a line as written to the log.
 */
#include "HelperCommands.h"
#include "ReleaseStatement.h"

#include "TextCodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vandrel::InstallHelper;

namespace {
// The two programs a line may name; a line starting with the word sh runs the shell path here, as
// the expected vectors show.
const CommandPrograms kPrograms{"/usr/sbin/installer", "/bin/sh"};
}

TEST(HelperCommandsTest, AcceptedFormsBecomeTheirArgumentVector)
{
    struct Row {
        const char* desc;
        std::string line;
        std::vector<std::string> argv;
    };
    // Inside double quotes a backslash removes itself only before a quote, a backslash, a dollar
    // or a backquote, and stays before anything else, such as the n of the third row. Quoted parts
    // glue to plain text into one word, and runs of blanks only separate words.
    const Row rows[] = {
        {"package install",
         "/usr/sbin/installer -verboseR -target / -pkg \"/tmp/My App.pkg\"",
         {"/usr/sbin/installer", "-verboseR", "-target", "/", "-pkg", "/tmp/My App.pkg"}},
        {"escaped quote, backslash, dollar and backquote",
         R"(sh "/tmp/a\"b\\c\$d\`e.sh")",
         {"/bin/sh", "/tmp/a\"b\\c$d`e.sh"}},
        {"other backslashes stay", R"(sh "/tmp/a\nb.sh")", {"/bin/sh", R"(/tmp/a\nb.sh)"}},
        {"unquoted plain path, repeated blanks", "sh   /opt/x/uninstall.sh", {"/bin/sh", "/opt/x/uninstall.sh"}},
        {"shell named by its path", "/bin/sh \"/opt/u.sh\"", {"/bin/sh", "/opt/u.sh"}},
        {"quotes glued to plain text", "sh /opt/\"my dir\"/u.sh", {"/bin/sh", "/opt/my dir/u.sh"}},
        {"shell characters inside quotes are data",
         "sh \"/tmp/a;b&c|d>e(f)*.sh\"",
         {"/bin/sh", "/tmp/a;b&c|d>e(f)*.sh"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv;
        std::string error;
        EXPECT_TRUE(ParseRunCommand(row.line, kPrograms, argv, error)) << row.desc << ": " << error;
        EXPECT_EQ(argv, row.argv) << row.desc;
    }
}

TEST(HelperCommandsTest, APackageCommandNamesItsProductAndMayCarryItsStatement)
{
    // The 64-byte signature is passed as 128 hex characters and the statement as base64; both come
    // back decoded in naming, while argv stops at the package path.
    const std::string signature(64, '\x7f');
    const std::string line = "/usr/sbin/installer -verboseR -target / -pkg \"/tmp/A.pkg\" -statement " +
                             Vandrel::Signing::ToBase64("statement bytes") + " " +
                             Vandrel::TextCodes::ToHex(signature) + " -product soft DEMO-SAMPLE";
    std::vector<std::string> argv;
    ReleaseNaming naming;
    std::string error;
    ASSERT_TRUE(ParseRunCommand(line, kPrograms, argv, naming, error)) << error;
    EXPECT_EQ(argv,
              (std::vector<std::string>{"/usr/sbin/installer", "-verboseR", "-target", "/", "-pkg", "/tmp/A.pkg"}));
    EXPECT_EQ(naming.type, "soft");
    EXPECT_EQ(naming.sku, "DEMO-SAMPLE");
    EXPECT_EQ(naming.statement, "statement bytes");
    EXPECT_EQ(naming.statementSignature, signature);
    // No -keys option was given, so naming.keys stays empty.
    EXPECT_TRUE(naming.keys.empty());
}

TEST(HelperCommandsTest, EverythingElseIsRefusedWithAReason)
{
    struct Row {
        const char* desc;
        std::string line;
        const char* reason;
    };
    // Each refusal must name its reason: ; && | and $ outside quotes, $( and backquotes inside
    // them, a line feed, an open quote, a program or option set other than the accepted forms, a
    // path that is not absolute, and product or statement options that are short, repeated or
    // malformed. An empty line matches no form.
    const Row rows[] = {
        {"second command after ;", "sh \"/tmp/u.sh\"; rm -rf /", "not allowed outside quotes"},
        {"second command after &&", "sh /tmp/u.sh && touch /tmp/x", "not allowed outside quotes"},
        {"pipe", "sh /tmp/u.sh | sh", "not allowed outside quotes"},
        {"command substitution in quotes", "sh \"/tmp/$(reboot).sh\"", "expansion"},
        {"backquotes in quotes", "sh \"/tmp/`reboot`.sh\"", "expansion"},
        {"variable outside quotes", "sh $HOME/u.sh", "not allowed outside quotes"},
        {"newline", "sh \"/tmp/u.sh\"\nreboot", "control characters"},
        {"unterminated quote", "sh \"/tmp/u.sh", "unterminated"},
        {"another program", "/bin/rm -rf /", "unknown command form"},
        {"installer with other options", "/usr/sbin/installer -target / -pkg \"/tmp/a.pkg\"", "unknown command form"},
        {"installer with another target", "/usr/sbin/installer -verboseR -target /tmp -pkg \"/tmp/a.pkg\"",
         "unknown command form"},
        {"script with arguments", "sh \"/tmp/u.sh\" extra", "unknown command form"},
        {"sh with an inline command", "sh -c /tmp/u.sh", "unknown command form"},
        {"an option in place of the script", "sh -e", "not absolute"},
        {"relative script", "sh \"u.sh\"", "not absolute"},
        {"relative package", "/usr/sbin/installer -verboseR -target / -pkg a.pkg", "not absolute"},
        {"product without its SKU", "/usr/sbin/installer -verboseR -target / -pkg /a.pkg -product soft",
         "needs two values"},
        {"product twice", "/usr/sbin/installer -verboseR -target / -pkg /a.pkg -product soft A -product soft B",
         "repeated option -product"},
        {"product name with a slash", "/usr/sbin/installer -verboseR -target / -pkg /a.pkg -product soft ../A",
         "not a plain name"},
        {"unknown option", "/usr/sbin/installer -verboseR -target / -pkg /a.pkg -force a b", "unknown or repeated"},
        {"statement that is not base64", "/usr/sbin/installer -verboseR -target / -pkg /a.pkg -statement x== 00",
         "the statement passed is not base64"},
        {"empty", "", "unknown command form"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv;
        std::string error;
        EXPECT_FALSE(ParseRunCommand(row.line, kPrograms, argv, error)) << row.desc;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.desc << ": " << error;
    }
}

TEST(HelperCommandsTest, TheLoggedCommandShowsTheWordsAsTheyAreRead)
{
    // hex is 128 characters, the width of a hex-encoded signature word.
    const std::string hex(128, 'a');
    struct Row {
        const char* desc;
        std::string line;
        std::string shown;
    };
    // Words are shown as read, so a quoted path holding -keys stays one quoted word. Statement and
    // keys values are replaced by their length in characters, here 4, 8 and 128. A line that
    // cannot be split is shown as it came, with its line feed written as \x0a so it cannot start a
    // log line of its own.
    const Row rows[] = {
        {"a quoted path that holds an option's name",
         "/usr/sbin/installer -verboseR -target / -pkg \"/tmp/a -keys b c/p.pkg\" -product soft SKU",
         "/usr/sbin/installer -verboseR -target / -pkg \"/tmp/a -keys b c/p.pkg\" -product soft SKU"},
        {"signed bytes by their length",
         "/usr/sbin/installer -verboseR -target / -pkg /tmp/p.pkg -statement QUJD " + hex + " -keys QUJDRA== " + hex,
         "/usr/sbin/installer -verboseR -target / -pkg /tmp/p.pkg -statement (4 bytes) (128 bytes) -keys (8 bytes) "
         "(128 bytes)"},
        {"quotes where the words need them", R"(sh   "/opt/my dir/a\"b\$c.sh" -product soft SKU)",
         R"(sh "/opt/my dir/a\"b\$c.sh" -product soft SKU)"},
        {"words glued from quoted and plain parts", "sh /opt/\"x\"/u.sh", "sh /opt/x/u.sh"},
        {"a line whose words cannot be read, as it came", "sh /tmp/u.sh\n[LOG] forged",
         "sh /tmp/u.sh\\x0a[LOG] forged"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ShownCommand(row.line), row.shown) << row.desc;
}

TEST(HelperCommandsTest, AScriptMayNameTheProductItUninstalls)
{
    struct Row {
        const char* desc;
        std::string line;
        bool accepted;
        std::string type;
    };
    // A script accepts -product alone; another option, a product type that is not a plain name and
    // a product without its SKU are refused, and an accepted line's argv keeps only the shell and
    // the script.
    const Row rows[] = {
        {"no product", "sh /opt/u.sh", true, ""},
        {"a product", "sh /opt/u.sh -product soft SKU-1", true, "soft"},
        {"another option", "sh /opt/u.sh -keys soft SKU-1", false, ""},
        {"a product that is not a plain name", "sh /opt/u.sh -product \"so ft\" SKU", false, ""},
        {"a product without its SKU", "sh /opt/u.sh -product soft", false, ""},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv;
        ReleaseNaming naming;
        std::string error;
        EXPECT_EQ(ParseRunCommand(row.line, kPrograms, argv, naming, error), row.accepted) << row.desc;
        if (row.accepted) {
            EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "/opt/u.sh"})) << row.desc;
            EXPECT_EQ(naming.type, row.type) << row.desc;
        }
    }
}
