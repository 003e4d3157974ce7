// The scripts of scripts/, bench/ and .ci/, run from a copy of the folders in which the commands that
// do their work (installing, configuring, building, wine, load, valgrind) are stand-ins that note
// each call: -h and --help print the usage and do nothing else; what a script does not take is
// refused in one line with status 2, before any work.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The programs a script's work starts; none may run for a usage or a refusal.
const char* const kWorkCommands[] = {"apt-get", "cmake", "ninja", "stress-ng", "valgrind", "wine", "wine64",
                                     "taskset", "lua5.4", "duk"};

// The folders of scripts; .ci/run is the CI's, which starts the whole run.
const char* const kFolders[] = {"scripts", "bench", ".ci"};

struct ScriptRun {
    int status = -1;
    std::string out;
    std::string err;
};

class ScriptTree {
public:
    ScriptTree()
    {
        for (const char* folder : kFolders) {
            fs::copy(std::string(VTL_SOURCE_DIR) + "/" + folder, fDir.file(folder), fs::copy_options::recursive);
        }
        fs::create_directories(fDir.file("stand-ins"));
        for (const char* command : kWorkCommands) {
            const std::string path = fDir.file("stand-ins/") + command;
            VtlTest::writeFile(path, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + fDir.file("calls") +
                                         "'\nexit 1\n");
            ::chmod(path.c_str(), 0755);
        }
    }

