// The README's first commands as a newcomer types them, through the real programs: the console
// (what `scripts/run` starts without switches) on a terminal, a script file, and a script that
// evaluates on another coordinator. After each, no Vantrel process of the home is left 10 s on.
// Every VQL example of the README's guide is run as a script file and must print what the README
// says it prints; its data-request examples run as shell scripts, pasted whole.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "PtyChild.h"
#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::TempHome;

namespace {

// No coordinator process of the home by 10 s after the example ended.
bool isNoneLeftWithinTenSeconds(const TempHome& home)
{
    return VtlTest::repeatUntil([&] { return VtlTest::coordinatorsOfHomes(home.home()).empty(); },
                                [] { ::usleep(50000); }, std::chrono::milliseconds(10000));
}

Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag)
{
    std::vector<std::string> argStrings{VTL_VANTREL_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    return VtlTest::startChild(argStrings, home.home() + "/" + tag + ".out", home.home() + "/" + tag + ".err");
}

// One example of the guide: a ```vql block, the ```output block after it (what `Vantrel -f` writes
// to standard output) and, for an example that ends with a script error, an ```errors block (its
// standard error; the run then ends with status 1).
struct GuideExample {
    size_t line = 0;  // where the ```vql block starts, for the failure message
    std::string script;
    std::string output;
    std::string errors;
    bool hasOutput = false;
};

// The examples in the order the README gives them. A ```vql block without an ```output block
// right after it (blank lines between allowed) is kept with hasOutput false, so that the test
// names it rather than skipping it.
std::vector<GuideExample> guideExamples(const std::string& readme)
{
    std::vector<std::string> lines;
    std::istringstream in(readme);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The block that opens at lines[i] with the fence, read up to its closing fence; i is left
    // after it. False when lines[i] is not that fence.
    auto readBlock = [&](size_t& i, const std::string& fence, std::string& text) {
        if (i >= lines.size() || lines[i] != fence) {
            return false;
        }
        text.clear();
        for (++i; i < lines.size() && lines[i] != "```"; ++i) {
            text += lines[i] + "\n";
        }
        ++i;
        return true;
    };
    auto skipBlank = [&](size_t& i) {
        while (i < lines.size() && lines[i].empty()) {
            ++i;
        }
    };
    std::vector<GuideExample> examples;
    for (size_t i = 0; i < lines.size();) {
        GuideExample example;
        example.line = i + 1;
        if (!readBlock(i, "```vql", example.script)) {
            ++i;
            continue;
        }
        skipBlank(i);
        example.hasOutput = readBlock(i, "```output", example.output);
        size_t afterOutput = i;
        skipBlank(afterOutput);
        if (example.hasOutput && readBlock(afterOutput, "```errors", example.errors)) {
            i = afterOutput;
        }
        examples.push_back(example);
    }
    return examples;
}

// The README's shell examples (a ``` block without a language) that hold the text, in their order.
std::vector<std::string> shellExamples(const std::string& readme, const std::string& mark)
{
    std::vector<std::string> examples;
    std::istringstream in(readme);
    std::string block;
    bool isInBlock = false;
    bool isShell = false;
    for (std::string line; std::getline(in, line);) {
        if (!isInBlock && line.starts_with("```")) {
            isInBlock = true;
            isShell = line == "```";
            block.clear();
        } else if (isInBlock && line == "```") {
            isInBlock = false;
            if (isShell && block.find(mark) != std::string::npos) {
                examples.push_back(block);
            }
        } else if (isInBlock) {
            block += line + "\n";
        }
    }
    return examples;
}

// The text's lines in sorted order, each ended by a line feed.
std::string sortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) {
        sorted += line + "\n";
    }
    return sorted;
}

} // namespace

// The guide's examples run one after the other in one home, each as the main coordinator.
TEST(ReadmeExamples, TheVQLGuide)
{
    const std::vector<GuideExample> examples = guideExamples(VtlTest::readFile(std::string(VTL_SOURCE_DIR) + "/README.md"));
    ASSERT_GE(examples.size(), 8u) << "the README's guide has lost its examples";
    TempHome home;
    for (size_t n = 0; n < examples.size(); ++n) {
        const GuideExample& example = examples[n];
        SCOPED_TRACE("README.md:" + std::to_string(example.line) + ":\n" + example.script);
        ASSERT_TRUE(example.hasOutput) << "a ```vql block without the ```output block after it";
        const std::string tag = "example" + std::to_string(n);
        VtlTest::writeFile(home.home() + "/" + tag + ".vql", example.script);
        Child run = startVantrel(home, {"-f", home.home() + "/" + tag + ".vql"}, tag);
        ASSERT_NE(run.pid, 0);
        EXPECT_EQ(VtlTest::waitForExit(run, std::chrono::seconds(60)), example.errors.empty() ? 0 : 1);
        EXPECT_EQ(VtlTest::readFile(run.outPath), example.output);
        // The script's name in an error line is the file the test wrote.
        std::string errors = VtlTest::readFile(run.errPath);
        const std::string path = home.home() + "/" + tag + ".vql";
        for (size_t at = errors.find(path); at != std::string::npos; at = errors.find(path, at)) {
            errors.replace(at, path.size(), "example.vql");
        }
        EXPECT_EQ(errors, example.errors);
    }
    EXPECT_TRUE(isNoneLeftWithinTenSeconds(home));
}

