#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestSupport.h"
#include "VtlUtils/VtlDirs.h"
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
