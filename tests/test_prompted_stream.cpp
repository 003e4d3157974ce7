/*
 * Drives a prompting console stream in timeslices and checks when it prompts, how typed characters
 * become lines and how far a reader may go back. Two resumable readers, one by line and one by
 * character, run as the body of a probe task, and the tests feed input between its slices. The
 * order of feeding and running matters: a slice that finds nothing typed only marks the task as
 * waiting, and the next one writes the prompt. The default prompts and the task that claims the
 * prompt are state of InternalCoordinator, shared by all these tests. The last test replaces the
 * string streams with redirected standard input and output.
 */
#include <gtest/gtest.h>

#include <string>

#include "StreamSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"

using namespace Vtl;
using VtlTest::Pipe;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;
using VtlTest::RedirectedFd;

namespace {

// Reads line after line until the input ends, as a console task does.
void readLines_yielding(const TaskPtr& task, IOStreamPrompted& stream, std::vector<std::string>& lines)
{
    // The line is kept in the frame's state, not in a plain local, because one line may take
    // several timeslices to arrive and this function is left and entered again in between.
    struct LocalVariableState : public virtual OMFunctionState {
        std::string line;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                stream.readLine_yielding(task, frame->line);
                frame.returnedFrom(0);
                break;
            case OMFunctionState::finished(0):
                // The end is tested before the line is kept, so reaching the end of the input adds
                // no empty entry to the result.
                if (stream.atEOF()) {
                    frame.done();
                    break;
                }
                lines.push_back(frame->line);
                frame.goTo(0);
                break;
            }
        }
    VTL_CATCH
}

// A console over a string input that the test types into and a string output that shows the
// prompts; a task that reads lines from it, one call of readLine_yielding at a time.
class PromptedStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set again for each test, because the expected outputs compare these exact strings and
        // the values are not held by the fixture.
        InternalCoordinator::setPrompt("> ");
        InternalCoordinator::setPromptContinuation(".. ");
        fInput = std::dynamic_pointer_cast<InputStreamString>(InputStreamString::factory(""));
        fOutput = std::dynamic_pointer_cast<OutputStreamString>(OutputStreamString::factory());
        fPrompted = std::dynamic_pointer_cast<IOStreamPrompted>(IOStreamPrompted::factory(fInput, fOutput));
        ASSERT_TRUE(fPrompted);
        fTask = ProbeTask::make(-2, fPrompted);
        fTask->body = [this](ProbeTask& task) { readLines_yielding(task.self(), *fPrompted, fLines); };
    }

    // One timeslice of the reading task; it ends early when the input has nothing more.
    void run() { ASSERT_TRUE(fTask->runTimeslice(200000)); }

    // Both string streams stay reachable by their concrete types after the prompted stream wraps
    // them: the test types through one and reads the prompts from the other.
    InputStreamStringPtr fInput;
    OutputStreamStringPtr fOutput;
    std::shared_ptr<IOStreamPrompted> fPrompted;
    ProbeTaskPtr fTask;
    std::vector<std::string> fLines;
};

TEST_F(PromptedStreamTest, promptsOnceWhenNothingIsTypedAndEditsTheLine)
{
    EXPECT_TRUE(fTask->usesAsyncIO());
    run();
    EXPECT_EQ(fOutput->getBuffer(), ""); // the console had nothing: the prompt comes next
    EXPECT_TRUE(fTask->getIsWaitingForInput());
    run();
    EXPECT_EQ(fOutput->getBuffer(), "> ");
    EXPECT_TRUE(fPrompted->hasBeenPrompted());
    run();
    EXPECT_EQ(fOutput->getBuffer(), "> ");
    EXPECT_TRUE(fLines.empty());
    // The line is edited across three slices, so the partial line has to survive each of them:
    // "ab" less one is "a", "c" comes and is erased again, then "d" and the carriage return give
    // "ad\r".
    fInput->feed("ab\x08");
    run();
    fInput->feed("c\x7f");
    run();
    fInput->feed("d\r");
    run();
    ASSERT_EQ(fLines.size(), 1u);
    EXPECT_EQ(fLines[0], "ad\r");
    // The finished line clears the mark, so the next line can get a prompt of its own; none is
    // written yet, as the slice that took the line is the first to find the input empty again.
    EXPECT_FALSE(fPrompted->hasBeenPrompted());
    EXPECT_EQ(fOutput->getBuffer(), "> ");
}

