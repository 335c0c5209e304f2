// The examples of the documents in docs/ stay true: every statement, keys document and JSON text they
// show reads (a statement or keys document in exactly its canonical bytes), and the maker's shell
// steps run in order with the built tools.
#include "KeysDocument.h"
#include "Process.h"
#include "ReleaseStatement.h"
#include "TempDir.h"
#include "TestContent.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Vandrel;
using Vandrel::TestSupport::ReadFile;
namespace fs = boost::filesystem;

namespace {

struct Block {
    std::string where;  // "file.md:line" of the opening fence
    std::string language;
    std::string text;  // the lines between the fences, each ending with "\n"
};

// The fenced code blocks of a Markdown file, in order.
std::vector<Block> FencedBlocks(const fs::path& file)
{
    std::vector<Block> blocks;
    std::ifstream in(file.string());
    std::string line;
    bool inside = false;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.rfind("```", 0) == 0) {
            if (!inside)
                blocks.push_back({file.filename().string() + ":" + std::to_string(number), line.substr(3), ""});
            inside = !inside;
        } else if (inside) {
            blocks.back().text += line + "\n";
        }
    }
    EXPECT_FALSE(inside) << file << " ends inside a code block";
    return blocks;
}

std::vector<fs::path> Documents()
{
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(DOCS_DIR))
        if (entry.path().extension() == ".md")
            files.push_back(entry.path());
    return files;
}

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.rfind(start, 0) == 0;
}

// The version of the first release in the resource answer stored at `path` ("" when there is none).
std::string AnsweredVersion(const fs::path& path)
{
    std::istringstream in(ReadFile(path.string()));
    boost::property_tree::ptree answer;
    try {
        boost::property_tree::read_json(in, answer);
        return answer.get_child("resources").begin()->second.get<std::string>("version");
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

TEST(DocsExamples, FormatExamplesReadInTheirCanonicalForm)
{
    std::set<std::string> kinds;
    for (const fs::path& file : Documents()) {
        for (const Block& block : FencedBlocks(file)) {
            std::string error;
            std::string written;
            if (StartsWith(block.text, std::string(Signing::kStatementHeader) + "\n")) {
                Signing::ReleaseStatement statement;
                ASSERT_TRUE(Signing::ParseReleaseStatement(block.text, statement, error))
                    << block.where << ": " << error;
                ASSERT_TRUE(Signing::FormatReleaseStatement(statement, written, error)) << block.where << ": " << error;
                EXPECT_EQ(written, block.text) << block.where;
                kinds.insert("statement");
            } else if (StartsWith(block.text, std::string(Signing::kKeysDocumentHeader) + "\n")) {
                Signing::KeysDocument document;
                ASSERT_TRUE(Signing::ParseKeysDocument(block.text, document, error)) << block.where << ": " << error;
                ASSERT_TRUE(Signing::FormatKeysDocument(document, written, error)) << block.where << ": " << error;
                EXPECT_EQ(written, block.text) << block.where;
                kinds.insert("keys document");
            } else if (block.language == "json") {
                std::istringstream in(block.text);
                boost::property_tree::ptree tree;
                EXPECT_NO_THROW(boost::property_tree::read_json(in, tree)) << block.where;
                kinds.insert("json");
            }
        }
    }
    // The documents show each kind: a reader that found none would pass on nothing.
    EXPECT_EQ(kinds, (std::set<std::string>{"statement", "keys document", "json"}));
}

// The maker's steps ("sh" blocks of maker.md) run in order in one folder, with the built tools first on
// the PATH and the installers they name made beforehand (each release one small change from the one
// before, so that publish makes deltas), and leave what the document says they leave.
TEST(DocsExamples, MakersStepsRun)
{
    std::string script;
    for (const Block& block : FencedBlocks(fs::path(DOCS_DIR) / "maker.md"))
        if (block.language == "sh")
            script += "# " + block.where + "\n" + block.text;
    ASSERT_FALSE(script.empty());

    TestSupport::TempDir dir;
    const std::regex installerName(R"(SampleHost-([0-9.]+)\.zip)");
    for (std::sregex_iterator it(script.begin(), script.end(), installerName), end; it != end; ++it) {
        std::string content = TestSupport::TestContent(200000, 3);
        content.replace(1000, (*it)[1].length(), (*it)[1].str());
        dir.WriteFile((*it)[0].str(), content);
    }
    dir.WriteFile("notes.html", "<p>Faster start.</p>\n");

    Platform::ProcessOptions options;
    options.captureOutput = true;
    options.workingDirectory = dir.Str();
    const std::string tools =
        fs::path(RESOURCE_SERVER).parent_path().string() + ":" + fs::path(SIGN_RELEASE).parent_path().string();
    options.environment = {"PATH=" + tools + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    const Platform::ProcessResult result = Platform::RunProcess({"bash", "-euo", "pipefail", "-c", script}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.output << "\n--- the steps:\n" << script;

    const fs::path product = dir.Path() / "catalog/api/resources/soft/DEMO-SAMPLE/mac";
    EXPECT_EQ(AnsweredVersion(product / "latest"), "2.1.1");
    EXPECT_EQ(AnsweredVersion(product / "beta"), "2.2.0");

    EXPECT_TRUE(fs::is_regular_file(dir.Path() /
                                    "catalog/files/soft/DEMO-SAMPLE/2.0.0/SampleHost-2.0.0.zip.from-1.0.0.vdelta"));
    EXPECT_TRUE(StartsWith(ReadFile(dir.Str() + "/releases/keys.txt"), "vandrel-keys 1\nversion=3\n"));
}
