#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlPipes.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempDir;

TEST(PipeFiles, OnlyAFifoCountsAsANamedPipe)
{
    TempDir dir;
    const std::string fifo = dir.file("coordinator");
    const std::string file = dir.file("plain");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    VtlTest::writeFile(file, "x");
    LogCapture capture(2);

    EXPECT_TRUE(Pipes::namedPipeExists(fifo));
    EXPECT_FALSE(Pipes::namedPipeExists(file));
    EXPECT_FALSE(Pipes::namedPipeExists(dir.path(), TrailingPathCharHandling::Ignore));
    EXPECT_FALSE(Pipes::namedPipeExists(dir.file("missing")));
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_FALSE(Pipes::namedPipeExists(dir.path() + "/"));
    EXPECT_TRUE(capture.contains("EXPECTED failed: 'trailingPathCharHandling == TrailingPathCharHandling::Ignore || "
                                 "*(namedPipePath.rbegin()) != '/'' evaluates to false"));
    EXPECT_EQ(capture.lines().back().level, 2);

    capture.clear();
    EXPECT_FALSE(Pipes::namedPipeExists(""));
    EXPECT_FALSE(Pipes::deleteNamedPipe(""));
    EXPECT_EQ(capture.count("SANITY_CHECK failed: '! namedPipePath.empty()' evaluates to false"), 2u);
}

TEST(PipeFiles, DeleteRemovesAFifoAndNothingElse)
{
    TempDir dir;
    const std::string fifo = dir.file("coordinator");
    const std::string file = dir.file("plain");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    VtlTest::writeFile(file, "x");
    LogCapture capture(2);

    EXPECT_TRUE(Pipes::deleteNamedPipe(fifo));
    EXPECT_FALSE(Dirs::exists(fifo));
    EXPECT_TRUE(Pipes::deleteNamedPipe(fifo)) << "no pipe left is success";
    EXPECT_TRUE(Pipes::deleteNamedPipe(file));
    EXPECT_TRUE(Dirs::fileExists(file)) << "a regular file is left alone";
    EXPECT_TRUE(Pipes::deleteNamedPipe(dir.path(), TrailingPathCharHandling::Ignore));
    EXPECT_TRUE(Dirs::dirExists(dir.path() + "/"));
    EXPECT_TRUE(capture.lines().empty());
}

namespace {

struct stat identityOf(const std::string& path)
{
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status;
}

} // namespace

// A pipe is removed by the process that owns it: a reader removes only the FIFO it opened (not one
// that another process of its name has made at the path since), a left-over FIFO goes only while no
// process reads it, and a FIFO that another process reads is not opened as one's own.
TEST(PipeFiles, NothingRemovesOrTakesAFifoThatIsAnotherReadersOwn)
{
    TempDir dir;
    const std::string path = dir.file("coordinator");
    LogCapture capture(1);

    // Its own FIFO goes with the pipe.
    int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(Pipes::namedPipeExists(path));
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_FALSE(Pipes::namedPipeExists(path));

    // Another FIFO at the path by the time it closes is left.
    handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const struct stat newer = identityOf(path);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    ASSERT_TRUE(Pipes::namedPipeExists(path)) << "the newer reader's FIFO was removed";
    EXPECT_EQ(identityOf(path).st_ino, newer.st_ino);

    // A FIFO that a process reads stays, and is not opened by a second reader; once nobody reads
    // it, it is a left-over and goes.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(Pipes::namedPipeHasReader(path));
    EXPECT_FALSE(Pipes::deleteUnreadNamedPipe(path));
    EXPECT_TRUE(Pipes::namedPipeExists(path));
    EXPECT_EQ(Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check), 0);
    EXPECT_TRUE(capture.contains("the pipe " + path + " is read by another process"));
    EXPECT_TRUE(Pipes::namedPipeExists(path));
    ::close(reader);
    EXPECT_FALSE(Pipes::namedPipeHasReader(path));
    EXPECT_TRUE(Pipes::deleteUnreadNamedPipe(path));
    EXPECT_FALSE(Pipes::namedPipeExists(path));
    EXPECT_TRUE(Pipes::deleteUnreadNamedPipe(path)) << "no FIFO left is success";
}

