/*
 * Checks what the logger puts into files, named pipes, hooks and standard error, and how the check
 * macros report a failure. Tests on the LoggerFile fixture log to a path in a temporary folder and
 * read it back line by line, while a LogCapture sets the threshold and collects the messages that
 * pass it. The log path, the limits and the switches are shared by the whole process, so what one
 * test leaves set reaches the next. The tests for refused or stalled log files redirect standard
 * error into a file for a block and, once the block has ended, count the lines said there. The
 * last tests run the check macros and compare the exact text and level they log.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <regex>

#include "StreamSupport.h"
#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// Only text ended by a newline counts as a line: "a\nb" gives just "a". A log line that lost its
// newline therefore shows up as a missing line.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // The end is found in the condition and the next search starts one past it. For "one\ntwo\n"
    // the pairs are 0 to 3 and 4 to 7; the search from 8 finds nothing and ends the loop.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Every test logs into its own file so the exact lines can be read back.
class LoggerFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("main.log");
        setLogFilePath(path);
    }
    // Runs before the members are destroyed, so the logger is turned away from the file while its
    // folder is still there.
    void TearDown() override { setLogFilePath(""); }
    std::vector<std::string> lines() { return splitLines(VtlTest::readFile(path)); }

    VtlTest::TempDir dir;
    std::string path;
};

const char* FTN = "virtual bool Vtl::Object::test()";
// A piece of a pattern, not a whole one: two, two and four digits, then the time to the
// millisecond. The tests join it with the rest of a line.
const std::string DATE = R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3})";

} // namespace

// Nine calls give eight lines: the message at level 7 lies above the threshold of 4 and leaves
// none.
TEST_F(LoggerFile, LineFormatAtEachLevel)
{
    LogCapture capture(4);
    logError("f.cpp", 1, FTN, "disk is full");
    logWarning("f.cpp", 2, FTN, "disk is full");
    logNote("f.cpp", 3, FTN, "disk is full");
    logTrace("f.cpp", 4, FTN, "disk is full");
    // With an empty function name the message follows "in " directly, with one space and not two.
    logError("f.cpp", 5, "", "disk is full");
    // Levels outside 1 to 4 go through logMessage: 0 has an empty label, and -1 and -2 get the
    // entry and exit labels.
    logMessage(0, FTN, "zero");
    logMessage(-1, FTN, "entry");
    logMessage(-2, FTN, "exit");
    logMessage(7, FTN, "odd");

    auto got = lines();
    std::vector<std::string> expected = {
        DATE + R"( ERROR: in virtual bool Vtl::Object::test\(\) disk is full)",
        DATE + R"( WARN : in virtual bool Vtl::Object::test\(\) disk is full)",
        DATE + R"( NOTE : in virtual bool Vtl::Object::test\(\) disk is full)",
        DATE + R"( TRACE: in virtual bool Vtl::Object::test\(\) disk is full)",
        DATE + R"( ERROR: in disk is full)",
        DATE + R"( : in virtual bool Vtl::Object::test\(\) zero)",
        DATE + R"( ENTRY >>>: in virtual bool Vtl::Object::test\(\) entry)",
        DATE + R"( <<<  EXIT: in virtual bool Vtl::Object::test\(\) exit)",
    };
    // Fatal on a mismatch, because the loop below indexes got by the size of expected.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The whole line has to match, so extra text such as the file name or line number passed
        // in would fail here.
        EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << got[i];
    }
}

// A row holds a threshold and how many lines of each kind pass it. For {2, 1, 1, 0, 0, 1} the
// error, the warning and the level 0 message pass, which makes three; level 0 passes at each
// threshold tried.
TEST_F(LoggerFile, ThresholdsDropLinesAndHooks)
{
    struct Case {
        int level;
        int errors, warnings, notes, traces, zero;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1}, {1, 1, 0, 0, 0, 1}, {2, 1, 1, 0, 0, 1}, {3, 1, 1, 1, 0, 1}, {4, 1, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        LogCapture capture(c.level);
        logError("f", 1, FTN, "e");
        logWarning("f", 1, FTN, "w");
        logNote("f", 1, FTN, "n");
        logTrace("f", 1, FTN, "t");
        logMessage(0, FTN, "z");
        // Taken before the file is removed below, then compared with the capture: the file and the
        // hooks have to be given the same number of lines.
        size_t written = lines().size();
        EXPECT_EQ(capture.lines().size(), size_t(c.errors + c.warnings + c.notes + c.traces + c.zero))
            << "level " << c.level;
        EXPECT_EQ(capture.count("e"), size_t(c.errors)) << "level " << c.level;
        EXPECT_EQ(capture.count("t"), size_t(c.traces)) << "level " << c.level;
        // The next row has to count from an empty file. Without this, the two lines of threshold 1
        // would be added to the one line of threshold 0 and read as three.
        std::remove(path.c_str());
        EXPECT_EQ(written, capture.lines().size());
    }
}

// The level is changed before the threshold is applied. At 3 an error and a warning both arrive as
// notes, in the hooks and in the file; at 2 the same error is already a note and is dropped.
TEST_F(LoggerFile, RunningTestsTurnsErrorsAndWarningsIntoNotes)
{
    setIsRunningTests(true);
    {
        LogCapture capture(3);
        logError("f", 1, FTN, "bad");
        logWarning("f", 1, FTN, "odd");
        ASSERT_EQ(capture.lines().size(), 2u);
        EXPECT_EQ(capture.lines()[0].level, 3);
        EXPECT_EQ(capture.lines()[1].level, 3);
        EXPECT_NE(lines()[0].find(" NOTE : in "), std::string::npos);
    }
    {
        LogCapture capture(2);
        logError("f", 1, FTN, "bad");
        EXPECT_TRUE(capture.lines().empty());
    }
    setIsRunningTests(false);
}

namespace {
// The hooks are plain functions with no state of their own, so they record their calls here.
std::vector<std::string> gOrder;
void firstHook(int, const std::string&, const std::string& m) { gOrder.push_back("first:" + m); }
void secondHook(int, const std::string&, const std::string& m) { gOrder.push_back("second:" + m); }
} // namespace

// A null hook is accepted and passed over. One warning gives three records, since the hook added
// twice is called at both of its places in the order.
TEST_F(LoggerFile, HooksRunInOrderAddedAndTwiceWhenAddedTwice)
{
    LogCapture capture(2);
    addLogHook(&firstHook);
    addLogHook(nullptr);
    addLogHook(&secondHook);
    addLogHook(&firstHook);
    logWarning("f", 1, FTN, "x");
    EXPECT_EQ(gOrder, (std::vector<std::string>{"first:x", "second:x", "first:x"}));
}

// The line already in the file stays first, so two errors make three lines.
TEST_F(LoggerFile, FileIsAppendedAndPrivate)
{
    LogCapture capture(1);
    VtlTest::writeFile(path, "earlier\n");
    logError("f", 1, FTN, "one");
    logError("f", 1, FTN, "two");
    auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "earlier");
    EXPECT_NE(got[2].find("two"), std::string::npos);

    // The mode is checked on a new path because the file above was made by writeFile; here the
    // logger itself has to create the file.
    std::string fresh = dir.file("fresh.log");
    setLogFilePath(fresh);
    logError("f", 1, FTN, "one");
    struct stat st;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

// Each log that writes to a file of its own, writing "an entry" to the path given.
struct LogWriter {
    // Used in failure messages and also in file names, which keeps the files of the two writers
    // apart within a test.
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; the path has
    // to come in as the argument.
    void (*log)(const std::string& logPath);
};
// The entries differ in what they leave behind: the main log stays set to the path given, while
// the script-error log clears its own. Tests that loop over the table therefore set the fixture's
// path again at the end.
const LogWriter kLogWriters[] = {
    {"main log",
     [](const std::string& logPath) {
         setLogFilePath(logPath);
         logError("f", 1, FTN, "an entry");
     }},
    {"script-error log",
     [](const std::string& logPath) {
         OMNode::setLogScriptErrors(true);
         OMNode::setScriptErrorLogFile(logPath);
         OMNode::logScriptError("an entry");
         OMNode::setScriptErrorLogFile("");
     }},
};

} // namespace

// Every log file is made readable and writable by this user alone, and a link placed where a log
// file is to be (by another user, in a folder open to them) is not followed.
TEST_F(LoggerFile, LogFilesArePrivateAndNotReachedThroughLinks)
{
    LogCapture capture(1);
    for (const LogWriter& c : kLogWriters) {
        const std::string fresh = dir.file(std::string(c.what) + ".log");
        c.log(fresh);
        struct stat status;
        ASSERT_EQ(::stat(fresh.c_str(), &status), 0) << c.what;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << c.what;
        EXPECT_NE(VtlTest::readFile(fresh).find("an entry"), std::string::npos) << c.what;

        const std::string target = dir.file(std::string(c.what) + " target");
        const std::string link = dir.file(std::string(c.what) + " link.log");
        // The target exists with known content, so a writer that followed the link would change it
        // and be noticed below.
        VtlTest::writeFile(target, "theirs\n");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        c.log(link);
        EXPECT_EQ(VtlTest::readFile(target), "theirs\n") << c.what;
    }
    setLogFilePath(path);
}

// A log file is written only when it is this user's, and never waited on: a file of another user
// that every user may write, or a named pipe that nobody reads, is refused, said once on standard
// error, and keeps its content.
TEST_F(LoggerFile, LogFilesOfAnotherUserOrWithoutAReaderAreRefusedOnce)
{
    LogCapture capture(1);
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> place; // false when it cannot be placed here
        // The text expected right after "not written: " on standard error.
        const char* refusal;
    };
    const Case cases[] = {
        {"another user's file",
         [](const std::string& logPath) {
             VtlTest::writeFile(logPath, "theirs\n");
             // Giving a file away needs root, so for other users this is false and the case is
             // skipped. The file is open to everyone, so the refusal has to come from its owner
             // and not from its mode. The uid must agree with the one in the refusal text.
             return ::geteuid() == 0 && ::chmod(logPath.c_str(), 0666) == 0 && ::chown(logPath.c_str(), 4242, 4242) == 0;
         },
         "another user's file (uid 4242)"},
        {"named pipe",
         [](const std::string& logPath) { return ::mkfifo(logPath.c_str(), 0600) == 0; },
         "a named pipe that nobody reads"},
    };
    for (const Case& c : cases) {
        for (const LogWriter& l : kLogWriters) {
            SCOPED_TRACE(std::string(c.what) + " as the " + l.what);
            const std::string logPath = dir.file(std::string(l.what) + " " + c.what + ".log");
            if (!c.place(logPath)) {
                continue;
            }
            const std::string errorPath = logPath + ".stderr";
            {
                const int errorFd = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(errorFd, 0);
                // Standard error goes to the file until the block ends, and the file is read only
                // after that. The descriptor can be closed at once, as the redirection no longer
                // needs it.
                VtlTest::RedirectedFd redirected(STDERR_FILENO, errorFd);
                ::close(errorFd);
                // A plain open of a named pipe for writing blocks until somebody opens it for
                // reading. The watch tells whether the two log calls below were held up that way.
                VtlTest::PipeWatch watch(logPath, std::chrono::seconds(1));
                l.log(logPath);
                l.log(logPath);
                EXPECT_TRUE(watch.finish()) << "waited for a reader";
            }
            const std::vector<std::string> said = splitLines(VtlTest::readFile(errorPath));
            // Two calls, one line: setting the same path again for the second call does not make
            // the refusal be said again.
            ASSERT_EQ(said.size(), 1u);
            EXPECT_NE(said[0].find("ERROR: log file " + logPath + " not written: " + c.refusal), std::string::npos)
                << said[0];
            struct stat status;
            ASSERT_EQ(::lstat(logPath.c_str(), &status), 0);
            // The pipe is left out because opening it for reading would block with no writer
            // there.
            if (S_ISREG(status.st_mode)) {
                EXPECT_EQ(VtlTest::readFile(logPath), "theirs\n");
            }
        }
    }
    setLogFilePath(path);
}

// A named pipe as the log file, whose reader holds it open and takes nothing, holds no log line up
// past maxOutputWaitMilliseconds: the line is lost, said once on standard error, and later lines to
// that pipe are not waited for at all (a stalled log would otherwise cost a bound per line).
TEST_F(LoggerFile, LogPipeThatIsNotReadHoldsALineUpOnceWithinTheBound)
{
    LogCapture capture(1);
    for (const LogWriter& l : kLogWriters) {
        SCOPED_TRACE(l.what);
        const std::string logPath = dir.file(std::string(l.what) + ".fifo");
        ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0);
        // Has to be open before the filler: a non-blocking open for writing fails on a pipe
        // without a reader. It also keeps the filled bytes in the pipe after the filler is closed.
        const int reader = ::open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        {
            // Filled to the brim, as by earlier lines that nobody read.
            const int filler = ::open(logPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(filler, 0);
            const std::string block(4096, 'f');
            // Non-blocking writes go on until one fails because the pipe has no room for another
            // block.
            while (::write(filler, block.data(), block.size()) > 0) {
            }
            ::close(filler);
        }
        const std::string errorPath = logPath + ".stderr";
        const int errorFd = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errorFd, 0);
        // Whether a line is logged by a deadline far past the bound; one still waiting then is let go.
        const auto isLoggedInTime = [&] {
            // The future of std::async waits in its destructor for the task to end, so a call that
            // is still stuck must be let go before this lambda can return.
            std::future<void> logged = std::async(std::launch::async, [&] { l.log(logPath); });
            // Thirty seconds tells both cases apart: it is far above the 200 ms bound of the first
            // call and far below the 600 s bound of the second.
            const bool retVal = logged.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            char buffer[65536];
            // Runs only when the call was late: it empties the pipe until the call gets through.
            // After a call that was in time nothing is read, so the pipe is still full for the
            // next one.
            while (!retVal && (::read(reader, buffer, sizeof buffer) > 0 ||
                               logged.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)) {
            }
            return retVal;
        };
        {
            VtlTest::RedirectedFd redirected(STDERR_FILENO, errorFd);
            ASSERT_TRUE(Limits::set(Limit::MAX_OUTPUT_WAIT_MILLISECONDS, 200));
            EXPECT_TRUE(isLoggedInTime()) << "the first line waited past its bound";
            // A bound that no test outlasts: the line must not wait for it.
            ASSERT_TRUE(Limits::set(Limit::MAX_OUTPUT_WAIT_MILLISECONDS, 600000));
            EXPECT_TRUE(isLoggedInTime()) << "a second line waited on the pipe";
            Limits::reset();
        }
        ::close(errorFd);
        ::close(reader);
        const std::vector<std::string> said = splitLines(VtlTest::readFile(errorPath));
        // The second call adds no line, and the limit of 200 quoted below shows that the one line
        // comes from the first.
        ASSERT_EQ(said.size(), 1u) << VtlTest::readFile(errorPath);
        EXPECT_NE(said[0].find("ERROR: log file " + logPath +
                               " not written: wait for the reader in milliseconds past its limit of 200"),
                  std::string::npos)
            << said[0];
    }
    setLogFilePath(path);
}

// A log line reaches a named pipe whole or not at all: a pipe keeps a write whole only up to
// PIPE_BUF bytes (a longer one may take another writer's line inside it), so a longer line is cut
// to that, ended by " [cut]". A line that finds no room for its whole within the bound is not
// written at all, not a part of it.
TEST_F(LoggerFile, LogLineReachesAPipeWholeOrMarkedAsCut)
{
    LogCapture capture(1);
    const std::string logPath = dir.file("cut.fifo");
    const int reader = VtlTest::openFifoReader(logPath);
    ASSERT_GE(reader, 0);
    // Fills the pipe to the brim, then takes as much as the text wants: room for that only.
    const auto fillAndMakeRoom = [&](size_t room) {
        const int filler = ::open(logPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'f');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
        std::string buffer(room, '\0');
        // A failed assertion leaves this lambda, not the test, and needs the lambda to return
        // void.
        ASSERT_EQ(::read(reader, buffer.data(), room), static_cast<ssize_t>(room));
    };
    // What the pipe holds past the filler.
    const auto readAfterFiller = [&] {
        std::string text;
        char buffer[65536];
        ssize_t count = 0;
        while ((count = ::read(reader, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(count));
        }
        // When the pipe held filler alone, the search finds nothing and the size is used instead,
        // giving an empty text where substr would throw. Log lines start with a digit, so none of
        // a line is taken for filler.
        return text.substr(std::min(text.find_first_not_of('f'), text.size()));
    };
    // Far longer than PIPE_BUF, which is 4096 on Linux, so the line has to be cut.
    const std::string longMessage(20000, 'm');
    const std::string errorPath = logPath + ".stderr";
    const int errorFd = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errorFd, 0);
    {
        VtlTest::RedirectedFd redirected(STDERR_FILENO, errorFd);
        setLogFilePath(logPath);
        // Room for less than the cut line, and a reader that takes nothing within the bound.
        fillAndMakeRoom(PIPE_BUF - 1);
        ASSERT_TRUE(Limits::set(Limit::MAX_OUTPUT_WAIT_MILLISECONDS, 200));
        logError("f", 1, FTN, longMessage.c_str());
        // Reading also empties the pipe, so the second part starts afresh. The line lost here does
        // not keep the next one from being written once there is room.
        EXPECT_EQ(readAfterFiller(), "") << "no part of the line";

        // Room for it: the line, cut to PIPE_BUF bytes and marked, in one piece.
        fillAndMakeRoom(PIPE_BUF);
        logError("f", 2, FTN, longMessage.c_str());
        const std::string cutText = readAfterFiller();
        // The mark and the newline count towards the limit: with a PIPE_BUF of 4096, the line is
        // 4095 characters ending in " [cut]", then the newline.
        EXPECT_EQ(cutText.size(), static_cast<size_t>(PIPE_BUF));
        const std::vector<std::string> lines = splitLines(cutText);
        ASSERT_EQ(lines.size(), 1u) << cutText.size() << " bytes";
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(DATE + " ERROR: in .* m+ \\[cut\\]"))) << lines[0];
        Limits::reset();
        setLogFilePath(path);
    }
    ::close(errorFd);
    ::close(reader);
    const std::vector<std::string> said = splitLines(VtlTest::readFile(errorPath));
    // The one line is for the message that found no room; the cut one is marked in the pipe and
    // not reported here.
    ASSERT_EQ(said.size(), 1u) << VtlTest::readFile(errorPath);
    EXPECT_NE(said[0].find("not written: wait for the reader in milliseconds past its limit of 200"),
              std::string::npos)
        << said[0];
}

// The folder does not exist, so no file can be made, yet the message still reaches the capture.
TEST_F(LoggerFile, UnopenableFileStillReachesHooks)
{
    LogCapture capture(1);
    setLogFilePath(dir.file("missing/folder/x.log"));
    logError("f", 1, FTN, "lost");
    EXPECT_TRUE(capture.contains("lost"));
}

TEST_F(LoggerFile, TimingLines)
{
    std::string timing = dir.file("timing.log");
    setTimingLogFilePath(timing);
    // Timing is still switched off, so this call must leave nothing in the file.
    logTiming("f", 1, FTN, "off", -1, 42);
    EXPECT_EQ(VtlTest::readFile(timing), "");
    {
        LogCapture capture(2);
        // Switching timing on logs a failed EXPECTED, which is a warning, so the capture needs a
        // threshold of 2 to see it.
        setIsLogTiming(true);
        EXPECT_TRUE(capture.contains("EXPECTED failed: '! isLogTiming' evaluates to false"));
        EXPECT_TRUE(getIsLogTiming());
    }
    logTiming("f", 1, FTN, "begin", -1, 42);
    // An elapsed value of -1 gives a "start" line with that column blank; other values give
    // "elapsed". Both number columns are ten wide, and a longer elapsed value keeps its last ten
    // digits: 12345678901234 is shown as 5678901234.
    logTiming("f", 1, FTN, "done", 12345678901234LL, 7);
    auto got = splitLines(VtlTest::readFile(timing));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        got[0], std::regex(R"(        42            )" + DATE + R"(: in virtual bool Vtl::Object::test\(\): start \(begin\))")))
        << got[0];
    EXPECT_TRUE(std::regex_match(
        got[1], std::regex(R"(         7 5678901234 )" + DATE + R"(: in virtual bool Vtl::Object::test\(\): elapsed \(done\))")))
        << got[1];
    setIsLogTiming(false);
    EXPECT_FALSE(getIsLogTiming());
}

// The switch warns at each call, here twice, and turns nothing on: logEntry and logExit stay
// silent even at threshold 4, where logMessage with level -1 does write an entry line.
TEST_F(LoggerFile, EntryExitTracingStaysOff)
{
    LogCapture capture(4);
    setIsLogEntryExit(true);
    setIsLogEntryExit(true);
    EXPECT_EQ(capture.count("code is not instrumented with entry/exit code. Change ADD_LOG_ENTRY_EXIT_CODE and recompile."), 2u);
    capture.clear();
    logEntry("f", 1, FTN);
    logExit("f", 1, FTN);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Logger, SwitchesAndSingleton)
{
    EXPECT_EQ(Logger::factory(), Logger::factory());
    // No capture is alive here, so the level has to be 0; in a run of all tests this also needs
    // the earlier captures to have put it back.
    EXPECT_EQ(getLogLevel(), 0);
    setIsLogIPC(true);
    setIsLogScriptError(true);
    setIsLogSink(true);
    EXPECT_TRUE(getIsLogIPC() && getIsLogScriptError() && getIsLogSink());
    setIsLogIPC(false);
    EXPECT_FALSE(getIsLogIPC());
}

namespace {
// Returns 1 only when the end of the guarded block is reached. A failed check or an exception
// leaves the block early, is logged, and the caller gets the 0 set at the start.
int checkedOperation(bool fail, bool doThrow)
{
    int retVal = 0;
    VTL_TRY
        SANITY_CHECK(!fail);
        if (doThrow) {
            throw std::runtime_error("boom");
        }
        retVal = 1;
    VTL_CATCH
    return retVal;
}
} // namespace

TEST(Checks, FixedTextsAndFailureValues)
{
    LogCapture capture(4);
    EXPECT_EQ(checkedOperation(false, false), 1);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(checkedOperation(true, false), 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, "SANITY_CHECK failed: '!fail' evaluates to false");
    EXPECT_EQ(capture.lines()[0].level, 1);
    // Searched for and not compared whole, because the compiler's signature also has the return
    // type and namespace around this part.
    EXPECT_NE(capture.lines()[0].function.find("checkedOperation(bool, bool)"), std::string::npos);
    capture.clear();
    EXPECT_EQ(checkedOperation(false, true), 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, "throws boom");
}

TEST(Checks, AssignForms)
{
    LogCapture capture(4);
    std::shared_ptr<std::exception> base = std::make_shared<std::runtime_error>("x");
    std::shared_ptr<std::exception> none;
    std::shared_ptr<std::exception> target;
    int steps = 0;
    VTL_TRY
        ASSIGN(target, base);
        // The counter shows how far the block got: one after the plain assignment, two after the
        // typed ones, and never three, because the next assignment fails.
        ++steps;
        ASSIGN_TYPED(std::runtime_error, runtime, base);
        ASSIGN_CONST_TYPED(std::runtime_error, constRuntime, base);
        EXPECT_STREQ(runtime->what(), constRuntime->what());
        ++steps;
        // The object is a runtime_error, so the cast to logic_error gives null; the macro logs its
        // own arguments as text and leaves the block.
        ASSIGN_TYPED(std::logic_error, logic, base);
        ++steps;
    VTL_CATCH
    EXPECT_EQ(steps, 2);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, "ASSIGN_TYPED failed: 'std::logic_error logic = base;'");
    capture.clear();
    VTL_TRY
        ASSIGN(target, none);
    VTL_CATCH
    EXPECT_EQ(capture.lines()[0].message, "ASSIGN failed: 'target = none;'");
    capture.clear();
    VTL_TRY
        ASSIGN_CONST_TYPED(std::logic_error, logic, base);
    VTL_CATCH
    EXPECT_EQ(capture.lines()[0].message, "ASSIGN_CONST_TYPED failed: 'std::logic_error logic = base;'");
    capture.clear();
    VTL_TRY
        EXPECTED(1 + 1 == 3);
        // Reached because a failed EXPECTED logs a warning and goes on. The counter is 2, so this
        // check fails as well, which makes two lines in all.
        VERIFY(steps == 3);
    VTL_CATCH
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].level, 2);
    EXPECT_EQ(capture.lines()[0].message, "EXPECTED failed: '1 + 1 == 3' evaluates to false");
    EXPECT_EQ(capture.lines()[1].message, "VERIFY failed: 'steps == 3' evaluates to false");
}
