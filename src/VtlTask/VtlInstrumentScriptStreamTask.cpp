/*
 * Scans script text one character at a time with a state machine and writes the statements it
 * gathers to the output. timeslice() enters instrumentScript_yielding(), whose frame keeps an
 * InstrumentState between timeslices. Its steps fetch a character, give it to scan() and its
 * helpers, and go where the returned Action points. The helpers write nothing themselves: they
 * queue statements in toRun and note in `after` how to go on, and the RUN step passes the queue in
 * order to runStatement_yielding(). A character stays in the input until advance() is called, so
 * it can be looked at twice.
 */
#include "VtlTask/VtlInstrumentScriptStreamTask.h"

#include <deque>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

InstrumentScriptStreamTask::InstrumentScriptStreamTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                                       const std::string& instrumentationStatement,
                                                       InputStreamPtr inputStream)
    : Task("InstrumentScriptStreamTask", -2, std::move(inputStream)),
      fWrapped_this(wrapped_this),
      fScope(scope),
      fInstrumentationStatement(instrumentationStatement)
{
}

InstrumentScriptStreamTask::~InstrumentScriptStreamTask() = default;

TaskPtr InstrumentScriptStreamTask::factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                            const std::string& instrumentationStatement, InputStreamPtr inputStream)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(wrapped_this);
        TaskPtr task(
            new InstrumentScriptStreamTask(wrapped_this, scope, instrumentationStatement, std::move(inputStream)));
        Task::registerTask(task);
        // Set last, so a task is handed out only once its registration has gone through.
        retVal = task;
    VTL_CATCH
    return retVal;
}

void InstrumentScriptStreamTask::timeslice()
{
    VTL_TRY
        instrumentScript_yielding(shared_from_this(), fRetValBool);
    VTL_CATCH
}

bool InstrumentScriptStreamTask::isInputPending()
{
    bool retVal = false;
    VTL_TRY
        IOStreamPromptedPtr ioStream = std::dynamic_pointer_cast<IOStreamPrompted>(fInputStream);
        SANITY_CHECK(ioStream);
        InputStreamPtr inputStream = ioStream->getNestedInputStream();
        SANITY_CHECK(inputStream);
        // Leaving the guarded block here keeps retVal false, so scan() sends each line break from
        // standard input straight to scanOrdinary().
        if (std::dynamic_pointer_cast<InputStreamStdIn>(inputStream)) {
            break;
        }
        // This only peeks: no advance() follows, so the character is still there for the prompted
        // stream. A negative result counts as nothing pending; the scanner takes -1 as the end and
        // -2 as no character yet.
        retVal = inputStream->getChar() >= 0;
    VTL_CATCH
    return retVal;
}