TEST_F(PromptedStreamTest, aLineTypedAheadGetsNoPromptAndBackspaceOnAnEmptyLineIsIgnored)
{
    fInput->feed("\x08\x7fxy\n");
    run();
    ASSERT_EQ(fLines.size(), 1u);
    EXPECT_EQ(fLines[0], "xy\n");
    EXPECT_EQ(fOutput->getBuffer(), "");
}

TEST_F(PromptedStreamTest, theContinuationPromptServesDeeperLevelsAndOnlyAStringOverrideReplacesIt)
{
    // One level down is enough to change from the main prompt to the continuation prompt.
    ASSERT_TRUE(fTask->updateParsingNestLevel(1));
    run();
    run();
    EXPECT_EQ(fOutput->getAndClearBuffer(), ".. ");
    fInput->feed("1\n");
    run();

    // Both overrides are set while the level is still 1, so only the continuation one shows; "top>
    // " appears further down, once the level is back at 0.
    ASSERT_TRUE(fPrompted->setPromptContinuationOverride(OMStored::factory("more> ")));
    ASSERT_TRUE(fPrompted->setPromptOverride(OMStored::factory("top> ")));
    run();
    run();
    EXPECT_EQ(fOutput->getAndClearBuffer(), "more> ");
    fInput->feed("2\n");
    run();

    // A number is accepted as an override but not used as a prompt, so the coordinator's ".. "
    // comes back instead of the earlier "more> ".
    ASSERT_TRUE(fPrompted->setPromptContinuationOverride(OMStored::factory((OMInt)5)));
    run();
    run();
    EXPECT_EQ(fOutput->getAndClearBuffer(), ".. ");
    fInput->feed("3\n");
    run();

    ASSERT_TRUE(fTask->updateParsingNestLevel(-1));
    run();
    run();
    EXPECT_EQ(fOutput->getAndClearBuffer(), "top> ");
    ASSERT_TRUE(fPrompted->setPromptOverride(nullptr));
    EXPECT_EQ(fPrompted->getPromptOverride(0), nullptr);
    fInput->feed("4\n");
    run();
    run();
    EXPECT_EQ(fOutput->getAndClearBuffer(), "> ");
    EXPECT_EQ(fLines, (std::vector<std::string>{"1\n", "2\n", "3\n", "4\n"}));
}

TEST_F(PromptedStreamTest, aPromptClaimedByAnotherTaskWaitsWithoutHoldingTheThread)
{
    // The owner holds the prompt and is not waiting for input, which is the state that must keep
    // the reading task from prompting.
    ProbeTaskPtr owner = ProbeTask::make();
    owner->setIsWaitingForInput(false);
    InternalCoordinator::setPromptTask(owner);
    // No deadline: a step that retried the prompt until the timeslice ends would never return.
    ASSERT_TRUE(fTask->runTimeslice(-1));
    ASSERT_TRUE(fTask->runTimeslice(-1));
    ASSERT_TRUE(fTask->runTimeslice(-1));
    EXPECT_EQ(fOutput->getBuffer(), "");
    // An owner that itself waits for input no longer blocks the others, so the very next slice
    // writes the prompt.
    owner->setIsWaitingForInput(true);
    run();
    EXPECT_EQ(fOutput->getBuffer(), "> ");
    // The claim would otherwise stay in the coordinator for the tests that follow.
    InternalCoordinator::setPromptTask(nullptr);
}

// Reads characters through the prompted stream's resumable read up to the end of a line or of the
// input, as the parser reads a statement.
void readToLineEnd_yielding(const TaskPtr& task, IOStreamPrompted& stream, std::string& text,
                            std::vector<size_t>& positions)
{
    struct LocalVariableState : public virtual OMFunctionState {
        // Starts as neither a character nor the end: -1 ends the loop, values from 0 up are
        // characters, and any other negative value leads to another read.
        int c = -2;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                stream.getChar_yielding(task, frame->c);
                frame.returnedFrom(0);
                break;
            case OMFunctionState::finished(0):
                if (frame->c == -1) {
                    frame.done();
                    break;
                }
                if (frame->c >= 0) {
                    // Reading does not consume the character, so the position is noted first and
                    // advance() then steps past it; this includes the line end, which leaves the
                    // reader at the start of the next line.
                    positions.push_back(stream.getPos());
                    text += (char)frame->c;
                    stream.advance();
                    if (frame->c == '\n') {
                        frame.done();
                        break;
                    }
                }
                frame.goTo(0);
                break;
            }
        }
    VTL_CATCH
}

