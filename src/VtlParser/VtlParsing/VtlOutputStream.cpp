/*
 * Supplies the defaults for output streams: a flush that has nothing to do, and a resumable write
 * built on the virtual write and flush.
 */
#include "VtlParser/VtlParsing/VtlOutputStream.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"

namespace Vtl {

OutputStream::~OutputStream() = default;

bool OutputStream::flush()
{
    return true;
}

void OutputStream::write_yielding(const TaskPtr& task, bool& ok, const std::string& text)
{
    struct LocalVariableState : public virtual OMFunctionState {
    };
    // Cleared first, so the caller reads false if the step below is not reached or throws.
    ok = false;
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                ok = write(text) && flush();
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
