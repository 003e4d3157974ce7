// The coordinator's side of the sibling coordinators: the steps of its main cycle that scan for
// siblings and relay messages to them.

#include "VtlCoordinator/VtlInternalCoordinator.h"

#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlPipes.h"

namespace Vtl {

bool InternalCoordinator::isHoldingSiblingResponsesForTermination() const
{
    bool retVal = false;
    VTL_TRY
        retVal = fIsTerminating && Pipes::namedPipeExists(getNamedPipePath(), TrailingPathCharHandling::Check);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
