// What a script's file and folder built-ins do, seen through the `Vantrel` program: where a
// relative path leads, the mode of the files they make, and how their failures read.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::TempHome;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs Vantrel to its end in the folder, its standard input read from the file.
Outcome runVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& folder,
               const std::string& inPath = "/dev/null")
{
    std::vector<std::string> argStrings{VTL_VANTREL_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    VtlTest::ChildStart start;
    start.inPath = inPath;
    start.folder = folder;
    Child child = VtlTest::startChild(argStrings, home.home() + "/run.out", home.home() + "/run.err", start);
    Outcome run;
    if (child.pid == 0) {
        return run;
    }
    run.status = VtlTest::waitForExit(child, std::chrono::seconds(60));
    run.out = VtlTest::readFile(child.outPath);
    run.err = VtlTest::readFile(child.errPath);
    return run;
}

bool isThere(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

unsigned modeOf(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_mode & 07777) : 0u;
}

// The folders of a run: the script's own ("script", where its file lies) and the current one
// ("current", where Vantrel is started). Each holds the same names with different contents, so
// that what a built-in reads, finds, makes or removes tells which folder it took.
struct Folders {
    explicit Folders(const TempHome& home) : script(home.home() + "/script"), current(home.home() + "/current")
    {
        for (const std::string& folder : {script, current}) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder + "/empty");
            VtlTest::writeFile(folder + "/data.txt", folder == script ? "script" : "current");
        }
    }
    std::string script;
    std::string current;
};

} // namespace

// Every file and folder built-in reads a relative path alike: beside the script file that runs,
// whatever the current folder; from the current folder when no file runs (the console). A script
// that writes a file and then asks for it finds it.
TEST(VantrelFiles, EveryFileBuiltinResolvesARelativePathInOneFolder)
{
    TempHome home;
    struct Case {
        const char* what;
        std::string statements; // one value printed for each line
        std::string out;        // "HERE" stands for the name of the folder that should be taken
        const char* made;       // a name that exists afterwards in that folder only
        const char* removed;    // a name removed from that folder only
        const char* marked;     // a name made in that folder only before the run
    };
    const Case cases[] = {
        {"readFile", "readFile('data.txt')\n", "HERE\n", nullptr, nullptr, nullptr},
        {"writeFile then fileExists", "w = writeFile('new.txt', 'x');\nfileExists('new.txt')\n", "true\n", "new.txt",
         nullptr, nullptr},
        {"fileExists", "fileExists('mark')\n", "true\n", nullptr, nullptr, "mark"},
        {"fileOpen to read", "f = fileOpen('data.txt');\nfileRead(f)\n", "HERE\n", nullptr, nullptr, nullptr},
        {"fileOpen to write", "f = fileOpen('new.txt', 'w'); fileWrite(f, 'x'); fileClose(f);\nreadFile('new.txt')\n",
         "x\n", "new.txt", nullptr, nullptr},
        {"fileOpen to append", "f = fileOpen('new.txt', 'a'); fileClose(f);\n", "", "new.txt", nullptr, nullptr},
        {"fileDelete", "fileDelete('data.txt')\n", "true\n", nullptr, "data.txt", nullptr},
        {"dirExists", "dirExists('markdir')\n", "true\n", nullptr, nullptr, "markdir/"},
        {"dirCreate", "dirCreate('made')\n", "true\n", "made", nullptr, nullptr},
        {"dirDelete", "dirDelete('empty')\n", "true\n", nullptr, "empty", nullptr},
        {"dirScan", "dirScan('empty').length\n", "0\n", nullptr, nullptr, nullptr},
    };
    for (const bool isScriptFile : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (isScriptFile ? ", from a script file" : ", from the console"));
            const Folders folders(home);
            const std::string& here = isScriptFile ? folders.script : folders.current;
            const std::string& there = isScriptFile ? folders.current : folders.script;
            if (c.marked) {
                const std::string mark = here + "/" + c.marked;
                if (mark.back() == '/') {
                    std::filesystem::create_directories(mark);
                } else {
                    VtlTest::writeFile(mark, "");
                }
            }
            if (std::string(c.what) == "dirScan") {
                // Only the folder taken has something in its "empty" folder then.
                VtlTest::writeFile(there + "/empty/entry", "");
            }
            Outcome run;
            if (isScriptFile) {
                VtlTest::writeFile(folders.script + "/files.vql", c.statements);
                run = runVantrel(home, {"-f", "../script/files.vql"}, folders.current);
            } else {
                VtlTest::writeFile(home.home() + "/typed.vql", c.statements);
                run = runVantrel(home, {"-I"}, folders.current, home.home() + "/typed.vql");
            }
            std::string out = c.out;
            if (out == "HERE\n") {
                out = isScriptFile ? "script\n" : "current\n";
            }
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, out) << run.err;
            EXPECT_EQ(run.err, "");
            if (c.made) {
                EXPECT_TRUE(isThere(here + "/" + c.made));
                EXPECT_FALSE(isThere(there + "/" + c.made));
            }
            if (c.removed) {
                EXPECT_FALSE(isThere(here + "/" + c.removed));
                EXPECT_TRUE(isThere(there + "/" + c.removed));
            }
        }
    }
}

