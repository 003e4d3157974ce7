#ifndef VTL_DATA_OM_H
#define VTL_DATA_OM_H

#include <memory>
#include <string>

#include "VtlData/VtlData_abstract.h"

namespace Vtl {

class IOMNode;
typedef std::shared_ptr<IOMNode> IOMNodePtr;

// A script value as a data object; content: the value's JSON text, one line ("null" without a
// value). The node is shared with whoever else holds it.
class DataOM : public virtual Data_abstract {
public:
    static const std::string TYPENAME;

    // A null node is accepted.
    static IObjectPtr factoryFromOMNode(IOMNodePtr omNode);
    static IObjectPtr factoryFromJSONStr(const std::string& jsonString);
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(DataOM* dataOM);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    size_t hash() const override;
    std::string toString() const override;
    const std::string& typeName() const override { return TYPENAME; }
    bool operator==(const IObject& other) const override;
    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;
    // The node's JSON text; the empty string without a node.
    virtual std::string stringify() const;

    IOMNodePtr getOMNode() const { return fOMNode; }

private:
    explicit DataOM(IOMNodePtr omNode) : fOMNode(omNode) {}

    // The conversions between a node and its JSON text: written by the typed accessor, read back
    // by the script parser; and the node's display text.
    static IOMNodePtr parseJSONStr(const std::string& jsonString);
    static bool stringifyNode(const IOMNodePtr& omNode, std::string& jsonString);
    // The text of the content line: the node's JSON text, "null" without a node; false (logged)
    // when the node has no text.
    bool contentText(std::string& jsonString) const;
    static std::string nodeToString(const IOMNodePtr& omNode);

    IOMNodePtr fOMNode;
};

} // namespace Vtl

#endif
