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
//   sh <script>   (or <shell> <script>)              -> { shell, script }
// where <installer> and <shell> are the programs of the helper's service description. The options of
// the package form, each at most once and in any order, tell about the release (ReleaseNaming):
//   -product <type> <sku>               the product the package is installed for
//   -statement <base64> <128 hex>       the release statement and its signature, when not beside the package
//   -keys <base64> <128 hex>            a keys document and its signature, when not beside the package
// A type or SKU is 1 to 128 of the letters, digits and "._-", not starting with '.'.

#include <string>
#include <vector>

namespace Vandrel::InstallHelper {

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

// The same, with the options of a package command in `naming` (all empty for a script command).
bool ParseRunCommand(const std::string& line, const CommandPrograms& programs, std::vector<std::string>& argv,
                     ReleaseNaming& naming, std::string& error);

}  // namespace Vandrel::InstallHelper
