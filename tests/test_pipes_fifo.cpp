#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    // Another open description of the folder stands for the other process: flock tells them apart.
    const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    EXPECT_EQ(Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check), 0);
    EXPECT_FALSE(VtlTest::pathExists(path)) << "made without the lock";
    EXPECT_TRUE(capture.contains("cannot open the pipe " + path + ": the folder " + dir.path() +
                                 " is locked by another process (process " + std::to_string(::getpid()) + ")"));
    EXPECT_EQ(capture.count("is locked by another process") + capture.count("is held by another process"), 1u)
        << "the holder is told once";

    ASSERT_EQ(::flock(other, LOCK_UN), 0);
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_TRUE(Pipes::namedPipeExists(path)) << "removed without the lock";
    EXPECT_FALSE(Pipes::deleteUnreadNamedPipe(path));
    EXPECT_TRUE(Pipes::namedPipeExists(path));

    ::close(other);
    EXPECT_TRUE(Pipes::deleteUnreadNamedPipe(path));
    EXPECT_FALSE(Pipes::namedPipeExists(path));
}