    // The executable scripts of the folders, as "scripts/NAME", "bench/NAME" and ".ci/NAME".
    std::vector<std::string> scripts() const
    {
        std::vector<std::string> result;
        for (const char* folder : kFolders) {
            for (const fs::directory_entry& entry : fs::directory_iterator(fDir.file(folder))) {
                const bool isExecutable =
                    entry.is_regular_file() && (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
                if (isExecutable && VtlTest::readFile(entry.path().string()).rfind("#!", 0) == 0) {
                    result.push_back(std::string(folder) + "/" + entry.path().filename().string());
                }
            }
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    // Starts the script; its standard input from the file.
    VtlTest::Child start(const std::string& script, const std::vector<std::string>& args,
                         const std::string& inPath = "/dev/null") const
    {
        std::vector<std::string> argv{fDir.file(script)};
        argv.insert(argv.end(), args.begin(), args.end());
        VtlTest::ChildStart start;
        start.inPath = inPath;
        start.environment = VtlTest::environmentWith(
            {"PATH=" + fDir.file("stand-ins") + ":/usr/bin:/bin", "HOME=" + fDir.path(), "CMAKE_BUILD_PARALLEL_LEVEL"});
        start.folder = fDir.path();
        return VtlTest::startChild(argv, fDir.file("out"), fDir.file("err"), start);
    }

    ScriptRun run(const std::string& script, const std::vector<std::string>& args,
                  const std::string& inPath = "/dev/null") const
    {
        VtlTest::Child child = start(script, args, inPath);
        ScriptRun result;
        if (child.pid != 0) {
            result.status = VtlTest::waitForExit(child, std::chrono::seconds(60));
            result.out = VtlTest::readFile(child.outPath);
            result.err = VtlTest::readFile(child.errPath);
        }
        return result;
    }

    // The work commands called so far, one line each.
    std::string calls() const { return VtlTest::readFile(fDir.file("calls")); }
    // Whether a script made a build folder (the copies' root stands for the sources).
    bool hasBuildFolder() const { return fs::exists(fDir.file("build")); }
    // A path in the copies' root.
    std::string file(const std::string& name) const { return fDir.file(name); }
    // The script's comment at its top, as its usage shows it.
    std::string firstCommentLine(const std::string& script) const
    {
        const std::string text = VtlTest::readFile(fDir.file(script));
        const size_t start = text.find("\n# ") + 3;
        return text.substr(start, text.find('\n', start) - start);
    }

private:
    VtlTest::TempDir fDir;
};

} // namespace

TEST(Scripts, HelpPrintsTheUsageAndDoesNothingElse)
{
    ScriptTree tree;
    const std::vector<std::string> scripts = tree.scripts();
    ASSERT_GE(scripts.size(), 10u);
    for (const std::string& script : scripts) {
        for (const char* help : {"-h", "--help"}) {
            const ScriptRun run = tree.run(script, {help});
            EXPECT_EQ(run.status, 0) << script << " " << help << "\n" << run.err;
            EXPECT_EQ(run.out.rfind(tree.firstCommentLine(script), 0), 0u) << script << " " << help << "\n" << run.out;
            EXPECT_EQ(run.err, "") << script << " " << help;
        }
    }
    EXPECT_EQ(tree.calls(), "");
    EXPECT_FALSE(tree.hasBuildFolder());
}

// scripts/run gives its switches to the coordinator, which judges them (after the build).
TEST(Scripts, WhatAScriptDoesNotTakeIsRefusedBeforeAnyWork)
{
    ScriptTree tree;
    struct Case {
        std::string script;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"scripts/fuzz", {"abc"}},
        {"scripts/ci-load-check", {"--runs", "x"}},
        {"scripts/ci-load-check", {"--runs", "2", "-R", "Yield", "--no-such-option"}},
        {"scripts/test", {"-R", "Yield", "--output-on-failur"}},
        {"scripts/windows-deps", {"openssl", "zlib"}},
        {"scripts/setup", {"build/x", "--no-such-option"}},
        {"scripts/setup", {}},
        {"scripts/build-windows", {"build/a", "build/b"}},
        {"bench/compare-vql", {"--readme", "3", "nosuch"}},
        {"bench/compare-vql", {"often"}},
        {"bench/peer-eval-memory", {"a", "b"}},
        {"bench/vantrel-wall", {"--readme", "3", "nosuch"}},
        {"bench/vantrel-wall", {"often"}},
    };
    for (const std::string& script : tree.scripts()) {
        if (script != "scripts/run") {
            cases.push_back({script, {"--no-such-option"}});
        }
    }
    for (const Case& c : cases) {
        const ScriptRun run = tree.run(c.script, c.args);
        const std::string name = fs::path(c.script).filename().string();
        EXPECT_EQ(run.status, 2) << c.script << "\n" << run.out << run.err;
        EXPECT_EQ(run.err.rfind(name + ": ", 0), 0u) << c.script << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.script << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.script;
    }
    EXPECT_EQ(tree.calls(), "");
    EXPECT_FALSE(tree.hasBuildFolder());
}

// scripts/run asks for the packages and configures only while its folder lacks a set-up newer
// than scripts/setup; then, or at once, it builds what it runs and nothing else (the stand-in
// build fails, which ends it).
TEST(Scripts, RunSetsUpOnceAndBuildsOnlyWhatRuns)
{
    ScriptTree tree;
    const std::string release = tree.file("build/release");
    fs::create_directories(release);
    VtlTest::writeFile(release + "/build.ninja", "");
    VtlTest::writeFile(release + "/.setup-done", "");
    const std::string build = "cmake --build " + release + " --target Vantrel VantrelESDLL_x64R VantrelHost\n";
    ScriptRun run = tree.run("scripts/run", {"-f", "hello.vql"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(tree.calls(), build) << "a configured folder: the build at once";

    fs::last_write_time(release + "/.setup-done",
                        fs::last_write_time(tree.file("scripts/setup")) - std::chrono::hours(1));
    fs::remove(tree.file("calls"));
    run = tree.run("scripts/run", {"-f", "hello.vql"});
    EXPECT_NE(run.status, 0);
    // The set-up runs again (apt-get comes first where a package is missing).
    const std::string calls = tree.calls();
    EXPECT_TRUE(calls.rfind("cmake -S ", 0) == 0 || calls.rfind("apt-get ", 0) == 0) << calls;
    EXPECT_EQ(calls.find("cmake --build"), std::string::npos) << calls;
}

// A first set-up is never silent for long: a line goes before each step that takes seconds (the
// package lists, the installation, CMake's configuration, whose own lines go to /dev/null).
TEST(Scripts, SetupSaysEachLongStepBeforeIt)
{
    ScriptTree tree;
    // No package is installed; the steps succeed and say that they ran.
    for (const char* command : {"dpkg-query", "apt-get", "cmake"}) {
        const std::string path = tree.file("stand-ins/") + command;
        VtlTest::writeFile(path, "#!/bin/sh\necho \"ran $(basename \"$0\") $1\"\n");
        ::chmod(path.c_str(), 0755);
    }
    // What CMake would make.
    fs::create_directories(tree.file("build/x"));
    const ScriptRun run = tree.run("scripts/setup", {"build/x"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    size_t at = 0;
    for (const char* line : {"reading the package lists (apt-get update)\n", "ran apt-get update\n",
                             "installing the packages (apt-get install)\n", "ran apt-get install\n",
                             "configuring build/x (cmake)\n"}) {
        const size_t found = run.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "not after what came before: " << line << run.out;
        at = found + 1;
    }
    EXPECT_TRUE(fs::exists(tree.file("build/x/.setup-done")));
}

// scripts/run with switches that only shape the console (prompts, echo, Ctrl-C) starts the console
// with them, as without switches; console switches among others that start no console are told
// of on standard error. The build is up to date (its stand-in succeeds) and build/release/Vantrel
// is the program itself.
TEST(Scripts, RunStartsTheConsoleForConsoleSwitchesAlone)
{
    ScriptTree tree;
    const std::string release = tree.file("build/release");
    fs::create_directories(release);
    VtlTest::writeFile(release + "/build.ninja", "");
    VtlTest::writeFile(release + "/.setup-done", "");
    VtlTest::writeFile(tree.file("stand-ins/cmake"), "#!/bin/sh\nexit 0\n");
    fs::create_symlink(VTL_VANTREL_EXE, release + "/Vantrel");
    VtlTest::writeFile(tree.file("input"), "1 + 2\n");
    const std::vector<std::vector<std::string>> consoleOnly = {
        {"-p", "vql> "}, {"-P", "..> ", "-p", "vql> "}, {"-e", "0"}, {"-z"}, {}};
    for (const std::vector<std::string>& args : consoleOnly) {
        const std::string shown = args.empty() ? "no switches" : args[0];
        ScriptRun run = tree.run("scripts/run", args, tree.file("input"));
        EXPECT_EQ(run.status, 0) << shown << ": " << run.err;
        EXPECT_NE(run.out.find("3\n"), std::string::npos) << shown << ": the console read nothing: " << run.out;
        EXPECT_EQ(run.err.find("no console"), std::string::npos) << shown << ": " << run.err;
    }

    // A named plain coordinator with a prompt: it runs as asked, and says so.
    VtlTest::Child child = tree.start("scripts/run", {"-n", "test.run.plain", "-p", "vql> "}, tree.file("input"));
    ASSERT_NE(child.pid, 0);
    // Told, and running (its process-id file is out: its signal handlers are in place).
    const std::string pidFile = tree.file(".local/share/net.vantrel/SessionData/test.run.plain.pid");
    const bool isTold = VtlTest::repeatUntil(
        [&] {
            return VtlTest::readFile(child.errPath).find("no console starts") != std::string::npos &&
                   VtlTest::readFile(pidFile) == std::to_string(child.pid);
        },
        [] { ::usleep(10000); }, std::chrono::milliseconds(60000));
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(VtlTest::waitForExit(child, std::chrono::seconds(60)), 0);
    EXPECT_TRUE(isTold) << VtlTest::readFile(child.errPath);
    EXPECT_EQ(VtlTest::readFile(child.outPath), "");
}

// What scripts/test and scripts/test-windows give to ctest, as .ci/run and their users do.
TEST(Scripts, CtestsOwnOptionsPass)
{
    const std::string command = "source '" + std::string(VTL_SOURCE_DIR) +
                                "/scripts/usage' && usage_ctest_args test -R Yield -j4 -j 2 --output-on-failure "
                                "-L library -E '^tree\\.' --timeout 60 --repeat until-pass:2 -VV";
    VtlTest::TempDir dir;
    VtlTest::ChildStart start;
    VtlTest::Child child = VtlTest::startChild({"/bin/bash", "-c", command}, dir.file("out"), dir.file("err"), start);
    ASSERT_NE(child.pid, 0);
    EXPECT_EQ(VtlTest::waitForExit(child, std::chrono::seconds(60)), 0) << VtlTest::readFile(child.errPath);
}
