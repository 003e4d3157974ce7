#ifndef VTL_EXTERNAL_ORIGIN_H
#define VTL_EXTERNAL_ORIGIN_H

#include <string>

#include "VtlObject/VtlObject.h"

namespace Vtl {

// The roads by which a message enters this process from outside.
enum class EntryRoad { PIPE, GATEWAY };

// Whom work is done for when a message from outside this process asked for it: the road the
// message entered by and the sender it named. Made only where a message enters (the own pipe, the
// host gateway), so that what the sender address claims never makes work count as this process's;
// work of this process has no origin at all.
class ExternalOrigin : public virtual Object {
public:
    static const std::string TYPENAME;

    static IObjectPtr factory(ConstIObjectPtr senderAddressObj, EntryRoad road);
    static void deleter(ExternalOrigin* origin);

    const ConstIObjectPtr& getSenderAddressObj() const { return fSenderAddressObj; }
    EntryRoad getRoad() const { return fRoad; }
    // The sender's URL, for the log.
    std::string getSenderURL() const;
    const std::string& typeName() const override { return TYPENAME; }

private:
    ExternalOrigin(ConstIObjectPtr senderAddressObj, EntryRoad road);

    ConstIObjectPtr fSenderAddressObj;
    EntryRoad fRoad;
};

} // namespace Vtl

#endif