void InstrumentScriptStreamTask::runStatement_yielding(const TaskPtr& task, bool& success, const std::string& statement)
{
    enum { WRITE = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        IOStreamPromptedPtr ioStream;
        OutputStreamPtr outputStream;
        bool isWritten = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                IOStreamPromptedPtr ioStream = std::dynamic_pointer_cast<IOStreamPrompted>(fInputStream);
                SANITY_CHECK(ioStream);
                OutputStreamPtr outputStream = ioStream->getNestedOutputStream();
                SANITY_CHECK(outputStream);
                // The streams go into the frame because the WRITE step runs in a later pass of the
                // switch, where the locals of this case are gone.
                frame->ioStream = ioStream;
                frame->outputStream = outputStream;
                frame.goTo(WRITE);
                break;
            }
            case WRITE:
                frame->outputStream->write_yielding(task, frame->isWritten, statement + "\n");
                frame.returnedFrom(WRITE);
                break;
            case OMFunctionState::finished(WRITE):
                // Handed to the stream: a write that the stream itself refuses does not stop the
                // scanning (a string stream refuses only when it cannot store the text).
                success = true;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

namespace {

// Scanner states.
enum ScanState : int {
    CODE = 0,
    AFTER_SLASH = 1,
    BLOCK_COMMENT = 2,
    // Each escape state must stay exactly one above its string state: scan() adds 1 at a backslash
    // and subtracts 1 after the escaped character, so 3 goes to 4 and back, and 5 to 6 and back.
    DOUBLE_QUOTED = 3,
    DOUBLE_QUOTED_ESCAPE = 4,
    SINGLE_QUOTED = 5,
    SINGLE_QUOTED_ESCAPE = 6,
    AFTER_TWO_SLASHES = 7,
    BLOCK_COMMENT_STAR = 8,
    LINE_COMMENT = 9,
    DIRECTIVE = 10,
    HASH_LINE = 11,
};

// What the scan of one character leads to.
enum class Action {
    ADVANCE,       // consume the character, read the next
    REREAD,        // read the same character again
    WAIT,          // end the timeslice, then read again without consuming
    RUN,           // write the queued statements, then go on as `after` says
    END_OF_INPUT,  // the input has ended
};

// How the scan goes on once the queued statements are written.
enum class After {
    ADVANCE,
    ORDINARY_REST,  // the rest of an ordinary character's handling, same character
    FINISH,         // the end of the input
};

struct InstrumentState : public virtual OMFunctionState {
    bool isAtEnd = false;
    // The current character, or -1 at the end of the input, or -2 when there is none to act on
    // yet.
    int ch = -1;
    bool isYielding = false;
    IOStreamPromptedPtr ioStream;
    OutputStreamStringPtr outputStreamString;
    // Open "(" and "{" together, over the whole text. While it is not 0, a line break does not end
    // the statement.
    int parensCountGlobal = 0;
    // Open "(" since the innermost "{"; it decides whether a ";" is a yield point. In
    // "f(function(){a;})" it is 1 before the "{", drops to 0 inside, so that the ";" splits, and
    // returns to 1 at the "}". In "for(;;)" it is 1, so neither ";" splits.
    int parensCount = 0;
    std::vector<int> parensCountStack;
    int pendingBlankCount = 0;
    // Line breaks already consumed but not acted on; scanOrdinary() settles them when it sees the
    // next character, or learns that there is none yet.
    int pendingLineBreakCount = 0;
    std::string directive;
    std::string loweredDirective;
    std::string statement;
    int scanState = CODE;
    bool statementSuccess = false;
    // The statements to write before the scan goes on; the front one is being written.
    std::deque<std::string> toRun;
    After after = After::ADVANCE;
};

bool isLineBreak(int ch)
{
    return ch == '\r' || ch == '\n';
}

// Queues the collected statement and empties it.
Action runStatement(InstrumentState& state, After after)
{
    state.toRun.push_back(state.statement);
    state.statement.clear();
    state.after = after;
    return Action::RUN;
}

// Steps 4.3 to 4.7 of an ordinary character in code: the pending line breaks are dealt with.
Action scanOrdinaryRest(InstrumentScriptStreamTask& task, InstrumentState& state,
                        const std::string& instrumentationStatement)
{
    const int ch = state.ch;
    // Reached with -2 when no character is available or scanOrdinary() has just consumed a line
    // break; there is nothing to append.
    if (ch == -2) {
        return Action::WAIT;
    }
    // A run of blanks shrinks to one space, added when the next ordinary character arrives: "a",
    // two blanks and "b" become "a b".
    if (state.pendingBlankCount != 0) {
        state.pendingBlankCount = 0;
        state.statement += ' ';
    }
    switch (ch) {
    case '(':
        ++state.parensCountGlobal;
        // Moves in step with parensCountGlobal, so the task's nest level follows the same
        // brackets.
        task.updateParsingNestLevel(1);
        ++state.parensCount;
        break;
    case ')':
        --state.parensCountGlobal;
        task.updateParsingNestLevel(-1);
        --state.parensCount;
        break;
    case '{':
        ++state.parensCountGlobal;
        task.updateParsingNestLevel(1);
        // The count outside the brace is saved and a new one starts at 0, which lets a ";" in a
        // function body split even when the body is an argument inside parentheses.
        state.parensCountStack.push_back(state.parensCount);
        state.parensCount = 0;
        break;
    case '}':
        --state.parensCountGlobal;
        task.updateParsingNestLevel(-1);
        // A "}" without its "{" finds the stack empty and leaves parensCount alone;
        // parensCountGlobal goes out of balance and the FINISH step reports it.
        if (!state.parensCountStack.empty()) {
            state.parensCount = state.parensCountStack.back();
            state.parensCountStack.pop_back();
        }
        break;
    default:
        break;
    }
    if (state.isYielding && ch == ';' && state.parensCount == 0) {
        // A yield point: the statement without its ";" (an empty one too), then the
        // instrumentation statement.
        runStatement(state, After::ADVANCE);
        // Queued behind the statement, so it is written second. With yielding on, "{a;b;}" comes
        // out as "{a", the instrumentation, "b", the instrumentation and then "}". Without this
        // test, an empty text would add a blank line after each statement.
        if (!instrumentationStatement.empty()) {
            state.toRun.push_back(instrumentationStatement);
        }
        return Action::RUN;
    }
    // With yielding off, a ";" lands here like other text, so "a; b;" stays one statement until
    // its line break.
    state.statement += static_cast<char>(ch);
    return Action::ADVANCE;
}

// Steps 4.1 and 4.2: a line break that ends here, then the pending line breaks.
Action scanOrdinary(InstrumentScriptStreamTask& task, InstrumentState& state,
                    const std::string& instrumentationStatement)
{
    if (isLineBreak(state.ch)) {
        state.pendingBlankCount = 0;
        ++state.pendingLineBreakCount;
        // The line break is consumed here and ch becomes -2, because after the statement is
        // written scanOrdinaryRest() looks at ch again; it would otherwise append the line break
        // to the next statement.
        state.ioStream->advance();
        state.ch = -2;
    }
    if (state.pendingLineBreakCount != 0) {
        state.pendingLineBreakCount = 0;
        state.pendingBlankCount = 0;
        // With nothing collected, the line breaks are simply dropped, so blank lines produce no
        // empty statements.
        if (!state.statement.empty()) {
            if (state.parensCountGlobal != 0) {
                // Inside brackets the statement goes on over the line break.
                state.statement += '\n';
            } else {
                // The current character already belongs to the next statement. In "a\nb" the "b"
                // triggers the writing of "a", and ORDINARY_REST then handles that same "b".
                return runStatement(state, After::ORDINARY_REST);
            }
        }
    }
    return scanOrdinaryRest(task, state, instrumentationStatement);
}

// A line break ends a directive or "#" line.
Action scanDirectiveEnd(InstrumentState& state)
{
    // Only this copy is normalised for the comparison; the directive itself keeps its spelling for
    // the output below.
    state.loweredDirective = Utils::toLowerCase(Utils::despace(state.directive));
    if (state.loweredDirective == "yieldon" || state.loweredDirective == "yieldoff") {
        state.isYielding = state.loweredDirective == "yieldon";
        state.scanState = CODE;
        state.directive.clear();
        // The switching line is not copied to the output. A "#" line takes this path too, so it
        // can switch yielding in the same way.
        return Action::ADVANCE;
    }
    // The scanner left the opening marks out of the directive text, so they are put back according
    // to the state that collected it.
    state.statement += state.scanState == DIRECTIVE ? "//@" : "#";
    state.statement += state.directive;
    state.pendingLineBreakCount = 0;
    state.scanState = CODE;
    state.directive.clear();
    if (state.parensCountGlobal != 0) {
        state.statement += '\n';
        return Action::ADVANCE;
    }
    // Outside brackets the line is written now, without waiting for the next character as
    // scanOrdinary() does.
    return runStatement(state, After::ADVANCE);
}

// Step 3: the character in state.ch, by the scanner's state.
Action scan(InstrumentScriptStreamTask& task, InstrumentState& state, const std::string& instrumentationStatement)
{
    const int ch = state.ch;
    if (ch == -1) {
        state.isAtEnd = true;
        return Action::END_OF_INPUT;
    }
    // In CODE the scan goes on even without a character, since a pending line break may have
    // completed a statement that can be written now. The other states need a real character.
    if (ch == -2 && state.scanState != CODE) {
        return Action::WAIT;
    }
    switch (state.scanState) {
    case CODE:
        switch (ch) {
        case '\t':
        case ' ':
            ++state.pendingBlankCount;
            return Action::ADVANCE;
        case '\r':
        case '\n':
            // With more text at hand, the break is only counted and the next character decides.
            // With none, it is acted on at once, so that a line typed on its own is not held back
            // until another arrives.
            if (task.isInputPending()) {
                state.pendingBlankCount = 0;
                ++state.pendingLineBreakCount;
                return Action::ADVANCE;
            }
            return scanOrdinary(task, state, instrumentationStatement);
        case '"':
            state.statement += '"';
            state.scanState = DOUBLE_QUOTED;
            return Action::ADVANCE;
        case '\'':
            state.statement += '\'';
            state.scanState = SINGLE_QUOTED;
            return Action::ADVANCE;
        case '#':
            state.scanState = HASH_LINE;
            return Action::ADVANCE;
        case '/':
            state.scanState = AFTER_SLASH;
            return Action::ADVANCE;
        default:
            return scanOrdinary(task, state, instrumentationStatement);
        }
    case AFTER_SLASH:
        if (ch == '*') {
            state.scanState = BLOCK_COMMENT;
            return Action::ADVANCE;
        }
        if (ch == '/') {
            state.scanState = AFTER_TWO_SLASHES;
            return Action::ADVANCE;
        }
        // A slash that starts no comment; the character is scanned again as code.
        state.statement += '/';
        state.scanState = CODE;
        // The character is not consumed because it may have a meaning of its own: in "a/(b)" the
        // "(" still has to be counted as a bracket.
        return Action::REREAD;
    case BLOCK_COMMENT:
        state.scanState = ch == '*' ? BLOCK_COMMENT_STAR : BLOCK_COMMENT;
        return Action::ADVANCE;
    case BLOCK_COMMENT_STAR:
        if (ch == '/') {
            // The whole comment counts as one blank.
            state.scanState = CODE;
            // Line breaks inside the comment were not counted, so a comment over several lines
            // does not end the statement around it.
            ++state.pendingBlankCount;
        } else {
            state.scanState = ch == '*' ? BLOCK_COMMENT_STAR : BLOCK_COMMENT;
        }
        return Action::ADVANCE;
    case DOUBLE_QUOTED:
    case SINGLE_QUOTED: {
        const int stringState = state.scanState;
        const char quote = stringState == DOUBLE_QUOTED ? '"' : '\'';
        if (ch == quote) {
            state.statement += quote;
            state.scanState = CODE;
            return Action::ADVANCE;
        }
        if (ch == '\\') {
            state.statement += '\\';
            state.scanState = stringState + 1;
            return Action::ADVANCE;
        }
        if (isLineBreak(ch)) {
            // The string ends at the line break.
            state.scanState = CODE;
            if (state.parensCountGlobal == 0 && !state.statement.empty()) {
                return runStatement(state, After::ADVANCE);
            }
            state.statement += '\n';
            return Action::ADVANCE;
        }
        // String content is copied as it is: brackets, ";" and comment marks in it affect neither
        // the counts nor the splitting.
        state.statement += static_cast<char>(ch);
        return Action::ADVANCE;
    }
    case DOUBLE_QUOTED_ESCAPE:
    case SINGLE_QUOTED_ESCAPE:
        // Taken without a look at its meaning, so an escaped quote does not close the string.
        state.statement += static_cast<char>(ch);
        state.scanState = state.scanState - 1;
        return Action::ADVANCE;
    case AFTER_TWO_SLASHES:
        if (ch == '\t' || ch == ' ') {
            // Blanks before the "@" are skipped, so "// @yieldon" is a directive as well.
            state.scanState = AFTER_TWO_SLASHES;
        } else if (isLineBreak(ch)) {
            state.scanState = CODE;
            ++state.pendingLineBreakCount;
        } else if (ch == '@') {
            state.scanState = DIRECTIVE;
        } else {
            state.scanState = LINE_COMMENT;
        }
        return Action::ADVANCE;
    case LINE_COMMENT:
        if (isLineBreak(ch)) {
            state.scanState = CODE;
            // The comment's text goes but its line break still counts: in "a // x", followed by
            // "b" on the next line, "a" is written as a statement of its own.
            ++state.pendingLineBreakCount;
        }
        return Action::ADVANCE;
    case DIRECTIVE:
    case HASH_LINE:
        if (isLineBreak(ch)) {
            return scanDirectiveEnd(state);
        }
        state.directive += static_cast<char>(ch);
        return Action::ADVANCE;
    default:
        LOG_ERROR("unexpected scanState");
        return Action::END_OF_INPUT;
    }
}

} // namespace

void InstrumentScriptStreamTask::instrumentScript_yielding(const TaskPtr& task, bool& success)
{
    enum Step { READ = 1, GET_CHAR = 2, SCAN = 3, RUN = 4, AFTER_RUN = 5, FINISH = 6 };
    VTL_TRY
        ResumableFrame<InstrumentState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        // Where the scan of a character leads.
        auto follow = [&frame](Action action) {
            switch (action) {
            case Action::ADVANCE:
                frame->ioStream->advance();
                frame.goTo(READ);
                break;
            case Action::REREAD:
                frame.goTo(READ);
                break;
            case Action::WAIT:
                frame.goTo(READ);
                break;
            case Action::RUN:
                frame.goTo(RUN);
                break;
            case Action::END_OF_INPUT:
                frame.goTo(FINISH);
                break;
            }
        };
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                IOStreamPromptedPtr ioStream = std::dynamic_pointer_cast<IOStreamPrompted>(fInputStream);
                SANITY_CHECK(ioStream);
                SANITY_CHECK(fScope);
                frame->ioStream = ioStream;
                // Null when the output is not a string stream; the drain test in READ and the end
                // mark in AFTER_RUN are then skipped.
                frame->outputStreamString =
                    std::dynamic_pointer_cast<OutputStreamString>(ioStream->getNestedOutputStream());
                frame.goTo(READ);
                break;
            }
            case READ:
                if (frame->outputStreamString && !frame->outputStreamString->isDrained()) {
                    // The reader has not taken every line written so far: read nothing further.
                    frame->ch = -2;
                    // It goes through SCAN rather than waiting right here, so that a pending line
                    // break is still settled before the timeslice ends.
                    frame.goTo(SCAN);
                    break;
                }
                frame.goTo(GET_CHAR);
                break;
            case GET_CHAR:
                frame->ioStream->getChar_yielding(task, frame->ch);
                frame.returnedFrom(GET_CHAR);
                break;
            case OMFunctionState::finished(GET_CHAR):
                frame.goTo(SCAN);
                break;
            case SCAN: {
                Action action = scan(*this, *frame, fInstrumentationStatement);
                if (action == Action::WAIT) {
                    // WAIT leads back to READ; ending the timeslice keeps the loop from polling
                    // the same input over and over, and gives the reader a chance to run.
                    task->setTimesliceCompleted();
                }
                follow(action);
                break;
            }
            case RUN:
                runStatement_yielding(task, frame->statementSuccess, frame->toRun.front());
                frame.returnedFrom(RUN);
                break;
            case OMFunctionState::finished(RUN): {
                bool success = frame->statementSuccess;
                SANITY_CHECK(success);
                // Removed only now, because runStatement_yielding() takes the front entry by
                // reference and needs it until the write has finished.
                frame->toRun.pop_front();
                frame.goTo(frame->toRun.empty() ? AFTER_RUN : RUN);
                break;
            }
            case AFTER_RUN:
                switch (frame->after) {
                case After::ADVANCE:
                    // The character that ended the statement, such as the ";" of a yield point, is
                    // still unread and is consumed here, after the writing.
                    follow(Action::ADVANCE);
                    break;
                case After::ORDINARY_REST: {
                    // This can queue again: with yielding on, a ";" that starts a line after "a"
                    // first has "a" written, then an empty statement, with `after` now set to
                    // ADVANCE.
                    Action action = scanOrdinaryRest(*this, *frame, fInstrumentationStatement);
                    if (action == Action::WAIT) {
                        task->setTimesliceCompleted();
                    }
                    follow(action);
                    break;
                }
                case After::FINISH:
                    if (frame->outputStreamString) {
                        // The reader sees the end of the instrumented text.
                        frame->outputStreamString->setInputAtEOF();
                    }
                    success = true;
                    frame.done();
                    break;
                }
                break;
            case FINISH:
                // This catches surplus closing brackets too: a lone "}" leaves -1. Finishing here
                // keeps success at the false it got when the frame was fresh.
                if (frame->parensCountGlobal != 0) {
                    // Nothing collected so far is written.
                    LOG_ERROR("unbalanced parensCountGlobal");
                    frame.done();
                    break;
                }
                // Set before the test, because with no statement left the RUN step is bypassed and
                // AFTER_RUN still reads it. RUN must not be entered with an empty queue, since it
                // takes the front entry.
                frame->after = After::FINISH;
                // A last line without a line break is still collected at this point and gets
                // written here.
                if (!frame->statement.empty()) {
                    runStatement(*frame, After::FINISH);
                    frame.goTo(RUN);
                    break;
                }
                frame.goTo(AFTER_RUN);
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
