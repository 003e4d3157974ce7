// Messages that another host relays through the gateway, delivered and their work run: no crash,
// no terminate from another host, no message queued that passes for work of this process (a sender
// may carry the receiver's own GUID: the text "SELF" in an input stands for it), and what the
// coordinator learns of senders stays bounded however many GUIDs the inputs name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlMessage/VtlExternalOrigin.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlLimits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    static const bool isBounded = [] {
        // Every table that peers fill, small: what stays is bounded by their sum.
        Vtl::Limits::set(Vtl::Limit::MAX_LEARNT_SENDERS, 16);
        Vtl::Limits::set(Vtl::Limit::MAX_OPEN_SESSIONS, 16);
        Vtl::Limits::set(Vtl::Limit::MAX_REMEMBERED_REQUESTS, 16);
        Vtl::Limits::set(Vtl::Limit::MAX_LEARNT_SIBLINGS, 4);
        Vtl::Limits::set(Vtl::Limit::MAX_PEER_EVAL_MILLISECONDS, 1);
        // The replies make proxies of sibling coordinators: the coordinator goes before the
        // tables of the process do, as a started coordinator's does.
        std::atexit(Vtl::InternalCoordinator::releaseSingletonAtExit);
        return true;
    }();
    (void)isBounded;
    auto coordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory());
    if (!coordinator) {
        VtlFuzz::fail("no coordinator");
    }
    coordinator->setGatewaySendMethod([](const std::string&, const std::string&) {});
    std::string text(reinterpret_cast<const char*>(data), size);
    const Vtl::GUID ownGUID = coordinator->createGUID();
    const std::string& ownGUIDText = Vtl::AddressDetail::guidText(ownGUID);
    for (size_t at = 0; (at = text.find("SELF", at)) != std::string::npos; at += ownGUIDText.size()) {
        text.replace(at, 4, ownGUIDText);
    }
    const size_t queuedBefore = coordinator->getMessageQueue().size();
    coordinator->receiveGatewayMessageStr("peer.example", text);
    // What the gateway queued is another host's work, by a sender that names nothing of this process.
    const std::vector<Vtl::ConstIObjectPtr>& queue = coordinator->getMessageQueue();
    for (size_t i = queuedBefore; i < queue.size(); ++i) {
        const Vtl::Message* message = dynamic_cast<const Vtl::Message*>(queue[i].get());
        const Vtl::ExternalOrigin* origin =
            message ? dynamic_cast<const Vtl::ExternalOrigin*>(message->getOrigin().get()) : nullptr;
        if (!origin || origin->getRoad() != Vtl::EntryRoad::GATEWAY) {
            VtlFuzz::fail("a gateway message was queued as work of this process");
        }
        const Vtl::IGUIDAddress* sender = dynamic_cast<const Vtl::IGUIDAddress*>(message->getSenderAddressObj().get());
        if (!sender || sender->getUpstreamCoordinatorGUID() == ownGUID || sender->getAddressedGUID() == ownGUID) {
            VtlFuzz::fail("a gateway message was queued with a sender of this process");
        }
    }
    // The message and the work it starts: replies leave through the gateway.
    for (int pass = 0; pass < 8; ++pass) {
        coordinator->processMessageQueues();
        Vtl::OMInt budget = 2000;
        Vtl::Task::runActiveTasks(budget);
    }
    if (Vtl::InternalCoordinator::isTerminating()) {
        VtlFuzz::fail("another host ended this coordinator");
    }
    // The learnt senders and coordinators, the sessions and remembered requests of the services
    // and the messages of one input hold a bounded number of the GUIDs that texts named.
    if (Vtl::GUIDClass::getTextInternedCount() > 1024) {
        VtlFuzz::fail("what is learnt from gateway messages grows without bound");
    }
    return 0;
}
