#ifndef VTL_DATA_NULL_H
#define VTL_DATA_NULL_H

#include <string>

#include "VtlData/VtlData_abstract.h"

namespace Vtl {

// The absent object wherever an object is serialized: the type name "DataNull" alone.
class DataNull : public virtual Data_abstract {
public:
    static const std::string TYPENAME;
    // The one instance, from its first creation until the class state is dropped.
    static IObjectPtr fSingletonObj;

    static IObjectPtr factory();
    // Reads the (empty) content and gives the singleton.
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(DataNull* dataNull);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    const std::string& typeName() const override { return TYPENAME; }
    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;

private:
    DataNull() = default;
    static IObjectPtr newDataNull();
};

} // namespace Vtl

#endif
