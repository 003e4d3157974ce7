/*
 * Exercises the coordinator's console settings through its static functions: prompts, echo,
 * standard input and the stream factories. The values belong to the class and not to an object, so
 * the defaults test holds only if nothing in the same process has set them before. The prompt test
 * ends by withdrawing its task, and the stream test by turning reading off again.
 */
#include <gtest/gtest.h>

#include "TaskProbe.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"

using namespace Vtl;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

TEST(ConsoleSettings, defaultsBeforeAnythingSetsThem)
{
    EXPECT_EQ(InternalCoordinator::getPrompt(), "");
    EXPECT_EQ(InternalCoordinator::getPromptContinuation(), "");
    EXPECT_FALSE(InternalCoordinator::getReadStdIn());
    EXPECT_FALSE(InternalCoordinator::getIsInteractive());
    EXPECT_FALSE(InternalCoordinator::getIsInteractiveThreaded());
    EXPECT_EQ(InternalCoordinator::getConsoleEchoType(), 1);
    EXPECT_EQ(InternalCoordinator::getScriptFilePath(), "");
    EXPECT_TRUE(InternalCoordinator::canPrompt());
}

TEST(ConsoleSettings, promptForLevelZeroAndContinuationForAnyDeeperLevel)
{
    ASSERT_TRUE(InternalCoordinator::setPrompt("> "));
    ASSERT_TRUE(InternalCoordinator::setPromptContinuation(".. "));
    EXPECT_EQ(InternalCoordinator::getPrompt(0), "> ");
    EXPECT_EQ(InternalCoordinator::getPrompt(1), ".. ");
    EXPECT_EQ(InternalCoordinator::getPrompt(7), ".. ");
    // 2^32 has only zeros in its low 32 bits, so a level cut down to 32 bits would read as 0 and
    // give "> ".
    EXPECT_EQ(InternalCoordinator::getPrompt(uint64_t(1) << 32), ".. ");
}

TEST(ConsoleSettings, aClaimedPromptWaitsUntilItsTaskWaitsForInput)
{
    ProbeTaskPtr task = ProbeTask::make();
    InternalCoordinator::setPromptTask(task);
    task->setIsWaitingForInput(false);
    EXPECT_FALSE(InternalCoordinator::canPrompt());
    task->setIsWaitingForInput(true);
    EXPECT_TRUE(InternalCoordinator::canPrompt());
    InternalCoordinator::setPromptTask(nullptr);
    // The same task stops waiting again, but it no longer holds the prompt, so its state must not
    // count.
    task->setIsWaitingForInput(false);
    EXPECT_TRUE(InternalCoordinator::canPrompt());
}

TEST(ConsoleSettings, streamFactoriesMakeTheirStreamOnceAndFollowReadStdIn)
{
    InternalCoordinator::setReadStdIn(true);
    EXPECT_TRUE(InternalCoordinator::getReadStdIn());
    InputStreamPtr input = InternalCoordinator::inputStreamFactory();
    EXPECT_TRUE(std::dynamic_pointer_cast<InputStreamStdIn>(input));
    EXPECT_EQ(input, InputStreamStdIn::factory());
    InternalCoordinator::setReadStdIn(false);
    // The comparison is by pointer: turning the setting off must not replace the stream already
    // made.
    EXPECT_EQ(InternalCoordinator::inputStreamFactory(), input);

    OutputStreamPtr output = InternalCoordinator::outputStreamFactory();
    EXPECT_EQ(output, OutputStreamStdOut::factory());
    EXPECT_EQ(InternalCoordinator::outputStreamFactory(), output);
}

} // namespace
