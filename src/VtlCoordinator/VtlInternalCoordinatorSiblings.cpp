// The coordinator's side of the sibling coordinators: the steps of its main cycle that scan for
// siblings, and the hand-over of a message to the proxy of the coordinator it leaves through.

#include "VtlCoordinator/VtlInternalCoordinator.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

const std::string MAIN_COORDINATOR_NAME = "net.vantrel.coordinator.main";

} // namespace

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
        if (failRequestNoMainCarries(messageObj, forwardToCoordinatorName)) {
            retVal = true;
            break;
        }
        if (existingSiblingCoordinator->isMessageQueueFull()) {
            dropUndeliverableMessage(messageObj, Utils::stringWithFormat(
                "too many messages waiting for sibling %s (%zu): message dropped", forwardToCoordinatorName.c_str(),
                existingSiblingCoordinator->getMessageQueueSize()));
            retVal = true;
            break;
        }
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE("relaying to sibling coordinator");
        }
        SANITY_CHECK(existingSiblingCoordinator->relayOutgoingMessage(messageObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::dropUndeliverableMessage(const ConstIObjectPtr& messageObj, const std::string& line)
{
    VTL_TRY
        // A request of this process that waits for the message ends now, refused with the reason,
        // rather than waiting its whole time for a reply that cannot come.
        std::shared_ptr<const IMessage> message = std::dynamic_pointer_cast<const IMessage>(messageObj);
        if (!message || !failOwnRequest(message, line)) {
            LOG_ERROR(line);
        }
    VTL_CATCH
}

bool InternalCoordinator::failRequestNoMainCarries(const ConstIObjectPtr& messageObj,
                                                   const std::string& forwardToCoordinatorName)
{
    bool retVal = false;
    VTL_TRY
        if (isMainCoordinator() || forwardToCoordinatorName != MAIN_COORDINATOR_NAME) {
            break;
        }
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        // A ping has no requester to tell; a reply or a notice waits for a main as before.
        const OpCode opCode = message->getOpCode();
        if (opCode == OpCode::PING || !Message::needsToLaunchForOpCode(opCode)) {
            break;
        }
        std::shared_ptr<SiblingCoordinator> mainProxy =
            std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::getSiblingCoordinator(forwardToCoordinatorName));
        SANITY_CHECK(mainProxy);
        if (!mainProxy->getLaunchArgs().empty() || mainProxy->isLaunching() || mainProxy->isRunning()) {
            break;
        }
        std::shared_ptr<const IAddress> receiver = std::dynamic_pointer_cast<const IAddress>(message->getReceiverAddressObj());
        const std::string line = Utils::stringWithFormat(
            "%s cannot be reached: no main coordinator (%s) runs, and this process has no command to start one; "
            "start Vantrel, or name the program in %s: [config.%s] appPath=\"<path of Vantrel>\",\"--on-demand\"",
            receiver ? receiver->getAsURL().c_str() : "the target", MAIN_COORDINATOR_NAME.c_str(),
            getSysConfigIniPath().c_str(), MAIN_COORDINATOR_NAME.c_str());
        // Nobody waits (data sent without a callback): the line goes where this process's own
        // script errors go.
        if (!failOwnRequest(message, line)) {
            OMNode::logScriptError(line.c_str());
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
