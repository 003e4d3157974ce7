// The coordinator's side of the sibling coordinators: the steps of its main cycle that scan for
// siblings, and the hand-over of a message to the proxy of the coordinator it leaves through.

#include "VtlCoordinator/VtlInternalCoordinator.h"

#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

bool InternalCoordinator::scanForActiveSiblings()
{
    return SiblingCoordinator::scanForActiveSiblings();
}

bool InternalCoordinator::scanForNamedPipeSiblings()
{
    return SiblingCoordinator::scanForNamedPipeSiblings();
}

bool InternalCoordinator::scanForConfigSiblings()
{
    return SiblingCoordinator::scanForConfigSiblings();
}

bool InternalCoordinator::relayToSibling(ConstIObjectPtr messageObj, const std::string& forwardToCoordinatorName)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<SiblingCoordinator> existingSiblingCoordinator =
            std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::getSiblingCoordinator(forwardToCoordinatorName));
        if (!existingSiblingCoordinator) {
            if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                LOG_NOTE("no matching sibling coordinator");
            }
            ASSIGN_TYPED(SiblingCoordinator, newSiblingCoordinator, SiblingCoordinator::factoryFromParentName( shared_from_this(), forwardToCoordinatorName));
            existingSiblingCoordinator = newSiblingCoordinator;
        }
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE("relaying to sibling coordinator");
        }
        SANITY_CHECK(existingSiblingCoordinator->relayOutgoingMessage(messageObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
