/*
 * Implements a named notification with an optional payload, and its conversion to and from
 * serialized form. factoryFromNamePayload() hands an event out only after its object ID is
 * registered. Name and payload make up the identity used by hash and equality, while source, due
 * time and listener mark concern delivery and stay out of it.
 */
#include "VtlEvent/VtlEvent.h"

#include <functional>

#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"

namespace Vtl {

const std::string Event::TYPENAME = "Event";

// The event is due at once, since canExecuteNow() compares with >=. It waits only after
// setDoNotFireBefore() sets a later time.
Event::Event(const std::string& name, ConstIObjectPtr payload)
    : fName(name), fPayloadObj(payload), fDoNotFireBefore(std::chrono::steady_clock::now())
{
}

IObjectPtr Event::factoryFromNamePayload(const std::string& name, ConstIObjectPtr payload)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr event(new Event(name, payload), Event::deleter);
        SANITY_CHECK(Object::registerObjectID(event));
        retVal = event;
    VTL_CATCH
    return retVal;
}

// The name "null" and the missing payload are provisional: deserializing the content replaces
// both.
VTL_DEFINE_FACTORY_FROM_SERIALIZED(Event, event, event, factoryFromNamePayload("null", nullptr))

void Event::deleter(Event* event)
{
    Object::deleter(event);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(Event, DeserializationFactory, factoryFromSerialized)

size_t Event::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHash == 0) {
            // A stored 0 means not computed yet. Without a payload the hash rests on type and name
            // alone.
            size_t eventHash = std::hash<std::string>()(TYPENAME) ^ std::hash<std::string>()(fName);
            if (fPayloadObj) {
                eventHash ^= fPayloadObj->hash();
            }
            fHash = eventHash;
        }
        retVal = fHash;
    VTL_CATCH
    return retVal;
}

bool Event::operator==(const IObject& other) const
{
    bool retVal = false;
    VTL_TRY
        retVal = equalsAs(*this, other, [](const Event& a, const Event& b) {
            // These are the same two fields that hash() mixes in.
            return a.fName == b.fName && objectFieldsMatch(a.fPayloadObj, b.fPayloadObj);
        });
    VTL_CATCH
    return retVal;
}

// Reading has to follow the order of writing: base content, name, payload.
bool Event::serializeDeserializeContent(SerializeDeserialize serializeDeserialize, const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Data_abstract::serializeDeserializeContent(serializeDeserialize, serializerObj));
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            // Reading refuses an empty name too, so one must not be written.
            SANITY_CHECK(! fName.empty());
            SANITY_CHECK(serializer->putString(fName));
            SANITY_CHECK(Data_abstract::serialize(fPayloadObj, serializerObj));
        }
        else if (serializeDeserialize == SerializeDeserialize::DESERIALIZE) {
            SANITY_CHECK(! serializer->atEnd());
            SANITY_CHECK(serializer->isStringAvailable());
            fName = serializer->getString();
            SANITY_CHECK(! fName.empty());
            // "DataNull" gives no payload; a payload that cannot be read fails the event.
            // The nested read logs its own failure.
            IObjectPtr payloadObj;
            // The break leaves the VTL_TRY block with retVal still false.
            if (!Data_abstract::deserializeTypePrefixed(serializerObj, payloadObj)) {
                break;
            }
            fPayloadObj = payloadObj;
        }
        else {
            LOG_ERROR("no serializeDeserialize");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Event::canExecuteNow() const
{
    // The steady clock never runs backwards, so changes of the system time do not shift the due
    // time.
    return std::chrono::steady_clock::now() >= fDoNotFireBefore;
}

bool Event::reportRootListenerWasCalled() const
{
    // The mark is mutable, so it can be set through a const event.
    fRootListenerWasCalled = true;
    return true;
}

bool Event::resetRootListenerWasCalled() const
{
    fRootListenerWasCalled = false;
    return true;
}

bool Event::setEventSource(const IEventSource* eventSource)
{
    fEventSource = eventSource;
    return true;
}

// The delay counts from this call and replaces any earlier time: 500 means 500 microseconds from
// now, not 500 more than before.
bool Event::setDoNotFireBefore(int delayMicroseconds)
{
    bool retVal = false;
    VTL_TRY
        fDoNotFireBefore = std::chrono::steady_clock::now() + std::chrono::microseconds(delayMicroseconds);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
