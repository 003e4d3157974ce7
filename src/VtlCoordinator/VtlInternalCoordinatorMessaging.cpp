// The coordinator's messaging: the main cycle and termination, the own pipe's reader, the message
// queue and its routing, and the roads by which messages arrive.

#include "VtlCoordinator/VtlInternalCoordinator.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlData/VtlData_abstract.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlStandardOutput.h"
#include "VtlMessage/VtlExternalOrigin.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

bool InternalCoordinator::fIsTerminating = false;
bool InternalCoordinator::fCanTerminate = true;
int32_t InternalCoordinator::fIsProcessingMessageQueue = 0;

namespace {

const std::string MAIN_COORDINATOR_NAME = "net.vantrel.coordinator.main";
const std::string GATEWAY_COORDINATOR_NAME = "net.vantrel.coordinator.gateway";

bool isNoting()
{
    return getLogLevel() >= Logger::LOG_LEVEL_NOTE;
}

bool isTracing()
{
    return getLogLevel() >= Logger::LOG_LEVEL_TRACE;
}

std::string urlOf(const ConstIObjectPtr& addressObj)
{
    std::shared_ptr<const IAddress> address = std::dynamic_pointer_cast<const IAddress>(addressObj);
    return address ? address->getAsURL() : std::string();
}

// What the log shows of a message at note level: never its payload (scripts, data and results
// travel there), only what it is, where it goes and how long it is.
std::string summaryOf(const IMessage& message)
{
    return Utils::stringWithFormat("opCode %d from %s to %s, %zu bytes", static_cast<int>(message.getOpCode()),
                                   urlOf(message.getSenderAddressObj()).c_str(),
                                   urlOf(message.getReceiverAddressObj()).c_str(), message.getPayloadStr().size());
}

// Logs "label: ..." with the whole serialized message at trace level, its summary at note level.
void noteMessage(const char* label, const IMessage& message, const std::string& messageStr)
{
    if (isTracing()) {
        LOG_TRACE(Utils::stringWithFormat("%s: %s", label, messageStr.c_str()));
    } else if (isNoting()) {
        LOG_NOTE(Utils::stringWithFormat("%s: %s", label, summaryOf(message).c_str()));
    }
}

// Keeps the count of batches under way right, also when routing throws.
class ProcessingMessageQueue {
public:
    explicit ProcessingMessageQueue(int32_t& counter) : fCounter(counter) { ++fCounter; }
    ~ProcessingMessageQueue() { --fCounter; }
    ProcessingMessageQueue(const ProcessingMessageQueue&) = delete;
    ProcessingMessageQueue& operator=(const ProcessingMessageQueue&) = delete;

private:
    int32_t& fCounter;
};

// Standard output and error go the runtime's way (after what it holds, and no wait outlasts a
// termination signal); another stream through stdio.
bool writeAll(FILE* stream, const std::string& text)
{
    std::string problem;
    if (text.empty()) {
        return true;
    }
    if (stream == stdout) {
        return writeStandardOutput(text);
    }
    if (stream == stderr) {
        return writeStandardError(text, problem);
    }
    return ::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// A GUID of this process: the coordinator's own, or one of an object registered here (every such
// GUID is made at random in this process). A message from outside that names one in its sender
// would pass for this process's own.
bool isGUIDOfThisProcess(GUID guid, GUID ownGUID)
{
    return guid && (guid == ownGUID || Object::getRegisteredObject(guid));
}

bool carriesGUIDOfThisProcess(const IGUIDAddress& sender, GUID ownGUID)
{
    return isGUIDOfThisProcess(sender.getUpstreamCoordinatorGUID(), ownGUID) ||
           isGUIDOfThisProcess(sender.getAddressedGUID(), ownGUID);
}

// Marks a message that entered from outside: the work it asks for is done for its sender, by
// the road it came, whatever its sender address claims.
bool markExternal(const ConstIObjectPtr& messageObj, EntryRoad road)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(Message, message, Object::getObjectFromID(messageObj->getID()));
        IObjectPtr origin = ExternalOrigin::factory(message->getSenderAddressObj(), road);
        SANITY_CHECK(origin);
        message->setOrigin(origin);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace

// --- Main cycle and termination ---

bool InternalCoordinator::isTerminating()
{
    return fIsTerminating || !fSingletonObj;
}

bool InternalCoordinator::isTerminatingAndIdle()
{
    bool retVal = false;
    VTL_TRY
        if (!fSingletonObj) {
            retVal = true;
            break;
        }
        if (!fIsTerminating) {
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        retVal = fIsTerminating && internalCoordinator->isIdle();
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setCanTerminate(bool canTerminate)
{
    fCanTerminate = canTerminate;
    return true;
}

bool InternalCoordinator::isIdle() const
{
    bool retVal = false;
    VTL_TRY
        const bool isProcessingMessageQueue = fIsProcessingMessageQueue > 0;
        const bool isMessageQueueEmpty = fMessageQueue.empty();
        const bool areServicesIdle = Service_abstract::isIdle();
        const bool isHoldingSiblingResponses = isHoldingSiblingResponsesForTermination();
        retVal = !isProcessingMessageQueue && isMessageQueueEmpty && areServicesIdle && !isHoldingSiblingResponses;
        if (fIsTerminating && isNoting()) {
            if (retVal) {
                LOG_NOTE("fIsTerminating and isIdle");
            }
            if (isProcessingMessageQueue) {
                LOG_NOTE("fIsTerminating but not idle because fIsProcessingMessageQueue");
            }
            if (!isMessageQueueEmpty) {
                LOG_NOTE("fIsTerminating but not idle because ! fMessageQueue.empty()");
            }
            if (!areServicesIdle) {
                LOG_NOTE("fIsTerminating but not idle because inherited ! Service_abstract::isIdle()");
            }
            // The pipes are reported only: their users' idleness decides.
            if (!areWritePipesIdle()) {
                LOG_NOTE("fIsTerminating but not idle because write pipes not idle");
            }
            if (!areReadPipesIdle()) {
                LOG_NOTE("fIsTerminating but not idle because read pipes not idle");
            }
            if (isHoldingSiblingResponses) {
                LOG_NOTE("fIsTerminating but not idle because isHoldingSiblingResponsesForTermination()");
            }
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::isHoldingSiblingResponsesForTermination() const
{
    bool retVal = false;
    VTL_TRY
        // A withdrawn pipe is still this coordinator's to remove.
        const std::string& namedPipePath = getNamedPipePath();
        retVal = fIsTerminating &&
                 (fIsOwnPipeWithdrawn ||
                  (!namedPipePath.empty() && Pipes::namedPipeExists(namedPipePath, TrailingPathCharHandling::Check)));
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::terminate()
{
    bool retVal = false;
    VTL_TRY
        if (isNoting()) {
            LOG_NOTE("terminate()");
        }
        if (!fCanTerminate) {
            LOG_ERROR("cannot terminate - fCanTerminate is false");
            break;
        }
        fIsTerminating = true;
        // The main task's cycle takes the steps of the end at once, not after the loop's wait.
        Task::noteReadied();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::isMainCoordinator()
{
    if (fIsMainCoordinator == 0) {
        fIsMainCoordinator = fCoordinatorName == MAIN_COORDINATOR_NAME ? 1 : 2;
    }
    return fIsMainCoordinator == 1;
}

void InternalCoordinator::timeslice_yielding(const TaskPtr& task, bool& done)
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool result = false;
        bool isFilesCheckDue = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            done = false;
        }
        while (frame.nextStep()) {
            // The outcome of the last step; its failures are warnings and the cycle goes on.
            bool& result = frame->result;
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                frame.goTo(1);
                break;
            case 1:
                if (isTerminatingAndIdle()) {
                    done = true;
                    frame.done();
                    break;
                }
                // The event loop's sleep rule counts the cycles since the last messaging activity.
                ++fTimesliceYieldingLoopStartCounter;
                result = handleMessagingTimeslice();
                EXPECTED(result);
                if (fIsUpdateSessionData) {
                    // Written again only when something has removed it.
                    writeSessionData();
                }
                frame.goTo(2);
                break;
            case 2:
                result = scanForActiveSiblings();
                EXPECTED(result);
                frame.goTo(3);
                break;
            case 3:
                // Only the main coordinator looks for siblings in the pipe folder and the
                // configuration; the others go on to the second messaging step at once.
                if (isMainCoordinator()) {
                    result = scanForNamedPipeSiblings();
                    EXPECTED(result);
                    frame.goTo(4);
                    break;
                }
                [[fallthrough]];
            case 5:
                fIsRunningServicesTimeslice = true;
                result = handleMessagingTimeslice();
                EXPECTED(result);
                frame.goTo(6);
                break;
            case 4:
                result = scanForConfigSiblings();
                EXPECTED(result);
                frame.goTo(5);
                break;
            case 6:
                // The services: the coordinator's queued events and its child services, among
                // them the sibling proxies with their send state machines.
                Service_abstract::timeslice_yielding(task, frame->result);
                frame.returnedFrom(6);
                break;
            case OMFunctionState::finished(6): {
                fIsRunningServicesTimeslice = false;
                EXPECTED(result);
                // The files are read at most every interval: a busy exchange of messages runs many
                // cycles in that time, and a file removed or taken over is put right as well.
                const auto realNow = std::chrono::steady_clock::now();
                frame->isFilesCheckDue = realNow >= fNextPublishedFilesCheckTime;
                if (frame->isFilesCheckDue) {
                    fNextPublishedFilesCheckTime = realNow + LIVENESS_CHECK_INTERVAL;
                    publishMainCoordinatorPath();
                    if (isMainCoordinator()) {
                        result = verifyMyPublishedPid();
                        frame.goTo(8);
                        break;
                    }
                }
            }
                [[fallthrough]];
            case 9:
                if (frame->isFilesCheckDue) {
                    restoreMyPid();
                    ++fPublishedFilesCheckCounter;
                }
                // Every cycle ends its timeslice here: one timeslice runs at most one cycle.
                task->setTimesliceCompleted();
                // The next cycle ends the main task: it runs without the loop's wait.
                if (fIsTerminating && isTerminatingAndIdle()) {
                    Task::noteReadied();
                }
                frame.goTo(10);
                break;
            case 8:
                if (!result) {
                    LOG_ERROR("published pid has changed; another coordinator node has taken over. Terminating");
                    terminate();
                }
                frame.goTo(9);
                break;
            case 10:
                ++fTimesliceYieldingLoopEndCounter;
                frame.goTo(1);
                break;
            }
        }
    VTL_CATCH
}

bool InternalCoordinator::handleMessagingTimeslice()
{
    bool retVal = false;
    VTL_TRY
        bool result = pollNamedPipes();
        EXPECTED(result);
        if (fIsInitCompleted) {
            result = monitorNamedPipe();
            EXPECTED(result);
        }
        result = processMessageQueues();
        EXPECTED(result);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// --- The own pipe ---

const std::string& InternalCoordinator::getNamedPipePath() const
{
    VTL_TRY
        if (fOwnNamedPipePath.empty()) {
            fOwnNamedPipePath = Dirs::pathInFolder(getPipeFolderPath(), fCoordinatorName);
        }
    VTL_CATCH
    return fOwnNamedPipePath;
}

bool InternalCoordinator::monitorNamedPipe()
{
    bool retVal = false;
    VTL_TRY
        const std::string& namedPipePath = getNamedPipePath();
        // Without a pipe folder (refused, which was said where it was found) the coordinator runs
        // without its own pipe: nothing from other processes reaches it, and that is no conflict.
        if (namedPipePath.empty()) {
            retVal = true;
            break;
        }
        // An open pipe is looked for at most every interval: a busy exchange of messages calls
        // this many times in that time.
        bool namedPipeExists = true;
        const auto realNow = std::chrono::steady_clock::now();
        if (fNamedPipeHandle == 0 || realNow >= fNextOwnPipeCheckTime) {
            fNextOwnPipeCheckTime = realNow + LIVENESS_CHECK_INTERVAL;
            // A withdrawn pipe is still this coordinator's, open away from its path.
            namedPipeExists = fIsOwnPipeWithdrawn || Pipes::namedPipeExists(namedPipePath, TrailingPathCharHandling::Check);
        }
        if (fNamedPipeHandle != 0 && !namedPipeExists) {
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("closing handle %d because pipe does not exist any more %s",
                                                 fNamedPipeHandle, namedPipePath.c_str()));
            }
            if (!closeOwnReadPipe()) {
                break;
            }
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("handle closed %s", namedPipePath.c_str()));
            }
            fNamedPipeHandle = 0;
        }
        if (fNamedPipeHandle == 0) {
            // Terminating: the pipe is not opened again; once nothing is left to read it goes.
            if (fIsTerminating && areReadPipesIdle()) {
                if (!namedPipeExists) {
                    retVal = true;
                    break;
                }
                if (isNoting()) {
                    LOG_NOTE(Utils::stringWithFormat("busy terminating. Destroy input named pipe %s", namedPipePath.c_str()));
                }
                SANITY_CHECK(destroyNamedPipe());
                if (isNoting()) {
                    LOG_NOTE(Utils::stringWithFormat("pipe destroyed %s", namedPipePath.c_str()));
                }
                retVal = true;
                break;
            }
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("opening named pipe %s", namedPipePath.c_str()));
            }
            // The pipe is made and opened under its folder's lock. One that another process keeps
            // (a stopped one) is waited for once, said once, and no conflict: the pipe is tried
            // again on a later pass, without a wait while that holder keeps it.
            FolderLock pipeFolderLock(Dirs::getParentPath(namedPipePath));
            if (pipeFolderLock.isHeldByAnother()) {
                if (isNoting()) {
                    LOG_NOTE(Utils::stringWithFormat("not opening the pipe %s for now: %s", namedPipePath.c_str(),
                                                     pipeFolderLock.describeHeldByAnother().c_str()));
                }
                retVal = true;
                break;
            }
            if (!openOwnReadPipe()) {
                LOG_ERROR(Utils::stringWithFormat("cannot open read pipe %s. Possibly coordinator conflict - quitting",
                                                  namedPipePath.c_str()));
                terminate();
                break;
            }
        }
        bool readComplete = false;
        if (!readOwnPipe(readComplete)) {
            break;
        }
        if (!fInString.empty()) {
            if (isTracing()) {
                LOG_TRACE(Utils::stringWithFormat("%s: readComplete = %d, inString %s", fCoordinatorName.c_str(),
                                                  readComplete ? 1 : 0, fInString.c_str()));
            } else if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("%s: readComplete = %d, inString of %zu bytes", fCoordinatorName.c_str(),
                                                 readComplete ? 1 : 0, fInString.size()));
            }
            SANITY_CHECK(reportMessagingActivityInEventLoop());
        }
        // A text that ended without its separator keeps the pipe: the rest is still to come.
        if (fIsTerminating && (readComplete || fInString.empty()) && areReadPipesIdle()) {
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("busy terminating. Destroy input named pipe %s", namedPipePath.c_str()));
            }
            SANITY_CHECK(destroyNamedPipe());
        }
        if (!readComplete) {
            retVal = true;
            break;
        }
        std::string str = Utils::unescapeIPC(fInString);
        fInString.clear();
        SANITY_CHECK(receiveMessageStr(str));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::destroyNamedPipe()
{
    bool retVal = false;
    VTL_TRY
        if (fNamedPipeHandle != 0) {
            // The pipe removes its own FIFO, withdrawn or at its path, and nothing else.
            if (!closeOwnReadPipe()) {
                break;
            }
            fNamedPipeHandle = 0;
        }
        fIsOwnPipeWithdrawn = false;
        // Called as the coordinator ends: a lock that a stopped neighbour holds is not waited for.
        std::string heldByAnother;
        retVal = removeUnreadPipes(FolderLockWait::WhileHolderGoesOn, heldByAnother);
    VTL_CATCH
    return retVal;
}