TEST_F(PromptedStreamTest, charactersComeLineByLineAndTheReaderMayGoBackWithinTheLine)
{
    std::string text;
    std::vector<size_t> positions;
    auto readLine = [&]() {
        // Each line gets a new task while text and positions keep growing, so the place in the
        // input is shown to be kept by the stream and not by the reader.
        ProbeTaskPtr reader = ProbeTask::make(-2, fPrompted);
        reader->body = [&](ProbeTask& task) { readToLineEnd_yielding(task.self(), *fPrompted, text, positions); };
        VtlTest::repeatUntil([&] { return reader->getIsTaskCompleted(); },
                             [&] { EXPECT_TRUE(reader->runTimeslice(200000)); });
        EXPECT_TRUE(reader->getIsTaskCompleted());
    };
    fInput->feed("ab\ncd\n");
    readLine();
    EXPECT_EQ(text, "ab\n");
    EXPECT_EQ(fPrompted->getPos(), 3u);
    EXPECT_FALSE(fPrompted->setPos(3)); // just after the line's last character
    EXPECT_TRUE(fPrompted->setPos(0));
    EXPECT_EQ(fPrompted->getPos(), 0u);
    // Going back to the line end at 2 and stepping over it returns to 3, so the next reader starts
    // at "c" and no character is collected twice.
    EXPECT_TRUE(fPrompted->setPos(2));
    EXPECT_TRUE(fPrompted->advance());

    readLine();
    EXPECT_EQ(text, "ab\ncd\n");
    // With "cd\n" as the current line the valid positions are 3 to 5; they count on from the first
    // line and do not start again at 0.
    EXPECT_FALSE(fPrompted->setPos(2)); // an earlier line
    EXPECT_TRUE(fPrompted->setPos(3));
    EXPECT_EQ(fPrompted->getPos(), 3u);
    EXPECT_TRUE(fPrompted->setPos(5));
    EXPECT_TRUE(fPrompted->advance());

    // The third reader meets only the end, so the positions stay at the six of the two lines.
    fInput->setAtEOF();
    readLine();
    EXPECT_EQ(positions, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(fPrompted->atEOF());
    EXPECT_EQ(fPrompted->getChar(), -1);
}

TEST(PromptedStreamStdIn, promptsBeforeTheBlockingReadAndEndsWithTheInput)
{
    InternalCoordinator::setPrompt("> ");
    Pipe input;
    Pipe output;
    RedirectedFd redirectedIn(0, input.readFd);
    std::string line;
    std::shared_ptr<IOStreamPrompted> prompted;
    {
        // Standard output is redirected only within this block; the pipe is read after it.
        RedirectedFd redirectedOut(1, output.writeFd);
        input.write("ab");
        // "ab" has no line end, so only the closed write end lets the blocking read finish.
        input.closeWrite();
        auto written = OutputStreamString::factory();
        prompted = std::dynamic_pointer_cast<IOStreamPrompted>(IOStreamPrompted::factory(InputStreamStdIn::factory(), written));
        ASSERT_TRUE(prompted);
        ProbeTaskPtr task = ProbeTask::make(-2, prompted);
        task->body = [&](ProbeTask& t) { prompted->readLine_yielding(t.self(), line); };
        ASSERT_TRUE(task->runToCompletion());
        EXPECT_TRUE(task->getIsTaskCompleted());
        // With standard input as the source, the prompt goes to descriptor 1 and not to the output
        // stream given to the factory.
        EXPECT_EQ(std::dynamic_pointer_cast<OutputStreamString>(written)->getBuffer(), "");
    }
    output.closeWrite();
    EXPECT_EQ(output.readAvailable(), "> ");
    EXPECT_EQ(line, "ab");
    EXPECT_FALSE(prompted->atEOF()); // the line is still to be read
    // One step for each of the two characters reaches the end, so no line end was added to the
    // unfinished line.
    EXPECT_TRUE(prompted->advance());
    EXPECT_TRUE(prompted->advance());
    EXPECT_TRUE(prompted->atEOF());
}

} // namespace
