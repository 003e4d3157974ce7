/*
 * Turns a raw character stream into a console that reads whole lines, with prompts and simple
 * editing. getChar_yielding serves characters from fLine and calls readLine_yielding when they are
 * used up; the reader then calls advance to consume each one. fLine keeps the lines of the
 * statement being parsed, so setPos can go back in it, while fEarlierLinesLength, fLinesRead and
 * fDroppedInLine account for text already dropped. Whoever removes text from fLine has to update
 * these counters too, or positions, lines and columns drift.
 */
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"

#include <algorithm>
#include <cstdio>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

IOStreamPrompted::IOStreamPrompted(InputStreamPtr input, OutputStreamPtr output)
    : fNestedInputStream(std::move(input)), fNestedOutputStream(std::move(output))
{
}

IOStreamPrompted::~IOStreamPrompted() = default;

InputStreamPtr IOStreamPrompted::factory(InputStreamPtr input, OutputStreamPtr output)
{
    InputStreamPtr retVal;
    VTL_TRY
        if (!output) {
            output = IScriptHost::get().outputStreamFactory();
        }
        if (!input) {
            input = IScriptHost::get().inputStreamFactory();
        }
        // Plain new is used because the constructor is protected, which std::make_shared could not
        // reach.
        retVal = InputStreamPtr(new IOStreamPrompted(std::move(input), std::move(output)));
    VTL_CATCH
    return retVal;
}

// Lets the nested input drop its consumed data and flushes the output, but leaves fLine alone, so
// positions from getPos stay usable. A missing stream is skipped and the result is still true.
bool IOStreamPrompted::flush()
{
    bool retVal = false;
    VTL_TRY
        if (fNestedInputStream) {
            fNestedInputStream->discardOldBufferData();
        }
        if (fNestedOutputStream) {
            fNestedOutputStream->flush();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::write(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fNestedOutputStream);
        retVal = fNestedOutputStream->write(text);
    VTL_CATCH
    return retVal;
}

// Moves within the kept text while there is some. Once it is used up, the step goes to the nested
// stream and the answer is false.
bool IOStreamPrompted::advance()
{
    bool retVal = false;
    VTL_TRY
        if (fLinePos < fLine.size()) {
            ++fLinePos;
            retVal = true;
            break;
        }
        SANITY_CHECK(fNestedInputStream);
        fNestedInputStream->advance();
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::atEOF()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fNestedInputStream);
        // Both parts are needed: with "ab" kept and the nested stream ended, position 1 still has
        // the b to deliver, and only position 2 is the end.
        retVal = fNestedInputStream->atEOF() && (fLine.empty() || fLinePos >= fLine.size());
    VTL_CATCH
    return retVal;
}

int IOStreamPrompted::getChar()
{
    int retVal = -1;
    VTL_TRY
        if (fIsAtEOF) {
            break;
        }
        SANITY_CHECK(fNestedInputStream);
        retVal = fNestedInputStream->getChar();
        // The end is remembered, so later calls return -1 without asking the nested stream again.
        if (retVal == -1) {
            fIsAtEOF = true;
        }
    VTL_CATCH
    return retVal;
}

