#ifndef VTL_DATA_ABSTRACT_H
#define VTL_DATA_ABSTRACT_H

#include <memory>
#include <string>

#include "VtlObject/VtlObject.h"

namespace Vtl {

// The direction of a content operation.
enum class SerializeDeserialize : int {
    SERIALIZE = 0,
    DESERIALIZE = 1,
};

// An object that writes itself to a serializer and is rebuilt from one.
class IData : public virtual IObject {
public:
    // Writes or reads the content: the lines that follow the type-name line.
    virtual bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                             const IObjectPtr& serializerObj) = 0;
    // Writes the whole object: the type-name line, then the content.
    virtual bool serialize(const IObjectPtr& serializerObj) const = 0;
};

typedef std::shared_ptr<IData> IDataPtr;
typedef std::shared_ptr<const IData> ConstIDataPtr;

// The base of every serializable class. Every serialized object starts with its type name, so a
// reader rebuilds any class that has a deserialization factory without knowing what comes.
class Data_abstract : public virtual Object, public virtual IData {
public:
    // Writes obj type-prefixed; an absent object, or one that is not a data object, is written as
    // the DataNull singleton.
    static bool serialize(ConstIObjectPtr obj, const IObjectPtr& serializerObj);
    // The serialized text of obj made with the default serializer; the empty string when a write
    // failed (never a truncated text).
    static std::string serializeToStr(ConstIObjectPtr obj);
    // The object rebuilt from a serialized text; null for "DataNull" and on failure.
    static IObjectPtr deserializeFromStr(const std::string& str);
    // Reads one type-prefixed object from a reading serializer; null for "DataNull" and on failure.
    static IObjectPtr factoryFromTypePrefixedSerialized(const IObjectPtr& serializerObj);
    // As factoryFromTypePrefixedSerialized, telling a "DataNull" (true, obj null) from a failure
    // (false): content readers use it for nested objects, which must not come back half-read.
    // A failure of a nested object has been logged by then: the caller fails without a line.
    // acceptTypeName, when given, limits which classes may be read here (an address slot
    // takes addresses only), before any of them is built.
    static bool deserializeTypePrefixed(const IObjectPtr& serializerObj, IObjectPtr& obj,
                                        bool (*acceptTypeName)(const std::string& typeName) = nullptr);

    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;
    bool serialize(const IObjectPtr& serializerObj) const override;

protected:
    Data_abstract() = default;
};

// Whether two fields of value objects that hold objects match, for operator==: both hold the same
// object (both absent included), or both hold objects that compare equal.
inline bool objectFieldsMatch(const ConstIObjectPtr& first, const ConstIObjectPtr& second)
{
    return first == second || (first && second && *first == *second);
}

} // namespace Vtl

// Defines `IObjectPtr Class::factoryFromSerialized(const IObjectPtr& serializerObj)` for a class
// whose content operation rebuilds the object: a placeholder made by the placeholder expression
// (as a Class named var, the name in its check text) reads its content from the serializer;
// "cannot deserialize" and null when that fails, otherwise the result expression.
#define VTL_DEFINE_FACTORY_FROM_SERIALIZED(Class, var, result, ...)                                   \
    IObjectPtr Class::factoryFromSerialized(const IObjectPtr& serializerObj)                          \
    {                                                                                                 \
        IObjectPtr retVal;                                                                            \
        VTL_TRY                                                                                       \
            ASSIGN_TYPED(Class, var, __VA_ARGS__);                                                    \
            if (!var->serializeDeserializeContent(SerializeDeserialize::DESERIALIZE, serializerObj)) { \
                if (!DeserializationFactoryWrapperClass::isRebuildFailureReported()) {                \
                    LOG_ERROR("cannot deserialize");                                                  \
                }                                                                                     \
                break;                                                                                \
            }                                                                                         \
            retVal = result;                                                                          \
        VTL_CATCH                                                                                     \
        return retVal;                                                                                \
    }

#endif