// A file that a script makes is this user's alone (0600), whichever built-in makes it, whatever
// the mask lets through.
TEST(VantrelFiles, NewFilesAreTheUsersAloneWhicheverBuiltinMakesThem)
{
    TempHome home;
    const mode_t savedMask = ::umask(022);
    struct Case {
        const char* what;
        const char* statement;
    };
    const Case cases[] = {
        {"writeFile", "writeFile('new.txt', 'x');\n"},
        {"fileOpen to write", "f = fileOpen('new.txt', 'w'); fileWrite(f, 'x'); fileClose(f);\n"},
        {"fileOpen to append", "f = fileOpen('new.txt', 'a'); fileWrite(f, 'x'); fileClose(f);\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Folders folders(home);
        VtlTest::writeFile(folders.script + "/make.vql", c.statement);
        const Outcome run = runVantrel(home, {"-f", folders.script + "/make.vql"}, folders.current);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(VtlTest::readFile(folders.script + "/new.txt"), "x");
        EXPECT_EQ(modeOf(folders.script + "/new.txt"), 0600u);
    }
    ::umask(savedMask);
}

// A script's mistakes and failed calls read as script errors, each one line with its place and
// reason, and valid calls say nothing.
TEST(VantrelFiles, FileBuiltinsSayOneLineForAFailureAndNothingForAValidCall)
{
    TempHome home;
    const Folders folders(home);
    struct Case {
        const char* what;
        std::string script;
        int status;
        std::string out;
        std::string err; // "SCRIPT" stands for the script's folder
    };
    const Case cases[] = {
        {"a writeFile into a missing folder", "w = writeFile('missing/x.txt', 'x');\n", 1, "",
         "SCRIPT/wf.vql:1: cannot write SCRIPT/missing/x.txt: " + std::string(std::strerror(ENOENT)) + "\n"},
        {"a writeFile to a folder", "w = writeFile('/tmp/', 'x');\n", 1, "",
         "SCRIPT/wf.vql:1: cannot write /tmp/: " + std::string(std::strerror(EISDIR)) + "\n"},
        {"folders and files asked with and without the separator",
         "dirExists('/tmp')\ndirExists('/tmp/')\nfileExists('/tmp')\nfileExists('/tmp/')\n", 0,
         "true\ntrue\nfalse\nfalse\n", ""},
        {"folders made and removed, a file not removed as a folder",
         "dirCreate('sub/deeper')\ndirDelete('sub', true)\ndirDelete('wf.vql')\ndirDelete('gone')\n", 0,
         "true\ntrue\nfalse\ntrue\n", ""},
        {"a missing file read", "readFile('missing.txt').length\nfileExists('missing.txt')\n", 0, "0\nfalse\n", ""},
        // A handle that is not open is the script's mistake: its error alone, no check line.
        {"a handle never opened closed", "c = fileClose(7);\n", 1, "", "SCRIPT/wf.vql:1: file not open\n"},
        {"a handle never opened written", "w = fileWrite(99, 'x');\n", 1, "", "SCRIPT/wf.vql:1: file not open\n"},
        {"a closed handle read and closed again",
         "f = fileOpen('wf.vql'); c = fileClose(f);\nr = fileRead(f);\nc = fileClose(f);\n", 1, "",
         "SCRIPT/wf.vql:2: file not open\nSCRIPT/wf.vql:3: file not open\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VtlTest::writeFile(folders.script + "/wf.vql", c.script);
        const Outcome run = runVantrel(home, {"-f", folders.script + "/wf.vql"}, folders.current);
        std::string err = c.err;
        for (size_t at = err.find("SCRIPT"); at != std::string::npos; at = err.find("SCRIPT", at)) {
            err.replace(at, 6, folders.script);
        }
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, err);
    }
}

// On a full disk every write that did not reach the file says so where the script can see it:
// fileWrite gives 0 and fileClose true (nothing was held back to lose there), writeFile false,
// each with one script error and the reason. The file system is a small tmpfs, filled, in a
// private mount namespace.
TEST(VantrelFiles, AWriteToAFullDiskFailsWithTheReason)
{
    TempHome home;
    const Folders folders(home);
    const std::string full = folders.script + "/full";
    std::filesystem::create_directories(full);
    if (std::system(("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs \"" + full + "\"' > /dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here (unshare -rm)";
    }
    VtlTest::writeFile(folders.script + "/full.vql",
                       "h = fileOpen('full/a.txt', 'w');\nstdOut(fileWrite(h, 'hello') + '\\n');\n"
                       "stdOut(fileClose(h) + '\\n');\nstdOut(writeFile('full/b.txt', 'hello') + '\\n');\n");
    const std::string fill = "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99\n"
                             "head -c 1048576 /dev/zero > \"$1/filler\" 2> /dev/null\n"
                             "exec \"$2\" -f \"$3\"\n";
    VtlTest::ChildStart start;
    start.folder = folders.current;
    Child child = VtlTest::startChild({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", fill, "fill", full, VTL_VANTREL_EXE,
                                       folders.script + "/full.vql"},
                                      home.home() + "/full.out", home.home() + "/full.err", start);
    ASSERT_NE(child.pid, 0);
    EXPECT_EQ(VtlTest::waitForExit(child, std::chrono::seconds(60)), 1) << VtlTest::readFile(child.errPath);
    EXPECT_EQ(VtlTest::readFile(child.outPath), "0\ntrue\nfalse\n");
    const std::string noSpace = std::strerror(ENOSPC);
    EXPECT_EQ(VtlTest::readFile(child.errPath), folders.script + "/full.vql:2: cannot write " + full + "/a.txt: " +
                                                    noSpace + "\n" + folders.script + "/full.vql:4: cannot write " +
                                                    full + "/b.txt: " + noSpace + "\n");
}

// A write to a pipe whose reader keeps taking a byte a second (each byte starts the wait for the
// reader again) still ends, at the total bound of one write, with the reason.
TEST(VantrelFiles, AWriteToAReaderTakingAByteASecondEndsAtItsTotalBound)
{
    TempHome home;
    const Folders folders(home);
    const std::string fifo = home.home() + "/slow.fifo";
    const int reader = VtlTest::openFifoReader(fifo);
    ASSERT_GE(reader, 0);
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    VtlTest::writeFile(configFolder + "/config.ini", "[config]\nmaxOutputWriteMilliseconds = 2500\n");
    // 256 KiB: far more than the pipe holds.
    VtlTest::writeFile(folders.script + "/slow.vql",
                       "s = 'x'; for (i = 0; i < 18; i++) s += s;\nw = writeFile('" + fifo + "', s);\n");
    std::atomic<bool> isDone{false};
    std::atomic<size_t> taken{0};
    std::thread slowReader([&] {
        // A byte a second, at the reader's own pace, for at most 40 s.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        auto next = std::chrono::steady_clock::now();
        while (!isDone.load() && std::chrono::steady_clock::now() < end) {
            if (std::chrono::steady_clock::now() >= next) {
                char byte = 0;
                taken += ::read(reader, &byte, 1) == 1 ? 1 : 0;
                next += std::chrono::seconds(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const Outcome run = runVantrel(home, {"-f", folders.script + "/slow.vql"}, folders.current);
    isDone = true;
    slowReader.join();
    ::close(reader);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, folders.script + "/slow.vql:2: cannot write " + fifo +
                           ": whole write to the reader in milliseconds past its limit of 2500\n");
    EXPECT_GT(taken.load(), 0u) << "the reader took something while the write waited";
}