std::string InternalCoordinator::removeLeftoverPipes()
{
    std::string retVal;
    VTL_TRY
        // The pipe folder's lock, under which the pipe is made, is waited for even when nothing is
        // left there: a start-up that could not make its pipe ends here, with the line that names
        // the process that kept the lock.
        FolderLock pipeFolderLock(getPipeFolderPath(), FolderLockWait::WithinBoundToldByCaller);
        if (pipeFolderLock.isHeldByAnother()) {
            retVal = pipeFolderLock.describeHeldByAnother();
            break;
        }
        pipeFolderLock.release();
        if (!removeUnreadPipes(FolderLockWait::WithinBoundToldByCaller, retVal) && retVal.empty()) {
            retVal = "start-up failed";
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::removeUnreadPipes(FolderLockWait wait, std::string& heldByAnother)
{
    bool retVal = false;
    VTL_TRY
        // A FIFO left at the path or withdrawn by an earlier process of this name goes; one that a
        // live process of this name owns (it reads it, or has published its id) stays. The look
        // needs no lock: a FIFO is made and opened under its folder's lock, and one that a
        // process reads is never removed.
        if (isNameOwnedByOtherLiveProcess()) {
            retVal = true;
            break;
        }
        // Each under its own folder's lock, one after the other: what a lock that another process
        // holds keeps is left to the next start-up of this name.
        for (const std::string& path : {getNamedPipePath(), getWithdrawnPipePath()}) {
            if (!path.empty()) {
                Pipes::deleteUnreadNamedPipe(path, wait, &heldByAnother);
            }
            if (!heldByAnother.empty()) {
                break;
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string InternalCoordinator::getWithdrawnPipePath() const
{
    std::string retVal;
    VTL_TRY
        const std::string& folderPath = getSessionDataFolderPath();
        if (!folderPath.empty()) {
            retVal = Dirs::pathInFolder(folderPath, fCoordinatorName + ".pipe");
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::mayEndWhenIdle(bool isIdle, std::chrono::microseconds patience)
{
    bool retVal = false;
    VTL_TRY
        if (fIsOwnPipeWithdrawn && !isIdle) {
            // Something came while it was ending: it carries on, reachable again.
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("no longer idle: putting the pipe %s back", getNamedPipePath().c_str()));
            }
            fIsOwnPipeWithdrawn = false;
            // A failure is logged; the pipe is then made anew at its path.
            Pipes::restoreReadNamedPipe(fNamedPipeHandle);
            break;
        }
        if (!isIdle) {
            break;
        }
        if (!fIsOwnPipeWithdrawn) {
            const std::string withdrawnPath = getWithdrawnPipePath();
            if (fNamedPipeHandle == 0 || withdrawnPath.empty() ||
                !Pipes::withdrawReadNamedPipe(fNamedPipeHandle, withdrawnPath)) {
                // No pipe that anything could be in, or one that stays where it is: it ends as
                // any coordinator told to terminate does.
                retVal = true;
                break;
            }
            fIsOwnPipeWithdrawn = true;
            fOwnPipeWithdrawnAt = monotonicNow();
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("idle: pipe %s withdrawn, ending once no peer holds it",
                                                 getNamedPipePath().c_str()));
            }
        }
        if (fInString.empty() && Pipes::isReadNamedPipeDrained(fNamedPipeHandle)) {
            retVal = true;
            break;
        }
        if (monotonicNow() - fOwnPipeWithdrawnAt >= patience) {
            // A peer that holds the pipe that long without writing is not waited for any more.
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("a peer still holds the withdrawn pipe %s: ending all the same",
                                                 getNamedPipePath().c_str()));
            }
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

// The steps of the pipe transport.

bool InternalCoordinator::pollNamedPipes()
{
    // The write pipes send, then the read pipes read.
    return Pipes::timeslice();
}

bool InternalCoordinator::openOwnReadPipe()
{
    // Creates the pipe file when it is missing.
    fNamedPipeHandle = Pipes::openReadNamedPipe(getNamedPipePath(), TrailingPathCharHandling::Check);
    return fNamedPipeHandle != 0;
}

bool InternalCoordinator::closeOwnReadPipe()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Pipes::closeNamedPipe(fNamedPipeHandle));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::readOwnPipe(bool& readComplete)
{
    // Nothing to read is no failure.
    Pipes::readFromNamedPipe(fInString, fNamedPipeHandle, readComplete, '\n');
    return true;
}

bool InternalCoordinator::areReadPipesIdle()
{
    return ReadPipe::isAllIdle();
}

bool InternalCoordinator::areWritePipesIdle()
{
    return WritePipe::isAllIdle();
}

// --- Message queue and routing ---

bool InternalCoordinator::queueMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        // A message that work for another coordinator queues carries that origin to whatever it
        // asks for in this process.
        if (ConstIObjectPtr origin = Task::getRunningTaskOrigin()) {
            if (std::shared_ptr<Message> ownMessage =
                    std::dynamic_pointer_cast<Message>(Object::getObjectFromID(messageObj->getID()))) {
                if (!ownMessage->getOrigin()) {
                    ownMessage->setOrigin(origin);
                }
            }
        }
        fMessageQueue.push_back(messageObj);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::processMessageQueues()
{
    bool retVal = false;
    VTL_TRY
        if (fMessageQueue.empty()) {
            retVal = true;
            break;
        }
        // A receiver may queue messages: they wait for the next messaging step.
        std::vector<ConstIObjectPtr> batch;
        batch.swap(fMessageQueue);
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        bool allOK = true;
        {
            ProcessingMessageQueue processing(fIsProcessingMessageQueue);
            for (const ConstIObjectPtr& messageObj : batch) {
                reportMessagingActivityInEventLoop();
                if (!relayMessage(messageObj)) {
                    allOK = false;
                }
            }
        }
        SANITY_CHECK(allOK);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::relayMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(messageObj);
        Message::logIPCMessage(messageObj);
        ASSIGN_TYPED(IMessage, message, Vtl::Object::getObjectFromID(messageObj->getID()));
        ASSIGN_CONST_TYPED(IAddress, receiverAddress, message->getReceiverAddressObj());
        if (isNoting()) {
            LOG_NOTE(Utils::stringWithFormat("receiverAddress: %s", receiverAddress->getAsURL().c_str()));
        }
        ConstIObjectPtr resolvedReceiverAddress = receiverAddress->resolved();
        if (!resolvedReceiverAddress) {
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("discarding message receiverAddress: %s",
                                                 receiverAddress->getAsURL().c_str()));
            }
            retVal = true;
            break;
        }
        if (isNoting()) {
            LOG_NOTE(Utils::stringWithFormat("resolvedReceiverAddress: %s", urlOf(resolvedReceiverAddress).c_str()));
        }
        SANITY_CHECK(message->setReceiverAddressObj(resolvedReceiverAddress));
        std::shared_ptr<const IHostNameAddress> hostNameAddress =
            std::dynamic_pointer_cast<const IHostNameAddress>(resolvedReceiverAddress);
        const std::string hostName = hostNameAddress ? hostNameAddress->getHostName() : std::string();
        if (isNoting()) {
            LOG_NOTE(Utils::stringWithFormat("hostName: %s", hostName.c_str()));
        }
        std::string forwardToCoordinatorName;
        // The local kinds first: they are most of the traffic, and a cast that fails walks the
        // whole class tree (the four kinds exclude each other).
        if (std::dynamic_pointer_cast<const LocalResolvedAddress>(resolvedReceiverAddress) ||
            std::dynamic_pointer_cast<const LocalUnresolvedAddress>(resolvedReceiverAddress)) {
            std::shared_ptr<const ICoordinatorNameAddress> coordinatorNameAddress =
                std::dynamic_pointer_cast<const ICoordinatorNameAddress>(resolvedReceiverAddress);
            SANITY_CHECK(coordinatorNameAddress);
            forwardToCoordinatorName = coordinatorNameAddress->getCoordinatorName();
        } else if (std::dynamic_pointer_cast<const RemoteUnresolvedAddress>(resolvedReceiverAddress) ||
                   std::dynamic_pointer_cast<const RemoteResolvedAddress>(resolvedReceiverAddress)) {
            if (!fGatewaySendMethod) {
                forwardToCoordinatorName = GATEWAY_COORDINATOR_NAME;
            }
        }
        if (isNoting()) {
            LOG_NOTE(Utils::stringWithFormat("forwardToCoordinatorName: %s", forwardToCoordinatorName.c_str()));
        }
        // The name comes from the message and becomes the path of a pipe and of a process-id file.
        if (!forwardToCoordinatorName.empty() && !SiblingCoordinator::isValidSiblingName(forwardToCoordinatorName)) {
            LOG_WARNING(Utils::stringWithFormat("dropping a message for the coordinator %s: not a valid coordinator name",
                                                Utils::escapeSerializer(forwardToCoordinatorName.substr(0, 256)).c_str()));
            retVal = true;
            break;
        }
        if (forwardToCoordinatorName == fCoordinatorName) {
            forwardToCoordinatorName.clear();
        }
        if (!forwardToCoordinatorName.empty()) {
            // Every coordinator but the main one sends what leaves its process through the main one.
            if (!isMainCoordinator() && forwardToCoordinatorName != MAIN_COORDINATOR_NAME) {
                forwardToCoordinatorName = MAIN_COORDINATOR_NAME;
            }
            if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("adjusted forwardToCoordinatorName: %s", forwardToCoordinatorName.c_str()));
            }
            if (!relayToSibling(messageObj, forwardToCoordinatorName)) {
                break;
            }
            ASSIGN_TYPED(IEvent, event, Event::factoryFromNamePayload("messageRelayed", messageObj));
            SANITY_CHECK(this->fireEvent(event));
            retVal = true;
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        if (fGatewaySendMethod && !hostName.empty() && !isLocalHost(hostName)) {
            const std::string messageStr = Data_abstract::serializeToStr(messageObj);
            if (isTracing()) {
                LOG_TRACE(Utils::stringWithFormat("gatewaySend to %s: %s", hostName.c_str(), messageStr.c_str()));
            } else if (isNoting()) {
                LOG_NOTE(Utils::stringWithFormat("gatewaySend to %s: %s", hostName.c_str(), summaryOf(*message).c_str()));
            }
            // What the gateway does with it is its own business; the message has left.
            gatewaySend(hostName, messageStr);
            retVal = true;
            break;
        }
        ASSIGN_CONST_TYPED(IObject, destinationObj, internalCoordinator->resolveAddress(resolvedReceiverAddress));
        ASSIGN_TYPED(IObject, nonConstDestinationObj, Vtl::Object::getObjectFromID(destinationObj->getID()));
        std::shared_ptr<IReceiver> receiver = std::dynamic_pointer_cast<IReceiver>(nonConstDestinationObj);
        if (!receiver) {
            if (isNoting()) {
                LOG_NOTE("destination has no IReceiver interface");
            }
            retVal = true;
            break;
        }
        SANITY_CHECK(receiver->receiveMessage(message));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// --- Receive paths ---