namespace {

// A folder's lock taken and given back by another process on the test's word. Another process and
// not another descriptor of this one: a wait of this process that gave up may take the lock for a
// moment once it is free, and is then told from the other holder by its process.
class FolderLockOfAnotherProcess {
public:
    explicit FolderLockOfAnotherProcess(const std::string& folder)
    {
        int commands[2];
        int replies[2];
        if (::pipe(commands) != 0 || ::pipe(replies) != 0) {
            return;
        }
        fProcessId = ::fork();
        if (fProcessId == 0) {
            // Only its own descriptors: one of this process's folders must not stay open in it.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != commands[0] && fd != replies[1]) {
                    ::close(fd);
                }
            }
            const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            char command = 0;
            while (::read(commands[0], &command, 1) == 1) {
                const char done = ::flock(descriptor, command == 'l' ? LOCK_EX : LOCK_UN) == 0 ? 1 : 0;
                if (::write(replies[1], &done, 1) != 1) {
                    break;
                }
            }
            ::_exit(0);
        }
        ::close(commands[0]);
        ::close(replies[1]);
        fCommands = commands[1];
        fReplies = replies[0];
    }
    ~FolderLockOfAnotherProcess()
    {
        ::close(fCommands);
        ::close(fReplies);
        if (fProcessId > 0) {
            ::waitpid(fProcessId, nullptr, 0);
        }
    }
    FolderLockOfAnotherProcess(const FolderLockOfAnotherProcess&) = delete;
    FolderLockOfAnotherProcess& operator=(const FolderLockOfAnotherProcess&) = delete;
    bool lock() { return tell('l'); }
    bool unlock() { return tell('u'); }
    pid_t processId() const { return fProcessId; }

private:
    bool tell(char command)
    {
        char done = 0;
        return ::write(fCommands, &command, 1) == 1 && ::read(fReplies, &done, 1) == 1 && done == 1;
    }
    pid_t fProcessId = -1;
    int fCommands = -1;
    int fReplies = -1;
};

} // namespace

// The FIFO is made, opened and removed under its folder's lock: while another process keeps the
// lock (one that is stopped, say) past its bound, no pipe is made or opened, and a closed pipe's
// FIFO stays (nobody reads it: whoever takes the name next removes it under the lock).
TEST(PipeFiles, APipeIsNeitherMadeNorRemovedWithoutItsFoldersLock)
{
    TempDir dir;
    const std::string path = dir.file("coordinator");
    ASSERT_TRUE(Limits::set(Limit::MAX_FOLDER_LOCK_WAIT_MILLISECONDS, 100));
    struct Reset {
        ~Reset() { Limits::reset(); }
    } reset;
    // Warnings too: the held lock is told once, by the open that gives up.
    LogCapture capture(2);
    FolderLockOfAnotherProcess other(dir.path());
    ASSERT_TRUE(other.lock());
    EXPECT_EQ(Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check), 0);
    EXPECT_FALSE(VtlTest::pathExists(path)) << "made without the lock";
    EXPECT_TRUE(capture.contains("cannot open the pipe " + path + ": the folder " + dir.path() +
                                 " is locked by another process (process " + std::to_string(other.processId()) + ")"));
    EXPECT_EQ(capture.count("is locked by another process") + capture.count("is held by another process"), 1u)
        << "the holder is told once";

    ASSERT_TRUE(other.unlock());
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(other.lock());
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_TRUE(Pipes::namedPipeExists(path)) << "removed without the lock";
    EXPECT_FALSE(Pipes::deleteUnreadNamedPipe(path));
    EXPECT_TRUE(Pipes::namedPipeExists(path));

    ASSERT_TRUE(other.unlock());
    EXPECT_TRUE(Pipes::deleteUnreadNamedPipe(path));
    EXPECT_FALSE(Pipes::namedPipeExists(path));
}
