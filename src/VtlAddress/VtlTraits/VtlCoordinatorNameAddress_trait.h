#ifndef VTL_COORDINATOR_NAME_ADDRESS_TRAIT_H
#define VTL_COORDINATOR_NAME_ADDRESS_TRAIT_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"

namespace Vtl {

// The coordinator-name part of an address. The address kinds call the trait's share of
// serialization, hashing, equality and text by its qualified name.
class CoordinatorNameAddress_trait : public virtual ICoordinatorNameAddress {
public:
    // A name that is not an identifier name is logged and kept.
    explicit CoordinatorNameAddress_trait(const std::string& coordinatorName);

    const std::string& getCoordinatorName() const override { return fCoordinatorName; }
    // One line; a name read must be an identifier name.
    virtual bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                             const IObjectPtr& serializerObj);
    virtual size_t hash() const;
    virtual std::string toString() const;
    virtual bool operator==(const IObject& other) const;

protected:
    std::string fCoordinatorName;
};

} // namespace Vtl

#endif
