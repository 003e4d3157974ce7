/*
 * Records which sender and entry road an external request came in by, and hands the record out
 * only once it has a sender and a registered object ID.
 */
#include "VtlMessage/VtlExternalOrigin.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

const std::string ExternalOrigin::TYPENAME = "ExternalOrigin";

ExternalOrigin::ExternalOrigin(ConstIObjectPtr senderAddressObj, EntryRoad road)
    : fSenderAddressObj(std::move(senderAddressObj)), fRoad(road)
{
}

IObjectPtr ExternalOrigin::factory(ConstIObjectPtr senderAddressObj, EntryRoad road)
{
    IObjectPtr retVal;
    VTL_TRY
        SANITY_CHECK(senderAddressObj);
        IObjectPtr origin(new ExternalOrigin(std::move(senderAddressObj), road), ExternalOrigin::deleter);
        SANITY_CHECK(Object::registerObjectID(origin));
        retVal = origin;
    VTL_CATCH
    return retVal;
}

void ExternalOrigin::deleter(ExternalOrigin* origin)
{
    Object::deleter(origin);
}

std::string ExternalOrigin::getSenderURL() const
{
    // The factory checks only that the sender is not null, not its class, so an object that is no
    // address gets the fixed wording.
    const IAddress* address = dynamic_cast<const IAddress*>(fSenderAddressObj.get());
    return address ? address->getAsURL() : std::string("another coordinator");
}

} // namespace Vtl
