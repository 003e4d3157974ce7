// The parse-and-evaluate driver of OMStored: runs the statements of a task's input stream as they
// arrive (the console), echoing each result on a prompted stream.

#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

// Drives a resumable loop over the statements of the task's input stream: a character is looked
// at, a statement is parsed into this node, a clone of it is evaluated in scope, and the value
// waits in pending for the next character. A blank or the end of input echoes it on a prompted
// stream, while a ';' drops it. Each yielding call is followed by returnedFrom(step) and its
// outcome is handled under finished(step), so whatever must outlive a yield lives in the frame.
// done turns true at the end of input or on an exit request.
void OMStored::parseAndEvalStream_yielding(const TaskPtr& task, bool& done, const OMScopePtr& scope,
                                           IOMNodePtr* result)
{
    enum Step { START = 0, LOOP = 1, READ = 2, PARSE = 3, EVAL = 4, ECHO = 5, SKIP_LINE = 6, END = 7 };
    struct LocalVariableState : public virtual OMFunctionState {
        InputStreamPtr stream;
        IOStreamPromptedPtr echoTarget;
        // -1 stands for the end of input; the other negative value, -2, means no character has
        // been delivered yet, so the step that reads it tries again.
        int ch = -2;
        size_t pos = 0;
        // Holds the parsed statement between PARSE and EVAL, and from then on its value until that
        // is echoed or dropped.
        IOMNodePtr pending;
        IOMNodePtr evalResult;
        bool isParsed = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            done = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case START:
                frame->stream = task->getInputStream();
                // Null for a stream that is not prompted; every way into ECHO tests this first, so
                // such a stream is evaluated silently.
                frame->echoTarget = std::dynamic_pointer_cast<IOStreamPrompted>(frame->stream);
                SANITY_CHECK(scope);
                frame.goTo(LOOP);
                break;
            case LOOP:
                // exit() or quit() ends the statements here: the rest does not run.
                if (!frame->stream || task->getIsExitRequested()) {
                    done = true;
                    frame.done();
                    break;
                }
                if (frame->stream->atEOF()) {
                    frame.goTo(END);
                    break;
                }
                frame.goTo(READ);
                break;
            case END:
                // The last statement, when no blank follows it, is echoed at the end of the input.
                if (frame->pending && frame->echoTarget) {
                    frame.goTo(ECHO);
                    break;
                }
                done = true;
                frame.done();
                break;
            case READ:
                frame->stream->getChar_yielding(task, frame->ch);
                frame.returnedFrom(READ);
                break;
            case OMFunctionState::finished(READ): {
                const int ch = frame->ch;
                if (ch == -1) {
                    frame.goTo(END);
                    break;
                }
                if (ch < 0) {
                    frame.goTo(LOOP);
                    break;
                }
                if (ch == ';') {
                    // A statement ended by ';' runs without an echo.
                    frame->pending = nullptr;
                    frame->stream->advance();
                    frame.goTo(LOOP);
                    break;
                }
                // The blank is not consumed before ECHO, because the step after the echo advances
                // past it. Without an echo it is consumed here.
                if (ch == 9 || ch == 10 || ch == 13 || ch == 32) {
                    if (frame->pending && frame->echoTarget) {
                        frame.goTo(ECHO);
                        break;
                    }
                    if (frame->pending && result) {
                        *result = frame->pending;
                    }
                    frame->pending = nullptr;
                    frame->stream->advance();
                    frame.goTo(LOOP);
                    break;
                }
                // Remembered so that the step after the parse can tell whether the parser moved at
                // all.
                frame->pos = frame->stream->getPos();
                task->updateParsingNestLevel(1);
                frame.goTo(PARSE);
                break;
            }
            case PARSE:
                parseExpression_yielding(task, frame->isParsed, frame->stream, 0, ParseType::EXPRESSION);
                frame.returnedFrom(PARSE);
                break;
            case OMFunctionState::finished(PARSE):
                // Undoes the increment made before PARSE. It comes ahead of the failure branch so
                // that the level is balanced for failed parses too.
                task->updateParsingNestLevel(-1);
                frame->pending = nullptr;
                if (!frame->isParsed) {
                    // A statement with a parse error does not run (the parser logged it), nor
                    // does the rest of its line.
                    logScriptError("parsing failed");
                    frame.goTo(SKIP_LINE);
                    break;
                }
                // The next statement is parsed into this same node, so evaluation works on a
                // clone.
                frame->pending = cloneFactory(*this, 0);
                // A parse that succeeds without moving the stream would meet the same character
                // forever. In that case the character is skipped with an error instead; at the end
                // of input there is nothing left to repeat.
                if (frame->stream->atEOF() || frame->stream->getPos() != frame->pos) {
                    frame.goTo(EVAL);
                    break;
                }
                logScriptError("parsing failed");
                frame->pending = nullptr;
                frame->stream->advance();
                frame.goTo(LOOP);
                break;
            case EVAL:
                frame->pending->eval_yielding(task, frame->evalResult, scope, HandleReturnValue::UNWRAP);
                frame.returnedFrom(EVAL);
                break;
            case OMFunctionState::finished(EVAL):
                // The value takes the place of the expression, so a later ECHO prints the result
                // and not the statement.
                frame->pending = frame->evalResult;
                frame->evalResult = nullptr;
                if (result) {
                    *result = frame->pending;
                }
                frame.goTo(LOOP);
                break;
            case SKIP_LINE:
                // LOOP sees the same end of input and passes on to END.
                if (frame->stream->atEOF()) {
                    frame.goTo(LOOP);
                    break;
                }
                frame->stream->getChar_yielding(task, frame->ch);
                frame.returnedFrom(SKIP_LINE);
                break;
            case OMFunctionState::finished(SKIP_LINE):
                if (frame->ch == -2) {
                    frame.goTo(SKIP_LINE);
                    break;
                }
                if (frame->ch >= 0) {
                    frame->stream->advance();
                }
                // The line end itself has been consumed by now, so LOOP starts on the next line. A
                // -1 also goes to LOOP.
                frame.goTo(frame->ch >= 0 && !frame->stream->isEndOfLineChar(frame->ch) ? SKIP_LINE : LOOP);
                break;
            case ECHO:
                // isParsed is merely borrowed to receive the outcome of the write; it is not read
                // again until another parse has run.
                frame->echoTarget->write_yielding(task, frame->isParsed,
                                                  (frame->pending ? frame->pending->getAsString() : "") + "\n");
                frame.returnedFrom(ECHO);
                break;
            case OMFunctionState::finished(ECHO):
                if (result) {
                    *result = frame->pending;
                }
                frame->pending = nullptr;
                // Passes the blank that triggered the echo. When END asked for the echo there is
                // no such blank, and with pending now cleared the next visit to END finishes.
                if (!frame->stream->atEOF()) {
                    frame->stream->advance();
                }
                frame.goTo(LOOP);
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
