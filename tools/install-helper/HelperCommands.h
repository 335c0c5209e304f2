#pragma once
// The command forms the privileged helper accepts, and how it reads their words. Nothing here runs
// anything: the result is the argument vector to exec, or the reason for a refusal.
//
// Words are separated by single or repeated blanks. Outside double quotes only letters, digits and
// "/._+,:@%=-" may appear. Inside double quotes any printable byte may appear; a backslash before
// '"', '\', '$' or '`' stands for that character, before anything else it stays a backslash; an
// unescaped '$' or '`' (expansion in a shell) is refused. Control characters are refused everywhere.
//
// Accepted forms (the path must be absolute):
//   <installer> -verboseR -target / -pkg <package> [options]
//                                                    -> { installer, "-verboseR", "-target", "/", "-pkg", package }
//   sh <script> [-product <type> <sku>]   (or <shell> ...)  -> { shell, script }
// where <installer> and <shell> are the programs of the helper's service description. The options of
// the package form, each at most once and in any order, tell about the release (ReleaseNaming):
//   -product <type> <sku>               the product the package is installed for
//   -statement <base64> <128 hex>       the release statement and its signature, when not beside the package
//   -keys <base64> <128 hex>            a keys document and its signature, when not beside the package
// A type or SKU is 1 to 128 of the letters, digits and "._-", not starting with '.'. A script names the
// product it uninstalls with "-product" too.

#include <string>
#include <vector>

namespace Vandrel::InstallHelper {

// `text` as a log shows a peer's text: every control byte and every byte from 0x80 up written as \xNN,
// cut after 300 bytes, so it can neither forge lines of the log nor flood it.
std::string PrintableText(const std::string& text);

// A command line as the log shows it: the words as they are read (below), each one that is not plain
// in double quotes (with '"', '\', '$' and '`' escaped), so that what the log shows is what runs; the
// values of the package form's "-statement" and "-keys" options by their length; PrintableText. A line
// whose words cannot be read is shown as it came, through PrintableText.
std::string ShownCommand(const std::string& line);

// Splits a command line into words; false with the reason in `error`.
bool SplitCommandWords(const std::string& line, std::vector<std::string>& words, std::string& error);

struct CommandPrograms {
    std::string installer;
    std::string shell;
};

// The argument vector for one of the accepted forms; false with the reason in `error`.
bool ParseRunCommand(const std::string& line, const CommandPrograms& programs, std::vector<std::string>& argv,
                     std::string& error);

// What a package command says about its release besides the package; every field empty when not given.
struct ReleaseNaming {
    std::string type;  // the product's type and SKU
    std::string sku;
    std::string statement;  // the statement's bytes and its raw signature
    std::string statementSignature;
    std::string keys;  // a keys document's bytes and its raw signature
    std::string keysSignature;
};

// The same, with the options of the command in `naming` (a script command gives at most the product).
bool ParseRunCommand(const std::string& line, const CommandPrograms& programs, std::vector<std::string>& argv,
                     ReleaseNaming& naming, std::string& error);

}  // namespace Vandrel::InstallHelper