// Delivers in c a byte from 0 to 255, -1 at the end of input, or -2 when there is nothing yet. The
// read position doesn't move, so repeated calls give the same character until advance is called.
void IOStreamPrompted::getChar_yielding(const TaskPtr& task, int& c)
{
    struct LocalVariableState : public virtual OMFunctionState {
        std::string line;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            c = -2;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fNestedInputStream);
                if (fLinePos >= fLine.size() && !fNestedInputStream->atEOF()) {
                    // The flag stays set while the line is being read and is cleared once a
                    // character or the end is known; with -2 it remains set.
                    task->setIsWaitingForInput(true);
                    frame.goTo(1);
                    break;
                }
                frame.goTo(2);
                break;
            case 1:
                readLine_yielding(task, frame->line);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.goTo(2);
                break;
            case 2:
                if (fLinePos < fLine.size()) {
                    task->setIsWaitingForInput(false);
                    // The cast keeps bytes above 127 apart from the negative codes: where char is
                    // signed, byte 255 would otherwise read as -1, the end of input.
                    c = (unsigned char)fLine[fLinePos];
                } else if (fNestedInputStream->atEOF()) {
                    task->setIsWaitingForInput(false);
                    setAtEOF();
                    c = -1;
                } else {
                    c = -2;
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Counts from the start of all input: with 20 characters dropped and fLinePos 3 it gives 23, which
// setPos turns back into 3.
size_t IOStreamPrompted::getPos()
{
    size_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(fNestedInputStream);
        retVal = fEarlierLinesLength + fLinePos;
    VTL_CATCH
    return retVal;
}

IOMNodePtr IOStreamPrompted::getPromptOverride(size_t level) const
{
    return level == 0 ? fPromptOverride : fPromptContinuationOverride;
}

// Appends one line to fLine and returns just that line. Standard input is prompted before the
// read; a raw stream is read first and prompted only if nothing is waiting. The parsing level
// decides whether earlier lines are kept.
void IOStreamPrompted::readLine_yielding(const TaskPtr& task, std::string& line)
{
    enum Step { START = 0, PROMPT = 1, READ = 2, FINISH = 3 };
    struct LocalVariableState : public virtual OMFunctionState {
        bool isStdInMode = false;
        int c = -2;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            line.clear();
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case START:
                SANITY_CHECK(fNestedInputStream);
                // Standard input is line-buffered and blocking: prompt before the read.
                frame->isStdInMode = (bool)std::dynamic_pointer_cast<InputStreamStdIn>(fNestedInputStream);
                if (task->getParsingNestLevel() == 0) {
                    // Between statements nothing before the new line is needed any more.
                    fEarlierLinesLength += fLine.size();
                    // The length was added to fEarlierLinesLength first, so getPos runs on without
                    // a jump when the text goes.
                    fLine.clear();
                    fDroppedInLine = 0;
                }
                // Inside an open statement the new line goes behind the kept ones: with 12
                // characters kept it starts at index 12, and the parser can still return to the
                // earlier ones.
                fLineStart = fLine.size();
                fLinePos = fLine.size();
                fIsLineStart = true;
                frame.goTo(frame->isStdInMode && !fIsPrompted ? PROMPT : READ);
                break;
            case PROMPT:
                if (!IScriptHost::get().canPrompt()) {
                    // Another task holds the prompt: let it run, and try again next time.
                    task->setTimesliceCompleted();
                    frame.stay();
                    break;
                }
                sendPromptToOutput(task, frame->isStdInMode);
                fIsPrompted = true;
                frame.goTo(READ);
                break;
            case READ:
                fNestedInputStream->getChar_yielding(task, frame->c);
                frame.returnedFrom(READ);
                break;
            case OMFunctionState::finished(READ): {
                int c = frame->c;
                // On blocking standard input any negative code ends the line. On a raw stream -2
                // only means that nothing has arrived yet. Text read before the end is still
                // returned, without a line end.
                if (c == -1 || (frame->isStdInMode && c < 0)) {
                    setAtEOF();
                    frame.goTo(FINISH);
                    break;
                }
                if (c == -2) {
                    // The console has nothing yet: prompt only when the user has not typed ahead.
                    frame.goTo(!fIsPrompted && fIsLineStart ? PROMPT : READ);
                    break;
                }
                fIsLineStart = false;
                // The nested read only looks at the character; without this step the loop would
                // get the same one again.
                fNestedInputStream->advance();
                // Backspace (8) and delete (127) are handled for raw streams only. The size check
                // stops erasing at fLineStart: with "if\nab" and a start of 3, two presses remove
                // b and a, and a third changes nothing in the earlier line.
                if (!frame->isStdInMode && (c == 8 || c == 127)) {
                    if (fLine.size() > fLineStart) {
                        fLine.pop_back();
                    }
                    frame.goTo(READ);
                    break;
                }
                fLine += (char)c;
                if (isEndOfLineChar(c)) {
                    // Only a line feed counts a line, so that CR LF is one line end.
                    fLinesRead += c == '\n' ? 1 : 0;
                    // Reset at the line end only, so that the next line gets its own prompt and
                    // this one is not prompted twice.
                    fIsPrompted = false;
                    frame.goTo(FINISH);
                    break;
                }
                frame.goTo(!frame->isStdInMode || fIsPrompted ? READ : PROMPT);
                break;
            }
            case FINISH:
                line = fLine.substr(fLineStart);
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

bool IOStreamPrompted::sendPromptToOutput(const TaskPtr& task, bool toStdOut)
{
    bool retVal = false;
    // Having no output to prompt on counts as success.
    VTL_TRY
        if (!fNestedOutputStream && !toStdOut) {
            retVal = true;
            break;
        }
        SANITY_CHECK(task);
        uint64_t level = task->getParsingNestLevel();
        IOMNodePtr promptOverride = getPromptOverride(level);
        std::string text;
        // An override of another type is ignored in favour of the host's prompt. An empty String
        // override does count, and shows no prompt at all.
        if (promptOverride && promptOverride->getType() == OMType::String) {
            text = promptOverride->getAsString();
        } else {
            text = IScriptHost::get().getPrompt(level);
        }
        if (!text.empty()) {
            if (toStdOut) {
                // Handed over before standard input is read.
                OutputStreamStdOut::factory()->write(text);
            } else {
                fNestedOutputStream->write(text);
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::setPos(size_t pos)
{
    bool retVal = false;
    // The first test also keeps the unsigned subtraction from wrapping. With 20 characters dropped
    // and 5 kept, positions 20 to 24 are accepted and 25 is refused.
    VTL_TRY
        if (pos < fEarlierLinesLength || pos - fEarlierLinesLength >= fLine.size()) {
            break;
        }
        fLinePos = pos - fEarlierLinesLength;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Counts back from the lines read in total. For "a\nbc\n" with fLinesRead 2 and position 3 (the
// c), no line end lies between, so the line is 2; the last line end before it is at 1, so the
// column is 3 - 1 = 2.
void IOStreamPrompted::getLineAndColumn(size_t& line, size_t& column) const
{
    line = 0;
    column = 0;
    VTL_TRY
        const size_t pos = std::min(fLinePos, fLine.size());
        // fLine holds the last lines read; the read position lies in one of them.
        size_t linesAfter = 0;
        // The last character is left out because its line feed ends the last line itself and has
        // no line after it.
        for (size_t i = pos; i + 1 < fLine.size(); ++i) {
            linesAfter += fLine[i] == '\n' ? 1 : 0;
        }
        // A last line without its line feed is not in fLinesRead yet and has to be added: "a\nb"
        // has 1 counted but 2 present.
        const bool isLastLineOpen = !fLine.empty() && fLine.back() != '\n';
        line = fLinesRead + (isLastLineOpen ? 1 : 0) - linesAfter;
        if (line == 0) {
            line = 1;
        }
        // At position 0, pos - 1 would wrap to npos and search the whole text. If no line end is
        // found, the position is in fLine's first line, whose dropped characters count towards the
        // column.
        const size_t lineEnd = pos == 0 ? std::string::npos : fLine.find_last_of('\n', pos - 1);
        column = lineEnd == std::string::npos ? fDroppedInLine + pos + 1 : pos - lineEnd;
    VTL_CATCH
}

std::string IOStreamPrompted::getRestOfLine() const
{
    std::string retVal;
    // The clamp matters because substr throws for a start beyond the size; a start equal to the
    // size gives an empty text.
    VTL_TRY
        const size_t pos = std::min(fLinePos, fLine.size());
        const size_t lineEnd = fLine.find('\n', pos);
        retVal = fLine.substr(pos, lineEnd == std::string::npos ? std::string::npos : lineEnd - pos);
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::discardOldBufferData()
{
    bool retVal = false;
    VTL_TRY
        const size_t dropped = fLinePos;
        const size_t lastLineEnd = dropped == 0 ? std::string::npos : fLine.find_last_of('\n', dropped - 1);
        // Worked out before the erase, while the dropped text is still there. For "a\nbcd" at
        // position 4, the line end at 1 gives 4 - 1 - 1 = 2 characters dropped from the current
        // line, so the remaining d still reports column 3.
        fDroppedInLine = lastLineEnd == std::string::npos ? fDroppedInLine + dropped : dropped - lastLineEnd - 1;
        fLine.erase(0, dropped);
        fEarlierLinesLength += dropped;
        // When the drop reaches past the start of the current line, 0 is used, since the unsigned
        // difference would wrap.
        fLineStart = fLineStart > dropped ? fLineStart - dropped : 0;
        fLinePos = 0;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::setPromptOverride(const IOMNodePtr& promptOverride)
{
    fPromptOverride = promptOverride;
    return true;
}

bool IOStreamPrompted::setPromptContinuationOverride(const IOMNodePtr& promptContinuationOverride)
{
    fPromptContinuationOverride = promptContinuationOverride;
    return true;
}

} // namespace Vtl
