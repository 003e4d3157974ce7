/*
 * Checks how the log service filters messages by level and writes them to standard error, a file
 * and a shared string. Log messages are handed straight to receiveMessage(), without passing
 * through the coordinator's queue. The service is a singleton, so its level and outputs are shared
 * state that a test sets before use and that pushState(), popState() and resetState() save,
 * restore and clear. A helper redirects standard error to a file so that console output can be
 * compared as well.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlService/VtlServiceLog.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempDir;

namespace {

// The factory returns the one shared instance, so settings made through one pointer show through
// all others.
std::shared_ptr<ServiceLog> logService()
{
    return std::dynamic_pointer_cast<ServiceLog>(ServiceLog::factory());
}

// A log message from the coordinator to the log service.
ConstIObjectPtr logMessageOf(OpCode opCode, const std::string& text)
{
    auto internalCoordinator = VtlTest::coordinator();
    return Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        internalCoordinator->getAddressObj(), InternalAddress::factoryFromIndices("net.vantrel.service.log"), opCode,
        text);
}

// Everything written to standard error while it lives goes to a file instead.
class StderrCapture {
public:
    StderrCapture() : fPath(fDir.file("stderr.txt"))
    {
        // Text still in the buffer belongs to the old target and must go out before the descriptor
        // is switched.
        fflush(stderr);
        // Keeps a second descriptor on the original standard error, the only way back after dup2()
        // replaces it.
        fSaved = dup(STDERR_FILENO);
        int fd = open(fPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 now refers to the opened file too, so this one is no longer needed.
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text()
    {
        // Restoring first flushes what was written into the file. It also ends the capture: later
        // output goes to the real standard error.
        restore();
        return VtlTest::readFile(fPath);
    }

private:
    void restore()
    {
        // Makes a second call do nothing, since text() and the destructor both come here.
        if (fSaved >= 0) {
            fflush(stderr);
            dup2(fSaved, STDERR_FILENO);
            close(fSaved);
            fSaved = -1;
        }
    }
    // Must stay declared before fPath, whose initializer asks it for the file name.
    TempDir fDir;
    std::string fPath;
    int fSaved = -1;
};

} // namespace

TEST(ServiceLog, SingletonChildOfTheCoordinatorWithItsNames)
{
    auto serviceLog = logService();
    ASSERT_TRUE(serviceLog);
    EXPECT_EQ(serviceLog.get(), ServiceLog::factory().get());
    auto internalCoordinator = VtlTest::coordinator();
    EXPECT_TRUE(internalCoordinator->ownsChild(serviceLog));
    EXPECT_EQ(serviceLog->getName(), "net.vantrel.service.log");
    EXPECT_EQ(serviceLog->getServiceName(), "net.vantrel.service.log");
    EXPECT_EQ(serviceLog->typeName(), "ServiceLog");
    EXPECT_EQ(internalCoordinator->getChildByNameIndex("net.vantrel.service.log", 0).get(), serviceLog.get());
}

// Which message codes pass which level, with a log string as the output.
TEST(ServiceLog, LevelsDecideWhatIsWritten)
{
    struct Row {
        int level;
        OpCode opCode;
        bool written;
    };
    // A message is written when its severity is within the level. At level 2 errors and warnings
    // pass while notes and traces do not; level 3 adds notes, level 4 traces, and level 0 drops
    // even errors.
    const Row rows[] = {
        {0, OpCode::LOG_ERROR, false},   {1, OpCode::LOG_ERROR, true},    {1, OpCode::LOG_WARNING, false},
        {2, OpCode::LOG_ERROR, true},    {2, OpCode::LOG_WARNING, true},  {2, OpCode::LOG_NOTE, false},
        {2, OpCode::LOG_TRACE, false},   {3, OpCode::LOG_NOTE, true},     {3, OpCode::LOG_TRACE, false},
        {4, OpCode::LOG_TRACE, true},    {4, OpCode::LOG_ERROR, true},
    };
    auto serviceLog = logService();
    ASSERT_TRUE(serviceLog);
    for (const Row& row : rows) {
        auto logStr = std::make_shared<std::string>();
        // Every row works on the same singleton, so the settings of the row before are cleared
        // first.
        serviceLog->resetState();
        serviceLog->setLogLevel(row.level);
        serviceLog->setLogString(logStr);
        // The result is true for filtered messages too: being dropped by level is not a failure.
        EXPECT_TRUE(serviceLog->receiveMessage(logMessageOf(row.opCode, "line")));
        EXPECT_EQ(*logStr, row.written ? "line\n" : "")
            << "level " << row.level << ", opCode " << static_cast<int>(row.opCode);
    }
}

TEST(ServiceLog, InitialSettingsWriteNothing)
{
    // Starts before the service is fetched, so output made while fetching it would be noticed as
    // well.
    StderrCapture capture;
    auto serviceLog = logService();
    ASSERT_TRUE(serviceLog);
    EXPECT_EQ(serviceLog->getLogLevel(), 0);
    EXPECT_FALSE(serviceLog->getLogToConsole());
    EXPECT_TRUE(serviceLog->getLogFilePath().empty());
    EXPECT_FALSE(serviceLog->getLogString());
    EXPECT_TRUE(serviceLog->receiveMessage(logMessageOf(OpCode::LOG_ERROR, "nothing")));
    EXPECT_EQ(capture.text(), "");
}

TEST(ServiceLog, WritesToStandardErrorFileAndStringBareAndEscapedWhereShown)
{
    TempDir dir;
    const std::string path = dir.file("service.log");
    auto serviceLog = logService();
    ASSERT_TRUE(serviceLog);
    auto logStr = std::make_shared<std::string>();
    serviceLog->setLogLevel(Logger::LOG_LEVEL_TRACE);
    serviceLog->setLogToConsole(true);
    serviceLog->setLogFile(path);
    serviceLog->setLogString(logStr);

    // Begins after the set-up, so the file holds only what the three messages write.
    StderrCapture capture;
    EXPECT_TRUE(serviceLog->receiveMessage(logMessageOf(OpCode::LOG_TRACE, "testlog")));
    EXPECT_TRUE(serviceLog->receiveMessage(logMessageOf(OpCode::LOG_WARNING, "two\r\nlines")));
    // A message of another process is one line at the console and in the file, whatever it holds.
    EXPECT_TRUE(serviceLog->receiveMessage(logMessageOf(OpCode::LOG_ERROR, "\x1B]0;title\a\xC2\x9B" "2J")));
    EXPECT_EQ(capture.text(), "testlog\ntwo\\r\\nlines\n\\x1B]0;title\\x07\\u009B2J\n");
    EXPECT_EQ(VtlTest::readFile(path), "testlog\ntwo\\r\\nlines\n\\x1B]0;title\\x07\\u009B2J\n");
    // The shared string gets the text unescaped. The literal is split before "2J" because the 2
    // would otherwise be read as a further digit of the hex escape \x9B.
    EXPECT_EQ(*logStr, "testlog\ntwo\r\nlines\n\x1B]0;title\a\xC2\x9B" "2J\n");
}

// The file holds whole messages of other processes: only its owner may read it.
TEST(ServiceLog, NewLogFileIsPrivateAndAppendedTo)
{
    TempDir dir;
    const std::string path = dir.file("private.log");
    VtlTest::writeFile(dir.file("existing.log"), "old\n");
    auto serviceLog = logService();
    ASSERT_TRUE(serviceLog);
    // With an empty mask nothing is taken from the mode requested at creation, so 0600 below must
    // come from the service itself. The mask belongs to the whole process; the checks before it is
    // put back are EXPECTs, which do not leave the test early.
    mode_t previous = umask(0);
    EXPECT_TRUE(serviceLog->setLogFile(path));
    EXPECT_TRUE(serviceLog->logMessage("first"));
    umask(previous);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask 0777 keeps the permission bits and drops the file type.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    serviceLog->setLogFile(dir.file("existing.log"));
    EXPECT_TRUE(serviceLog->logMessage("new"));
    EXPECT_EQ(VtlTest::readFile(dir.file("existing.log")), "old\nnew\n");
}

TEST(ServiceLog, UnopenableFileFailsAndLeavesTheStringAlone)
{
    TempDir dir;
    LogCapture log;
    auto serviceLog = logService();
    ASSERT_TRUE(serviceLog);
    auto logStr = std::make_shared<std::string>();
    serviceLog->setLogFile(dir.file("missing-folder/x.log"));
    serviceLog->setLogString(logStr);
    // The folder does not exist, so the file cannot be opened. The string stays empty although it
    // is set, so a failed file ends the call before the string is written.
    EXPECT_FALSE(serviceLog->logMessage("lost"));
    EXPECT_TRUE(log.contains(
        "SANITY_CHECK failed: '::fopen_s(&logFile, fLogFilePath.c_str(), \"a\") == 0' evaluates to false"));
    EXPECT_EQ(*logStr, "");
}

TEST(ServiceLog, PushPopAndResetState)
{
    TempDir dir;
    auto serviceLog = logService();
    ASSERT_TRUE(serviceLog);
    auto logStr = std::make_shared<std::string>();
    serviceLog->setLogLevel(3);
    serviceLog->setLogToConsole(true);
    serviceLog->setLogFile(dir.file("a.log"));
    serviceLog->setLogString(logStr);

    EXPECT_TRUE(serviceLog->pushState());
    EXPECT_EQ(serviceLog->getLogLevel(), 3);  // the saved settings stay in force
    EXPECT_TRUE(serviceLog->pushState());
    // Resetting clears the current settings but leaves the two saved states on the stack, as the
    // pops below show.
    EXPECT_TRUE(serviceLog->resetState());
    EXPECT_EQ(serviceLog->getLogLevel(), 0);
    EXPECT_FALSE(serviceLog->getLogToConsole());
    EXPECT_EQ(serviceLog->getLogFilePath(), "");
    EXPECT_FALSE(serviceLog->getLogString());

    // A value differing from the saved 3 shows that popState() really overwrites the level.
    serviceLog->setLogLevel(1);
    EXPECT_TRUE(serviceLog->popState());
    EXPECT_EQ(serviceLog->getLogLevel(), 3);
    EXPECT_TRUE(serviceLog->getLogToConsole());
    EXPECT_EQ(serviceLog->getLogFilePath(), dir.file("a.log"));
    EXPECT_EQ(serviceLog->getLogString().get(), logStr.get());  // the same shared string
    EXPECT_TRUE(serviceLog->popState());

    LogCapture log;
    // Two pushes allow two pops. The third finds the stack empty, fails and leaves the level at 3.
    EXPECT_FALSE(serviceLog->popState());
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! fStateStack.empty()' evaluates to false"));
    EXPECT_EQ(serviceLog->getLogLevel(), 3);
}

TEST(ServiceLog, OtherOperationCodesAreReportedAndAccepted)
{
    auto serviceLog = logService();
    ASSERT_TRUE(serviceLog);
    auto logStr = std::make_shared<std::string>();
    serviceLog->setLogLevel(4);
    serviceLog->setLogString(logStr);
    LogCapture log;
    // Even at the highest level used here a code that is no log code writes nothing to the string;
    // it is reported in the log, yet the message counts as received.
    EXPECT_TRUE(serviceLog->receiveMessage(logMessageOf(OpCode::PING, "ping")));
    EXPECT_TRUE(log.contains("unexpected opcode"));
    EXPECT_EQ(*logStr, "");
}
