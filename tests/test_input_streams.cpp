/*
 * Checks what the string, file and standard-input streams answer to peeking, advancing,
 * repositioning, flushing and reaching the end. Throughout, getChar gives a byte as 0 to 255, -1
 * at the end of the input and -2 when a string stream has nothing at the moment but is still open.
 * The string stream is driven by a table of single operations, then by tasks that use the
 * resumable read, where the task's interaction level decides whether an empty stream means the
 * end. File tests work on a temporary file that the fixture opens and closes, and standard-input
 * tests put a pipe in place of descriptor 0 before they ask for the stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessagingSupport.h"
#include "StreamSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlParsing/VtlInputStreamFile.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::Pipe;
using VtlTest::ProbeTask;
using VtlTest::RedirectedFd;
using VtlTest::TempDir;
using VtlTest::ProbeTaskPtr;

namespace {

// The downcast gives access to feed, which runOps too reaches only through InputStreamString. A
// failed cast yields a null pointer, so callers check the result before they use it.
InputStreamStringPtr stringStream(const std::string& text)
{
    return std::dynamic_pointer_cast<InputStreamString>(InputStreamString::factory(text));
}

// One operation on a stream and what it must answer: 'g' getChar, 'a' advance, 'p' getPos,
// 's' setPos(arg), 'd' discardOldBufferData, 'f' feed(text), 'e' setAtEOF, 'E' atEOF, 'F' flush.
struct Op {
    char op;
    // Boolean answers are compared as 0 or 1, getChar and getPos answers as plain numbers.
    long long expected;
    // Read for 's' only. Feed rows still have to write a 0 here to get to the text behind it, as
    // in {'f', 1, 0, "cd"}.
    long long arg = 0;
    const char* text = "";
};

// The steps share one stream, so each expected answer depends on the steps before it. A mismatch
// doesn't stop the run; the step number in the message shows where the answers first went apart,
// and later failures may only follow from that one.
void runOps(InputStream& stream, const std::vector<Op>& ops)
{
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        long long got = 0;
        switch (op.op) {
        case 'g': got = stream.getChar(); break;
        case 'a': got = stream.advance(); break;
        case 'p': got = (long long)stream.getPos(); break;
        case 's': got = stream.setPos((size_t)op.arg); break;
        case 'd': got = stream.discardOldBufferData(); break;
        // The cast to a reference throws std::bad_cast for another kind of stream, so a table with
        // 'f' rows suits string streams only.
        case 'f': got = dynamic_cast<InputStreamString&>(stream).feed(op.text); break;
        case 'e': got = stream.setAtEOF(); break;
        case 'E': got = stream.atEOF(); break;
        case 'F': got = stream.flush(); break;
        }
        EXPECT_EQ(got, op.expected) << "step " << i << " '" << op.op << "'";
    }
}

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits or underscores, as GoogleTest demands. The text ends at its first zero byte,
// because it is passed on as a plain C string.
struct StringCase {
    const char* name;
    const char* text;
    std::vector<Op> ops;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// StringCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StringCase& stringCase, std::ostream* os)
{
    *os << stringCase.name;
}

class InputStreamStringProtocol : public ::testing::TestWithParam<StringCase> {};

TEST_P(InputStreamStringProtocol, answersAsTheTableSays)
{
    InputStreamStringPtr stream = stringStream(GetParam().text);
    ASSERT_TRUE(stream);
    runOps(*stream, GetParam().ops);
}

// The positions that setPos accepts run from the oldest text still available up to and including
// the end. In "abc", a discard at position 2 leaves 2 and 3 valid, while 0 and 4 are refused and
// leave the position alone. It is getChar, not discard, that drops a used-up text: after "ab" is
// read and getChar has answered -2, feeding "cd" continues at position 2, and 0 and 1 are gone.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputStreamStringProtocol,
    ::testing::Values(
        // Peeking does not consume; a used-up text is dropped (-2) and the position keeps counting.
        StringCase{"peekAdvanceDrop", "ab",
                   {{'g', 'a'}, {'g', 'a'}, {'a', 1}, {'g', 'b'}, {'a', 1}, {'a', 0}, {'p', 2},
                    {'g', -2}, {'p', 2}, {'E', 0}, {'e', 1}, {'g', -1}, {'E', 1}}},
        StringCase{"emptyText", "", {{'g', -2}, {'a', 0}, {'p', 0}, {'s', 1, 0}, {'s', 0, 1}}},
        // Bytes above 127 come back as 128 to 255, never negative.
        StringCase{"highBytes", "\xff\x80", {{'g', 255}, {'a', 1}, {'g', 128}}},
        StringCase{"setPosBackAndDiscard", "abc",
                   {{'a', 1}, {'a', 1}, {'s', 1, 0}, {'g', 'a'}, {'a', 1}, {'a', 1}, {'d', 1},
                    {'s', 0, 0}, {'s', 1, 2}, {'p', 2}, {'g', 'c'}, {'s', 1, 3}, {'p', 3}, {'s', 0, 4},
                    {'s', 1, 2}, {'g', 'c'}}},
        // A discard that leaves most of the text (the text is then kept whole, so that reading
        // statement after statement stays linear) refuses the earlier positions all the same,
        // also after a later discard and a feed.
        StringCase{"discardEarlyInALongText", "abcdefgh",
                   {{'a', 1}, {'d', 1}, {'s', 0, 0}, {'s', 1, 1}, {'g', 'b'}, {'a', 1}, {'a', 1}, {'d', 1},
                    {'s', 0, 1}, {'s', 1, 3}, {'g', 'd'}, {'f', 1, 0, "ij"}, {'s', 0, 2}, {'s', 1, 10},
                    {'s', 1, 3}, {'a', 1}, {'a', 1}, {'a', 1}, {'a', 1}, {'a', 1}, {'d', 1},
                    {'s', 0, 7}, {'p', 8}, {'g', 'i'}}},
        // Discarding at the end of the text changes nothing.
        StringCase{"discardAtEnd", "xy", {{'a', 1}, {'a', 1}, {'d', 1}, {'s', 1, 0}, {'g', 'x'}}},
        // Feeding continues the text, also after it was dropped; positions count on.
        StringCase{"feedAfterDrop", "ab",
                   {{'a', 1}, {'a', 1}, {'g', -2}, {'f', 1, 0, "cd"}, {'g', 'c'}, {'p', 2},
                    {'s', 0, 0}, {'s', 0, 1}, {'a', 1}, {'p', 3}, {'s', 1, 2}, {'g', 'c'}}},
        StringCase{"feedBeforeEnd", "a", {{'f', 1, 0, "b"}, {'a', 1}, {'g', 'b'}, {'p', 1}}},
        // Text fed after the end was reached is never read.
        StringCase{"feedAfterEnd", "a", {{'e', 1}, {'f', 1, 0, "b"}, {'g', -1}, {'a', 1}, {'g', -1}}},
        // flush drops unread text too; positions keep what was consumed.
        StringCase{"flush", "abc", {{'a', 1}, {'F', 1}, {'p', 1}, {'g', -2}, {'f', 1, 0, "z"}, {'g', 'z'},
                                    {'p', 1}}}),
    [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

TEST(InputStream, isEndOfLineCharOnlyForLineFeedAndCarriageReturn)
{
    InputStreamPtr stream = InputStreamString::factory("");
    // The range takes in the two negative answers of getChar as well as every byte value, so
    // neither -1 nor -2 may count as a line end.
    for (int c = -2; c < 256; ++c) {
        EXPECT_EQ(stream->isEndOfLineChar(c), c == 10 || c == 13) << c;
    }
}

// Reads the stream to its end with the resumable read, as the parser does.
void readAll_yielding(const TaskPtr& task, const InputStreamPtr& stream, std::string& text, bool& isDone)
{
    // The character lives in the frame's state and not in a plain local, because the function
    // returns when the read suspends and is entered again in a later timeslice.
    struct LocalVariableState : public virtual OMFunctionState {
        int c = -2;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            // Step 1 starts a read, finished(1) looks at its result, and goTo(1) closes the loop.
            // For "q" that is one round that appends 'q' and a second that sees -1 and stops.
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                stream->getChar_yielding(task, frame->c);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // The inner break leaves only the switch; frame.done() is what ends the stepping.
                if (frame->c == -1) {
                    isDone = true;
                    frame.done();
                    break;
                }
                // On -2 nothing is appended or advanced, and the read is simply tried again. The
                // cast turns 195 back into the byte 0xc3, so text beyond ASCII survives.
                if (frame->c >= 0) {
                    text += (char)frame->c;
                    // The read only peeks, so without this step the same character would come back
                    // forever.
                    stream->advance();
                }
                frame.goTo(1);
                break;
            }
        }
    VTL_CATCH
}

// Keeps a task together with the results its body writes, so a test can look at them between
// timeslices.
struct Reader {
    ProbeTaskPtr task;
    std::string text;
    bool isDone = false;
};

std::shared_ptr<Reader> makeReader(const InputStreamPtr& stream)
{
    auto reader = std::make_shared<Reader>();
    reader->task = ProbeTask::make();
    // The body gets a raw pointer because the reader owns the task that owns the body; a shared
    // pointer here would form a cycle and free neither. The reader must therefore outlive every
    // run of its task.
    Reader* r = reader.get();
    reader->task->body = [r, stream](ProbeTask& task) { readAll_yielding(task.self(), stream, r->text, r->isDone); };
    return reader;
}

TEST(InputStreamResumable, synchronousTaskTakesAnEmptyStreamAsItsEndAfterOneTimeslice)
{
    InputStreamPtr stream = InputStreamString::factory("");
    ProbeTaskPtr task = ProbeTask::make();
    int c = 0;
    task->body = [&](ProbeTask& t) { stream->getChar_yielding(t.self(), c); };
    // The first timeslice stores -2 and leaves the task unfinished. Only the second turns the
    // still empty stream into an end, which shows as -1 and atEOF.
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_EQ(c, -2);
    EXPECT_FALSE(task->getIsTaskCompleted());
    EXPECT_FALSE(stream->atEOF());
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_EQ(c, -1);
    EXPECT_TRUE(stream->atEOF());
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_EQ(task->timesliceCount, 2);
}

TEST(InputStreamResumable, asynchronousTaskGetsNothingYetAndTheStreamStaysOpen)
{
    InputStreamPtr stream = InputStreamString::factory("");
    ProbeTaskPtr task = ProbeTask::make();
    // This level is what sets the test apart from the synchronous one: a second run without new
    // input still yields -2, so the stream can be fed later.
    ASSERT_TRUE(task->pushInteractionLevel(AsyncIOType::ASYNC));
    int c = 0;
    task->body = [&](ProbeTask& t) { stream->getChar_yielding(t.self(), c); };
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_TRUE(task->getIsWaitingForInput());
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_EQ(c, -2);
    EXPECT_FALSE(stream->atEOF());
}

TEST(InputStreamResumable, aCharacterThatIsThereIsReadWithoutSuspending)
{
    InputStreamPtr stream = InputStreamString::factory("q");
    ProbeTaskPtr task = ProbeTask::make();
    int c = 0;
    task->body = [&](ProbeTask& t) { stream->getChar_yielding(t.self(), c); };
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_EQ(c, 'q');
    EXPECT_FALSE(task->getIsWaitingForInput());
    EXPECT_TRUE(task->getIsTaskCompleted());
}

TEST(InputStreamResumable, feedingOneCharacterPerTimesliceReadsWhatAWholeReadReads)
{
    // Holds an escaped quote, a comment, line breaks and a two-byte UTF-8 character, so that
    // feeding byte by byte cuts through each of them.
    const std::string script = "a = [1, 2.5, \"x\\\"y\"];\nb = a[2] + 'z'; // end\n\xc3\xa9";

    InputStreamPtr whole = InputStreamString::factory(script);
    auto wholeReader = makeReader(whole);
    ASSERT_TRUE(wholeReader->task->runToCompletion());
    ASSERT_TRUE(wholeReader->isDone);
    EXPECT_EQ(wholeReader->text, script);

    InputStreamStringPtr fed = stringStream("");
    auto fedReader = makeReader(fed);
    ASSERT_TRUE(fedReader->task->pushInteractionLevel(AsyncIOType::ASYNC));
    for (char ch : script) {
        ASSERT_TRUE(fed->feed(std::string(1, ch)));
        ASSERT_TRUE(runUntilInputTaken(*fedReader->task, 200000, [&] { return fedReader->isDone; }));
        // As long as the end isn't set, running out of text must not pass for the end of the
        // script.
        ASSERT_FALSE(fedReader->isDone);
    }
    // An asynchronous reader finishes only after this call; before it, the loop below would have
    // nothing to wait for.
    fed->setAtEOF();
    VtlTest::repeatUntil([&] { return fedReader->isDone; },
                         [&] { EXPECT_TRUE(fedReader->task->runTimeslice(200000)); });
    ASSERT_TRUE(fedReader->isDone);
    EXPECT_EQ(fedReader->text, wholeReader->text);
    EXPECT_EQ(fed->getPos(), whole->getPos());
    // Positions count bytes, so the last character of the script adds two.
    EXPECT_EQ(fed->getPos(), script.size());
}

// ----- File stream -----

class InputStreamFileTest : public ::testing::Test {
protected:
    // Binary mode keeps the bytes unchanged on every platform. Call it once per test, since a
    // second call would overwrite fFile and the first file would stay open.
    InputStreamFilePtr open(const std::string& content)
    {
        VtlTest::writeFile(fDir.file("script.vql"), content);
        fFile = fopen(fDir.file("script.vql").c_str(), "rb");
        return InputStreamFile::factory(fFile);
    }
    void TearDown() override
    {
        // Stays null in a test that never calls open, and fclose must not be given a null pointer.
        // The stream is a local of the test body, so it is gone before the file is closed here.
        if (fFile) {
            fclose(fFile);
        }
    }
    TempDir fDir;
    FILE* fFile = nullptr;
};

TEST_F(InputStreamFileTest, readsARealFileToItsEnd)
{
    const std::string content = "x = 1;\n\xff\x01 end";
    InputStreamFilePtr stream = open(content);
    ASSERT_TRUE(stream);
    std::string text;
    // The loop stops at any negative value, so the 0xff in the content must arrive as 255, or the
    // text would be cut off after the line feed.
    for (int c = stream->getChar(); c >= 0; c = stream->getChar()) {
        EXPECT_EQ(stream->getChar(), c); // peeking reads nothing more
        text += (char)c;
        ASSERT_TRUE(stream->advance());
    }
    EXPECT_EQ(text, content);
    EXPECT_EQ(stream->getChar(), -1);
    EXPECT_TRUE(stream->atEOF());
    // Advancing at the end is refused and doesn't count, so the position stays at 13, the length
    // of the content.
    EXPECT_FALSE(stream->advance());
    EXPECT_EQ(stream->getPos(), content.size());
}

TEST_F(InputStreamFileTest, theReplayBufferGivesBackWhatWasReadWhileItIsActive)
{
    InputStreamFilePtr stream = open("xyz!");
    // Has to come before the first read, since only what is read while the buffer is active can be
    // replayed.
    ASSERT_TRUE(stream->setBufferActive(true));
    for (char expected : std::string("xyz")) {
        EXPECT_EQ(stream->getChar(), expected);
        stream->advance();
    }
    // Positions 0 to 2 now come from the buffer. After 'z' it is used up at position 3, and the
    // next peek goes on in the file.
    ASSERT_TRUE(stream->setPos(0));
    for (char expected : std::string("xyz")) {
        EXPECT_EQ(stream->getChar(), expected);
        stream->advance();
    }
    EXPECT_EQ(stream->getChar(), '!'); // from the file again
    EXPECT_EQ(stream->getPos(), 3u);
}

TEST_F(InputStreamFileTest, loweringTheCounterToZeroMovesToTheEndOfTheBuffer)
{
    InputStreamFilePtr stream = open("xyz!");
    ASSERT_TRUE(stream->setBufferActive(true));
    // The second activation nests, so two deactivations are needed before the buffer is given up.
    ASSERT_TRUE(stream->setBufferActive(true));
    for (int i = 0; i < 3; ++i) {
        stream->getChar();
        stream->advance();
    }
    ASSERT_TRUE(stream->setPos(0));
    EXPECT_EQ(stream->getChar(), 'x');
    stream->advance();
    ASSERT_TRUE(stream->setBufferActive(false));
    EXPECT_EQ(stream->getPos(), 1u); // still nested
    // The counter goes from 1 to 0 and the position jumps from 1 to 3, past everything already
    // read. The unread replay of 'y' and 'z' is skipped, and '!' comes next.
    ASSERT_TRUE(stream->setBufferActive(false));
    EXPECT_EQ(stream->getPos(), 3u);
    EXPECT_EQ(stream->getChar(), '!');

    LogCapture log;
    // With the counter already at 0, one more deactivation is refused and logged.
    EXPECT_FALSE(stream->setBufferActive(false));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fBufferActive > 0' evaluates to false"));
}

TEST_F(InputStreamFileTest, withoutTheBufferGoingBackSeeks)
{
    InputStreamFilePtr stream = open("abc");
    stream->getChar();
    stream->advance();
    stream->getChar();
    stream->advance();
    // Setting the current position succeeds too; the next call is the one that really goes back.
    ASSERT_TRUE(stream->setPos(2));
    ASSERT_TRUE(stream->setPos(0));
    EXPECT_EQ(stream->getChar(), 'a');
    // This is the largest size_t value. The refusal leaves the position at 0, because 'a' was only
    // peeked.
    EXPECT_FALSE(stream->setPos(size_t(-1)));
    EXPECT_EQ(stream->getPos(), 0u);
}

TEST_F(InputStreamFileTest, aMissingFileFailsAtOnce)
{
    LogCapture log;
    FILE* missing = fopen(fDir.file("missing.vql").c_str(), "rb");
    ASSERT_EQ(missing, nullptr);
    EXPECT_FALSE(InputStreamFile::factory(missing));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'file' evaluates to false"));
}

// ----- Standard-input stream -----

TEST(InputStreamStdIn, readsStandardInputToItsEnd)
{
    Pipe pipe;
    // Must happen before the stream is read, so that its input comes from the pipe and not from
    // the real standard input.
    RedirectedFd redirected(0, pipe.readFd);
    pipe.write("hi");
    // Closing the write end lets the reader see the end after "hi"; with it open, a further read
    // would block.
    pipe.closeWrite();
    InputStreamPtr stream = InputStreamStdIn::factory();
    ASSERT_TRUE(stream);
    // A second call gives the same object, not another reader competing for the same input.
    EXPECT_EQ(stream, InputStreamStdIn::factory());
    EXPECT_EQ(stream->getChar(), 'h');
    EXPECT_EQ(stream->getChar(), 'h');
    EXPECT_TRUE(stream->advance());
    EXPECT_TRUE(stream->setPos(1));
    // Standard input can't go back: at position 1, setting 1 is accepted and 0 is refused.
    EXPECT_FALSE(stream->setPos(0));
    EXPECT_EQ(stream->getChar(), 'i');
    EXPECT_TRUE(stream->flush()); // drops the peeked character
    // The flush dropped 'i' and no input is left, so there is nothing to step over. The dropped
    // character never counts, which is why the position ends at 1.
    EXPECT_FALSE(stream->advance());
    EXPECT_EQ(stream->getChar(), -1);
    EXPECT_TRUE(stream->atEOF());
    EXPECT_EQ(stream->getChar(), -1);
    EXPECT_EQ(stream->getPos(), 1u);
}

TEST(InputStreamStdIn, aTerminatingCoordinatorEndsTheInput)
{
    Pipe pipe;
    RedirectedFd redirected(0, pipe.readFd);
    pipe.write("x");
    auto coordinator = VtlTest::coordinator();
    ASSERT_TRUE(coordinator);
    // Termination comes before the first read. The pipe still holds 'x' and its write end is open,
    // so the pipe itself gives no cause for an end.
    ASSERT_TRUE(coordinator->terminate());
    InputStreamPtr stream = InputStreamStdIn::factory();
    EXPECT_EQ(stream->getChar(), -1);
    EXPECT_TRUE(stream->atEOF());
}

} // namespace