TEST(ReadmeExamples, TheConsoleOnATerminal)
{
    TempHome home;
    VtlTest::PtyChild console({VTL_VANTREL_EXE, "-i"}, {}, nullptr, std::chrono::seconds(30));
    ASSERT_TRUE(console.isStarted());
    ASSERT_TRUE(console.waitFor("> ")) << console.terminal();
    const size_t mark = console.terminal().size();
    console.type("1 + 2\r");
    ASSERT_TRUE(console.waitFor("\r\n3\r\n", mark)) << console.terminal();
    console.type("quit()\r");
    EXPECT_EQ(console.wait(), 0) << console.terminal();
    EXPECT_TRUE(isNoneLeftWithinTenSeconds(home));
}

TEST(ReadmeExamples, AScriptFile)
{
    TempHome home;
    VtlTest::writeFile(home.home() + "/hello.vql", "'hello, ' + 'world'\n6 * 7\n");
    Child run = startVantrel(home, {"-f", home.home() + "/hello.vql"}, "hello");
    ASSERT_NE(run.pid, 0);
    EXPECT_EQ(VtlTest::waitForExit(run, std::chrono::seconds(60)), 0) << VtlTest::readFile(run.errPath);
    EXPECT_EQ(VtlTest::readFile(run.outPath), "hello, world\n42\n");
    EXPECT_TRUE(isNoneLeftWithinTenSeconds(home));
    // The README's own example, SampleScripts/hello.vql, given as a plain argument.
    Child sample = startVantrel(home, {std::string(VTL_SOURCE_DIR) + "/SampleScripts/hello.vql"}, "sample");
    ASSERT_NE(sample.pid, 0);
    EXPECT_EQ(VtlTest::waitForExit(sample, std::chrono::seconds(60)), 0) << VtlTest::readFile(sample.errPath);
    EXPECT_EQ(VtlTest::readFile(sample.outPath), "Hello, world\n144\n3\n");
    EXPECT_EQ(VtlTest::readFile(sample.errPath), "");
    EXPECT_TRUE(isNoneLeftWithinTenSeconds(home));
}

// As the README shows it (the script is the main coordinator), and with the script named too:
// then the main coordinator that its request starts on demand ends by itself.
TEST(ReadmeExamples, EvaluatingOnAnotherCoordinator)
{
    for (const std::vector<std::string>& naming : {std::vector<std::string>{}, std::vector<std::string>{"-n", "alice"}}) {
        SCOPED_TRACE(naming.empty() ? "unnamed" : "named");
        TempHome home;
        Child bob = startVantrel(home, {"-n", "bob"}, "bob");
        ASSERT_NE(bob.pid, 0);
        ASSERT_TRUE(VtlTest::waitForFile(home.home() + "/.local/share/net.vantrel/SessionData/bob.pid"));
        VtlTest::writeFile(home.home() + "/ask.vql", "eval('1 + 2', 'vtl:///bob/default', 5000)\n");
        std::vector<std::string> args = naming;
        args.insert(args.end(), {"-f", home.home() + "/ask.vql"});
        Child ask = startVantrel(home, args, "ask");
        ASSERT_NE(ask.pid, 0);
        EXPECT_EQ(VtlTest::waitForExit(ask, std::chrono::seconds(60)), 0) << VtlTest::readFile(ask.errPath);
        EXPECT_EQ(VtlTest::readFile(ask.outPath), "3\n");
        ASSERT_EQ(::kill(bob.pid, SIGTERM), 0);
        EXPECT_EQ(VtlTest::waitForExit(bob, std::chrono::seconds(60)), 0);
        EXPECT_TRUE(isNoneLeftWithinTenSeconds(home));
        VtlTest::endProcesses(VtlTest::coordinatorsOfHomes(home.home()));
    }
}

// The data requests of the README, each pasted whole into a shell, in a folder where
// build/release holds the programs of this build: bob answers with the function its start-up
// script registered, and the host with the function its first line registered, which hands the
// data to the host; each prints what the README says. Nothing waits between the lines but what
// the example itself waits for.
TEST(ReadmeExamples, ADataRequest)
{
    const std::vector<std::string> examples =
        shellExamples(VtlTest::readFile(std::string(VTL_SOURCE_DIR) + "/README.md"), "setDataRequestCallBack(");
    // The lines each prints, sorted: the host's lines and its peer's meet in one output in either order.
    const std::vector<std::string> outputs = {"hello alice\ntrue\n",
                                              "\"yes\"\nhost ran: VantrelHost\nqueued\ntrue\ntrue\n"};
    ASSERT_EQ(examples.size(), outputs.size()) << "the README's data-request examples";
    for (size_t n = 0; n < examples.size(); ++n) {
        SCOPED_TRACE(examples[n]);
        TempHome home;
        std::filesystem::create_directories(home.home() + "/build");
        std::filesystem::create_directory_symlink(std::filesystem::path(VTL_VANTREL_EXE).parent_path(),
                                                  home.home() + "/build/release");
        VtlTest::ChildStart start;
        start.folder = home.home();
        Child shell = VtlTest::startChild({"/bin/bash", "-c", examples[n]}, home.home() + "/shell.out",
                                          home.home() + "/shell.err", start);
        ASSERT_NE(shell.pid, 0);
        EXPECT_EQ(VtlTest::waitForExit(shell, std::chrono::seconds(60)), 0) << VtlTest::readFile(shell.errPath);
        // A coordinator the example left in the background ends by itself.
        EXPECT_TRUE(isNoneLeftWithinTenSeconds(home));
        EXPECT_EQ(sortedLines(VtlTest::readFile(shell.outPath)), outputs[n]) << VtlTest::readFile(shell.errPath);
        VtlTest::endProcesses(VtlTest::coordinatorsOfHomes(home.home()));
    }
}
