/*
 * Gives input streams a shared end-of-input flag, a test for line ends and a form of getChar()
 * that can wait inside a task. In that form a character or -1 is returned at once, while -2 gives
 * up the timeslice, and the step resumed afterwards depends on whether the task uses asynchronous
 * I/O.
 */
#include "VtlParser/VtlInputStream.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlOMExpression.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

InputStream::~InputStream() = default;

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
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            c = -2;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                task->setIsWaitingForInput(true);
                c = getChar();
                // Stays set only while nothing has arrived; a character and -1 both clear it.
                task->setIsWaitingForInput(c == -2);
                if (c != -2) {
                    frame.done();
                    break;
                }
                if (task->usesAsyncIO()) {
                    // Once the task is yielding, nextStep() stops the loop, so the resume point
                    // set next is where the following timeslice enters.
                    task->forceTimesliceCompleted();
                    frame.goTo(1);
                } else {
                    task->setTimesliceCompleted();
                    frame.goTo(2);
                }
                break;
            case 1:
                // Asynchronous: the caller decides whether to ask again.
                c = -2;
                frame.done();
                break;
            case 2:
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

} // namespace Vtl
