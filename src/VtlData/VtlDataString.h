/*
 * Declares a string kept as a data object, together with a small interface that gives access to
 * the string alone.
 */
#ifndef VTL_DATA_STRING_H
#define VTL_DATA_STRING_H

#include <string>

#include "VtlData/VtlData_abstract.h"

namespace Vtl {

// Lets a caller read the text of an object without depending on DataString or on the serialization
// interface.
class IDataString {
public:
    virtual ~IDataString() = default;
    virtual const std::string& getString() const = 0;
};

// A string as a data object; content: the string, one line.
class DataString : public virtual IDataString, public virtual Data_abstract {
public:
    static const std::string TYPENAME;

    static IObjectPtr factoryFromString(const std::string& str);
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(DataString* dataString);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    // The reference points into this object: it ends with the object, and its text changes when
    // DESERIALIZE reads new content.
    const std::string& getString() const override { return fString; }
    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;
    size_t hash() const override;
    std::string toString() const override;
    const std::string& typeName() const override { return TYPENAME; }
    bool operator==(const IObject& other) const override;

private:
    // Private, so that outside code has to use the factories, which set the deleter and register
    // the ID.
    explicit DataString(const std::string& str) : fString(str) {}

    std::string fString;
};

} // namespace Vtl

#endif
