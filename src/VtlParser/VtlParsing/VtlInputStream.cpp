/*
 * Gives the behaviour that character sources share: the defaults of the base stream, the single
 * held character of sources that cannot go back, and the resumable read. A derived getChar
 * supplies the characters. getChar_yielding passes on at once whatever that gives and opens a
 * frame only for -2, where the task's kind of input decides between another request and a lasting
 * end of input.
 */
#include "VtlParser/VtlParsing/VtlInputStream.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

InputStream::~InputStream() = default;

bool InputStreamForward::advance()
{
    // A held -1 is not consumed: it stays held, the count stands still and the result is false, as
    // for -2.
    bool retVal = false;
    VTL_TRY
        if (fHeldChar >= 0) {
            ++fCount;
            fHeldChar = -2;
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

bool InputStreamForward::flush()
{
    // The dropped character is not counted, so getPos gives the same value before and after.
    fHeldChar = -2;
    return true;
}

size_t InputStreamForward::getPos()
{
    return fCount;
}

bool InputStreamForward::setPos(size_t pos)
{
    return pos == fCount;
}

bool InputStream::atEOF()
{
    return fIsAtEOF;
}

bool InputStream::discardOldBufferData()
{
    return true;
}

void InputStream::getChar_yielding(const TaskPtr& task, int& c)
{
    enum { NO_CHARACTER = 0, ASK_AGAIN = 1, AT_END = 2 };
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        // A character that is there already needs no frame: only the wait for one does.
        if (! ResumableFrame<LocalVariableState>::isWaiting(*task)) {
            // Set before the read because getChar itself may block; afterwards it stays set only
            // for -2.
            task->setIsWaitingForInput(true);
            c = getChar();
            task->setIsWaitingForInput(c == -2);
            if (c != -2) {
                return;
            }
        }
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case NO_CHARACTER:
                if (task->usesAsyncIO()) {
                    task->forceTimesliceCompleted();
                    frame.goTo(ASK_AGAIN);
                } else {
                    task->setTimesliceCompleted();
                    frame.goTo(AT_END);
                }
                break;
            case ASK_AGAIN:
                // Asynchronous: the caller decides whether to ask again.
                c = -2;
                frame.done();
                break;
            case AT_END:
                // Synchronous: nothing after a whole timeslice counts as the end.
                setAtEOF();
                c = -1;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

bool InputStream::isEndOfLineChar(int c)
{
    return c == 13 || c == 10;
}

bool InputStream::setAtEOF()
{
    fIsAtEOF = true;
    return true;
}

size_t InputStream::getLine()
{
    return 0;
}

} // namespace Vtl
