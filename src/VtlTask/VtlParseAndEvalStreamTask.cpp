/*
 * Runs a stream of statements as a task: the stream goes to the base Task, while the node, scope
 * and result pointer stay here and are handed to the node at each timeslice. exit() behaves
 * differently for a child task and for one on its own.
 */
#include "VtlTask/VtlParseAndEvalStreamTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

ParseAndEvalStreamTask::ParseAndEvalStreamTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                               const InputStreamPtr& stream, IOMNodePtr* lastResult)
    : Task("ParseAndEvalStreamTask", -2, stream), fWrapped_this(wrapped_this), fScope(scope), fLastResult(lastResult)
{
}

ParseAndEvalStreamTask::~ParseAndEvalStreamTask() = default;

TaskPtr ParseAndEvalStreamTask::factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                        const InputStreamPtr& stream, IOMNodePtr* lastResult)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(wrapped_this);
        retVal = TaskPtr(new ParseAndEvalStreamTask(wrapped_this, scope, stream, lastResult));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void ParseAndEvalStreamTask::exit()
{
    VTL_TRY
        if (fParentTask.lock()) {
            Task::exit();
            break;
        }
        // The statements after exit() do not run.
        setIsExitRequested(true);
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        internalCoordinator->terminate();
    VTL_CATCH
}

void ParseAndEvalStreamTask::timeslice()
{
    VTL_TRY
        fWrapped_this->parseAndEvalStream_yielding(shared_from_this(), fRetValBool, fScope, fLastResult);
    VTL_CATCH
}

} // namespace Vtl
