/*
 * Checks the streams that take a program's text. The string stream is writer and reader in one, so
 * its tests write pieces, read them back through the input side and follow the position, which
 * goes on counting when read text is dropped from the buffer. A read gives -2 while no character
 * is there yet, and -1 once the end is marked and the text used up. Tasks do the same through the
 * yielding calls. For standard output and error, a pipe takes the place of descriptor 1 or 2, and
 * the test reads back what arrived or sees the writes fail.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <string>

#include "ExpressionSupport.h"
#include "StreamSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdErr.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::Pipe;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;
using VtlTest::RedirectedFd;

namespace {

OutputStreamStringPtr stringStream()
{
    // The cast gives a null pointer if the factory makes another type.
    return std::dynamic_pointer_cast<OutputStreamString>(OutputStreamString::factory());
}

TEST(OutputStreamString, writerAndReaderShareTheTextAndPositionsKeepCounting)
{
    OutputStreamStringPtr stream = stringStream();
    ASSERT_TRUE(stream);
    InputStream& input = *stream;
    EXPECT_EQ(input.getChar(), -2);
    ASSERT_TRUE(stream->write("ab"));
    EXPECT_EQ(input.getChar(), 'a');
    EXPECT_TRUE(input.advance());
    // Passes 'b', the last character; the next call finds nothing to pass, fails and leaves the
    // position at 2.
    EXPECT_TRUE(input.advance());
    EXPECT_FALSE(input.advance());
    EXPECT_EQ(input.getChar(), -2);
    EXPECT_EQ(input.getPos(), 2u);
    // Text just read can still be held, as getAndClearBuffer shows below; here the attempts to go
    // past the end have emptied the buffer without a flush.
    EXPECT_EQ(stream->getBuffer(), "");
    ASSERT_TRUE(stream->write("c"));
    EXPECT_EQ(input.getChar(), 'c');
    EXPECT_FALSE(input.atEOF());
    EXPECT_TRUE(stream->setInputAtEOF());
    EXPECT_FALSE(input.atEOF()); // 'c' is still unread
    EXPECT_TRUE(input.advance());
    EXPECT_EQ(input.getChar(), -1);
    EXPECT_TRUE(input.atEOF());
    EXPECT_EQ(input.getPos(), 3u);
}

TEST(OutputStreamString, isDrainedOnceEverythingWrittenIsRead)
{
    OutputStreamStringPtr stream = stringStream();
    EXPECT_TRUE(stream->isDrained());
    stream->write("x");
    EXPECT_FALSE(stream->isDrained());
    EXPECT_EQ(stream->getChar(), 'x');
    stream->advance();
    EXPECT_TRUE(stream->isDrained());
}

TEST(OutputStreamString, flushDropsReadTextKeepsUnreadTextAndPosition)
{
    OutputStreamStringPtr stream = stringStream();
    stream->write("abcd");
    stream->advance();
    stream->advance();
    ASSERT_TRUE(stream->flush());
    EXPECT_EQ(stream->getBuffer(), "cd");
    EXPECT_EQ(stream->getPos(), 2u);
    // After the flush the stream holds "cd" as positions 2 to 4: position 1 is gone, 3 is 'd', 4
    // is the end and 5 lies beyond it.
    EXPECT_FALSE(stream->setPos(1));
    EXPECT_TRUE(stream->setPos(3));
    EXPECT_EQ(stream->getChar(), 'd');
    EXPECT_TRUE(stream->setPos(2));
    EXPECT_EQ(stream->getChar(), 'c');
    EXPECT_TRUE(stream->setPos(4)); // end of the held text
    EXPECT_FALSE(stream->setPos(5));
}

TEST(OutputStreamString, textWrittenAfterGetAndClearBufferIsReadFromItsStart)
{
    OutputStreamStringPtr stream = stringStream();
    stream->write("ab");
    stream->advance();
    stream->advance();
    // Clearing hands back text that was already read too, and a second call finds nothing.
    EXPECT_EQ(stream->getAndClearBuffer(), "ab");
    EXPECT_EQ(stream->getAndClearBuffer(), "");
    stream->write("cd");
    EXPECT_EQ(stream->getChar(), 'c');
    // The two characters read before the clearing still count, so 'c' stands at position 2.
    EXPECT_EQ(stream->getPos(), 2u);
}

// Reads everything with the resumable read, as a parser task would.
void drain_yielding(const TaskPtr& task, InputStream& stream, std::string& text)
{
    // The character lives in the frame, not in a C++ local, because the function may be left in
    // the middle of a read and entered again in a later timeslice.
    struct LocalVariableState : public virtual OMFunctionState {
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
                // A value of -2 means that no character came, so nothing is appended or passed and
                // the read is tried again.
                if (frame->c >= 0) {
                    text += (char)frame->c;
                    stream.advance();
                }
                frame.goTo(0);
                break;
            }
        }
    VTL_CATCH
}

TEST(OutputStreamString, aTaskReadsWhatAnotherWritesUntilTheEndMark)
{
    OutputStreamStringPtr stream = stringStream();
    ProbeTaskPtr reader = ProbeTask::make();
    ASSERT_TRUE(reader->pushInteractionLevel(AsyncIOType::ASYNC));
    std::string text;
    reader->body = [&](ProbeTask& task) { drain_yielding(task.self(), *stream, text); };
    // The empty piece gives the reader a timeslice without input: it must go on waiting and not
    // take the lack of text for the end.
    for (const char* piece : {"first ", "", "second\n", "third"}) {
        stream->write(piece);
        ASSERT_TRUE(reader->runTimeslice(200000));
        EXPECT_TRUE(stream->isDrained());
    }
    stream->setInputAtEOF();
    ASSERT_TRUE(reader->runTimeslice(200000));
    EXPECT_TRUE(reader->getIsTaskCompleted());
    EXPECT_EQ(text, "first second\nthird");
    EXPECT_EQ(stream->getPos(), text.size());
}

// An output stream whose writes fail, counting flushes.
class FailingOutputStream : public OutputStream {
public:
    bool write(const std::string&) override { return false; }
    bool flush() override
    {
        ++flushCount;
        return true;
    }
    // Stays 0 when write_yielding leaves out the flush after a failed write.
    int flushCount = 0;
};

TEST(OutputStream, writeYieldingFlushesAfterAWriteAndReportsAFailedOne)
{
    ProbeTaskPtr task = ProbeTask::make();
    FailingOutputStream failing;
    // Starts as true, so that the false below can only come from the failed write.
    bool ok = true;
    task->body = [&](ProbeTask& t) { failing.write_yielding(t.self(), ok, "x"); };
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_FALSE(ok);
    EXPECT_EQ(failing.flushCount, 0);
    EXPECT_TRUE(task->getIsTaskCompleted());

    OutputStreamStringPtr stream = stringStream();
    stream->write("ab");
    stream->advance();
    ProbeTaskPtr second = ProbeTask::make();
    // The flag is still false from the first half, so a true afterwards comes from this write.
    second->body = [&](ProbeTask& t) { stream->write_yielding(t.self(), ok, "c"); };
    ASSERT_TRUE(second->runTimeslice(-1));
    EXPECT_TRUE(ok);
    EXPECT_EQ(stream->getBuffer(), "bc"); // the flush dropped what was read
}

TEST(OutputStreamStdOut, aPipeGetsALongTextInOnePiece)
{
    const std::string text(1000, 'x');
    Pipe pipe;
    {
        // The redirection lives in this block only, since a pipe reports its end to the reader
        // once no descriptor for its write end is left open.
        RedirectedFd redirected(1, pipe.writeFd);
        OutputStreamPtr stdOut = OutputStreamStdOut::factory();
        ASSERT_TRUE(stdOut);
        // Both calls give the same shared object, not two streams on one descriptor.
        EXPECT_EQ(stdOut, OutputStreamStdOut::factory());
        EXPECT_TRUE(stdOut->write(text));
        EXPECT_TRUE(stdOut->flush());
    }
    pipe.closeWrite();
    EXPECT_EQ(pipe.readAvailable(), text);
}

// Adds nothing to its base; it gives the test a suite name of its own and access to
// scriptErrors().
class OutputStreamStdOutWithoutReader : public VtlTest::ExpressionTest {
};

// A host's standard output whose reader has gone (the runtime ignores SIGPIPE): the host is the
// one to decide, so nothing ends; the writes fail, and a script's stdOut says so in a script error
// where it used to fail an internal check.
TEST_F(OutputStreamStdOutWithoutReader, writesFailAndAScriptIsToldWhileTheHostRunsOn)
{
    ::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.closeRead();
    LogCapture capture;
    {
        RedirectedFd redirected(1, pipe.writeFd);
        OutputStreamPtr stdOut = OutputStreamStdOut::factory();
        ASSERT_TRUE(stdOut);
        // The failure may show in the write or only in the flush, so one of them being false is
        // enough; after that, the write below must fail by itself.
        EXPECT_FALSE(stdOut->write("lost") && stdOut->flush());
        EXPECT_TRUE(OutputStreamStdOut::isReaderGone());
        EXPECT_FALSE(stdOut->write("lost too"));
        OMStoredPtr node = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(node, "stdOut('lost as well')"));
        // The result is not looked at, as the failure is expected in the script errors.
        EvalTask::call(node, OMScope::factory(), HandleReturnValue::UNWRAP);
    }
    EXPECT_NE(scriptErrors().find("the output could not be written"), std::string::npos) << scriptErrors();
    EXPECT_FALSE(capture.contains("SANITY_CHECK"));
}

TEST(OutputStreamStdErr, aPipeGetsALongTextInOnePiece)
{
    // The space in the middle would show a stream that breaks long text at a blank.
    const std::string text = std::string(600, 'e') + " " + std::string(600, 'f');
    Pipe pipe;
    {
        RedirectedFd redirected(2, pipe.writeFd);
        OutputStreamPtr stdErr = OutputStreamStdErr::factory();
        ASSERT_TRUE(stdErr);
        EXPECT_TRUE(stdErr->write(text));
        EXPECT_TRUE(stdErr->flush());
    }
    pipe.closeWrite();
    EXPECT_EQ(pipe.readAvailable(), text);
}

} // namespace
