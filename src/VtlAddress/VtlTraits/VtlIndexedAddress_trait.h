#ifndef VTL_INDEXED_ADDRESS_TRAIT_H
#define VTL_INDEXED_ADDRESS_TRAIT_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"

namespace Vtl {

// The indices part of an address: service names, each followed by its number among the children
// of that name. The text always holds an even number of items, or none.
class IndexedAddress_trait : public virtual IIndexedAddress {
public:
    explicit IndexedAddress_trait(const std::string& indices);

    const std::string& getIndices() const override { return fIndices; }
    const StringList& getSplitIndices() const override { return fSplitIndices; }
    // One line; the text read is split again.
    virtual bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                             const IObjectPtr& serializerObj);
    virtual size_t hash() const;
    virtual std::string toString() const;
    virtual bool operator==(const IObject& other) const;

    // Splits the text at "/" and checks the items (names at even positions from 2 on, numbers
    // at odd positions); a bad item is logged and kept. An odd count gets a final "0", and the
    // text "/0".
    static void splitIndices(std::string& indices, StringList& splitIndices);

protected:
    std::string fIndices;
    StringList fSplitIndices;
};

} // namespace Vtl

#endif