bool InternalCoordinator::receiveMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Service_abstract::receiveMessage(messageObj));
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        const OpCode opCode = message->getOpCode();
        if (opCode == OpCode::TERMINATE) {
            if (isNoting()) {
                LOG_NOTE("terminate requested");
            }
            // Only a coordinator of this host may end this one; a message from another host
            // (through the gateway) carries that host's name in its sender.
            std::shared_ptr<const IHostNameAddress> senderHostNameAddress =
                std::dynamic_pointer_cast<const IHostNameAddress>(message->getSenderAddressObj());
            if (!senderHostNameAddress || !isLocalHost(senderHostNameAddress->getHostName())) {
                LOG_WARNING(Utils::stringWithFormat("terminate refused: the sender %s is not on this host",
                                                    urlOf(message->getSenderAddressObj()).c_str()));
                break;
            }
            SANITY_CHECK(terminate());
        } else if (opCode == OpCode::STD_OUT || opCode == OpCode::STD_ERR) {
            OMStoredPtr node = message->getAsOMNode();
            if (node && node->getType() != OMType::Undefined) {
                SANITY_CHECK(writePeerOutput(opCode == OpCode::STD_OUT ? stdout : stderr, node->getAsString()));
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::writePeerOutput(FILE* stream, const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(stream);
        const bool isTerminal = ::isatty(::fileno(stream)) == 1;
        // To a terminal with its control characters escaped, so that it cannot move the cursor,
        // retitle the window or the like; its lines stay lines.
        std::string remaining;
        if (isTerminal) {
            appendControlsEscaped(remaining, text, LineBreaks::KEPT);
        } else {
            remaining = text;
        }
        if (!isTerminal || (!fIsInteractive && fReadStdIn)) {
            SANITY_CHECK(writeAll(stream, remaining));
            retVal = true;
            break;
        }
        // In pieces, so that a long text does not hold up the console.
        bool isWritten = true;
        while (!remaining.empty() && isWritten) {
            const std::string piece = Utils::splitOffSegmentIfNeeded(remaining, '\n', 256);
            isWritten = writeAll(stream, piece) && ::fflush(stream) == 0;
        }
        SANITY_CHECK(isWritten);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::receiveMessageStr(const std::string& messageStr)
{
    bool retVal = false;
    VTL_TRY
        IObjectPtr ipcMessageObj = Data_abstract::deserializeFromStr(messageStr);
        SANITY_CHECK(ipcMessageObj);
        ASSIGN_CONST_TYPED(IMessage, ipcMessage, ipcMessageObj);
        ASSIGN_CONST_TYPED(ICoordinatorNameAddress, coordinatorNameAddress, ipcMessage->getSenderAddressObj());
        // Another process writes here: a sender that names this process, or no coordinator at
        // all, would have its work taken for this process's own. (A peer of another host that the
        // gateway coordinator relays may be known by its GUIDs alone.)
        const IGUIDAddress* senderGUIDAddress = dynamic_cast<const IGUIDAddress*>(coordinatorNameAddress.get());
        const IHostNameAddress* senderHostAddress = dynamic_cast<const IHostNameAddress*>(coordinatorNameAddress.get());
        const bool isOfThisHost = !senderHostAddress || senderHostAddress->getHostName().empty() ||
                                  isLocalHost(senderHostAddress->getHostName());
        const char* refusal = nullptr;
        if (senderGUIDAddress && carriesGUIDOfThisProcess(*senderGUIDAddress, createGUID())) {
            refusal = "its sender carries a GUID of this coordinator";
        } else if (senderGUIDAddress && (!senderGUIDAddress->getUpstreamCoordinatorGUID() ||
                                         (isOfThisHost && coordinatorNameAddress->getCoordinatorName().empty()))) {
            refusal = "its sender names no coordinator";
        }
        if (refusal) {
            LOG_WARNING(Utils::stringWithFormat("pipe message from %s refused: %s",
                                                urlOf(ipcMessage->getSenderAddressObj()).c_str(), refusal));
            retVal = true;
            break;
        }
        SANITY_CHECK(coordinatorNameAddress->getCoordinatorName() != fCoordinatorName);
        SANITY_CHECK(registerSenderAddressObj(ipcMessage->getSenderAddressObj()));
        SANITY_CHECK(markExternal(ipcMessageObj, EntryRoad::PIPE));
        SANITY_CHECK(queueMessage(ipcMessageObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::receiveGatewayMessageStr(const std::string& senderHostName, const std::string& messageStr)
{
    bool retVal = false;
    VTL_TRY
        IObjectPtr messageObj = Data_abstract::deserializeFromStr(messageStr);
        SANITY_CHECK(messageObj);
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        ConstIObjectPtr originalReceiverObj;
        {
            ASSIGN_CONST_TYPED(IAddress, receiverAddress, message->getReceiverAddressObj());
            std::shared_ptr<const IHostNameAddress> receiverHostNameAddress =
                std::dynamic_pointer_cast<const IHostNameAddress>(receiverAddress);
            SANITY_CHECK(receiverHostNameAddress);
            // Which names mean this host is for the configuration and the host to say, never for
            // the other host.
            const std::string& receiverHostName = receiverHostNameAddress->getHostName();
            if (!isLocalHost(receiverHostName)) {
                LOG_WARNING(Utils::stringWithFormat("gateway message from %s for host %s, which is no name of this host - dropped",
                                                    senderHostName.c_str(), receiverHostName.c_str()));
                break;
            }
            originalReceiverObj = receiverAddress;
        }
        // Another host cannot end a coordinator of this one.
        if (message->getOpCode() == OpCode::TERMINATE) {
            LOG_WARNING(Utils::stringWithFormat("gateway message from %s: terminate refused", senderHostName.c_str()));
            break;
        }
        ASSIGN_CONST_TYPED(IGUIDAddress, senderGUIDAddress, message->getSenderAddressObj());
        SANITY_CHECK(senderGUIDAddress->getAddressedGUID() && senderGUIDAddress->getUpstreamCoordinatorGUID());
        // Another host's message that names this process in its sender would become a message
        // of this process once repackaged.
        if (carriesGUIDOfThisProcess(*senderGUIDAddress, createGUID())) {
            LOG_WARNING(Utils::stringWithFormat("gateway message from %s: its sender carries a GUID of this process - refused",
                                                senderHostName.c_str()));
            break;
        }
        const GUID upstreamCoordinatorGUID = senderGUIDAddress->getUpstreamCoordinatorGUID();
        std::unordered_map<GUID, std::string>::const_iterator hostNameIter =
            fHostNameByCoordinatorGUID.find(upstreamCoordinatorGUID);
        // The sender's address names its host through this table: the entry is made for the
        // registration below, which keeps it among the most recent coordinators, or refuses it.
        const bool isNewCoordinator = hostNameIter == fHostNameByCoordinatorGUID.end();
        if (isNewCoordinator) {
            fHostNameByCoordinatorGUID[upstreamCoordinatorGUID] = senderHostName;
        } else if (hostNameIter->second != senderHostName) {
            LOG_WARNING(Utils::stringWithFormat("gateway message from %s: its coordinator is known on host %s, which is kept",
                                                senderHostName.c_str(), hostNameIter->second.c_str()));
        }
        ASSIGN_CONST_TYPED(IAddress, senderAddress, RemoteResolvedAddress::factoryFromGUIDs( senderGUIDAddress->getAddressedGUID(), senderGUIDAddress->getUpstreamCoordinatorGUID()));
        ConstIObjectPtr repackagedReceiverObj = originalReceiverObj;
        std::shared_ptr<const RemoteUnresolvedAddress> ura =
            std::dynamic_pointer_cast<const RemoteUnresolvedAddress>(originalReceiverObj);
        std::shared_ptr<const RemoteResolvedAddress> rra =
            std::dynamic_pointer_cast<const RemoteResolvedAddress>(originalReceiverObj);
        if (ura) {
            ASSIGN_CONST_TYPED(LocalUnresolvedAddress, receiverAddress, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices( ura->getCoordinatorName(), ura->getIndices()));
            repackagedReceiverObj = receiverAddress;
        } else if (rra) {
            ASSIGN_CONST_TYPED(LocalResolvedAddress, receiverAddress, LocalResolvedAddress::factoryFromGUIDs( rra->getAddressedGUID(), rra->getUpstreamCoordinatorGUID()));
            repackagedReceiverObj = receiverAddress;
        }
        ConstIObjectPtr receiverAddress = repackagedReceiverObj;
        ASSIGN_CONST_TYPED(IMessage, repackagedMessage, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( senderAddress, receiverAddress, message->getOpCode(), message->getPayloadStr()));
        noteMessage("original message", *message, messageStr);
        if (isNoting()) {
            noteMessage("repackaged message", *repackagedMessage,
                        isTracing() ? Data_abstract::serializeToStr(repackagedMessage) : std::string());
        }
        message = repackagedMessage;
        const bool isRegistered = registerSenderAddressObj(message->getSenderAddressObj());
        // An entry the registration did not keep (a conflicting sender) must not stay outside the
        // bound of learnt coordinators: a flood of new coordinator GUIDs would grow it for ever.
        if (isNewCoordinator && !fRecentUpstreamCoordinatorGUIDs.contains(upstreamCoordinatorGUID)) {
            fHostNameByCoordinatorGUID.erase(upstreamCoordinatorGUID);
        }
        SANITY_CHECK_AS("registerSenderAddressObj(message->getSenderAddressObj())", isRegistered);
        SANITY_CHECK(markExternal(message, EntryRoad::GATEWAY));
        SANITY_CHECK(queueMessage(message));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::gatewaySend(const std::string& hostName, const std::string& messageStr)
{
    bool retVal = false;
    VTL_TRY
        if (fGatewaySendMethod) {
            fGatewaySendMethod(hostName, messageStr);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setGatewaySendMethod(GatewaySendMethod gatewaySendMethod)
{
    fGatewaySendMethod = gatewaySendMethod;
    return true;
}

} // namespace Vtl
