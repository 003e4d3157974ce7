#ifndef VTL_OM_ACCESSOR_H
#define VTL_OM_ACCESSOR_H

#include <cstddef>
#include <memory>
#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"

namespace Vtl {

class MatchNode;
typedef std::shared_ptr<MatchNode> MatchNodePtr;

// How a reference access presents what it found: the first match; the one match or an Array of
// several; always an Array.
enum ReferenceType : int32_t {
    OM_REF_SELECTOR_FIRST_MATCH = 0,
    OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY = 1,
    OM_REF_SELECTOR_ARRAY = 2,
};

// The phase in which a function path segment calls a script function.
enum class FunctionPhase : int32_t { NONE = 0, IGNORE = 1, PROCESS = 2 };

// The typed handle through which native code reads and writes script values: one bound node
// (which may be missing), an optional scope and an optional argument list handed to every member
// access. Copies share the three pointers. Every operation but the _yielding ones is synchronous:
// member access runs to completion in a task of its own. Runtime thread only.
class OMAccessor {
public:
    // The hash of an accessor without a node.
    static constexpr size_t NO_NODE_HASH = 1122323;

    OMAccessor() = default;
    explicit OMAccessor(const IOMNodePtr& omNode) : fOMNode(omNode) {}
    virtual ~OMAccessor();
    OMAccessor(const OMAccessor&) = default;
    OMAccessor& operator=(const OMAccessor&) = default;

    // Member access by key or index (one member name, not a path), and by reference path.
    virtual bool accessOMNode(AccessType accessType, const std::string& attr, IOMNodePtr& omNode);
    virtual bool accessOMNode(AccessType accessType, size_t idx, IOMNodePtr& omNode);
    virtual void accessOMNode_yielding(const TaskPtr& task, bool& success, AccessType accessType,
                                       const std::string& attr, IOMNodePtr& omNode);
    virtual void accessOMNode_yielding(const TaskPtr& task, bool& success, AccessType accessType, size_t idx,
                                       IOMNodePtr& omNode);
    // A failed access leaves omNode null; a successful one without a match leaves it as it came
    // (a new Undefined node when it came null).
    virtual void accessOMNode_yielding(const TaskPtr& task, bool& success, AccessType accessType,
                                       const std::string& referenceStr, IOMNodePtr& omNode,
                                       ReferenceType referenceType);
    virtual bool accessOMNodeReadOnly(const std::string& attr, IOMNodePtr& omNode) const;
    virtual bool accessOMNodeReadOnly(size_t idx, IOMNodePtr& omNode) const;
    virtual void accessOMNodeReadOnly_yielding(const TaskPtr& task, bool& success, const std::string& attr,
                                               IOMNodePtr& omNode) const;
    virtual void accessOMNodeReadOnly_yielding(const TaskPtr& task, bool& success, size_t idx,
                                               IOMNodePtr& omNode) const;
    virtual void accessOMNodeReadOnly_yielding(const TaskPtr& task, bool& success, const std::string& referenceStr,
                                               IOMNodePtr& omNode, ReferenceType referenceType) const;
    // Reads a reference path (an accessor without a node gets an empty map first).
    virtual void get_yielding(const TaskPtr& task, IOMNodePtr& result, const std::string& referenceStr,
                              ReferenceType referenceType);

    // Typed getters: the bound node, a member by name, an element by index; each gives its
    // default when there is no node or member.
    virtual OMInt getAsBits() const;
    virtual OMInt getAsBits(const std::string& attr) const;
    virtual OMInt getAsBits(size_t idx) const;
    virtual bool getAsBool() const;
    virtual bool getAsBool(const std::string& attr) const;
    virtual bool getAsBool(size_t idx) const;
    virtual GUID getAsGUID() const;
    virtual GUID getAsGUID(const std::string& attr) const;
    virtual GUID getAsGUID(size_t idx) const;
    virtual OMFloat getAsNum() const;
    virtual OMFloat getAsNum(const std::string& attr) const;
    virtual OMFloat getAsNum(size_t idx) const;
    virtual std::string getAsString() const;
    virtual std::string getAsString(const std::string& attr) const;
    virtual std::string getAsString(size_t idx) const;
    virtual bool getBool() const;
    virtual bool getBool(const std::string& attr) const;
    virtual bool getBool(size_t idx) const;
    virtual OMDate getDate() const;
    virtual OMDate getDate(const std::string& attr) const;
    virtual OMDate getDate(size_t idx) const;
    virtual OMFloat getFloat() const;
    virtual OMFloat getFloat(const std::string& attr) const;
    virtual OMFloat getFloat(size_t idx) const;
    virtual GUID getGUID() const;
    virtual GUID getGUID(const std::string& attr) const;
    virtual GUID getGUID(size_t idx) const;
    virtual OMInt getInt() const;
    virtual OMInt getInt(const std::string& attr) const;
    virtual OMInt getInt(size_t idx) const;
    virtual IOMNodePtr getOMNode() const;
    virtual IOMNodePtr getOMNode(const std::string& attr) const;
    virtual IOMNodePtr getOMNode(size_t idx) const;
    virtual StringList getMapKeys() const;
    virtual std::string getString() const;
    virtual std::string getString(const std::string& attr) const;
    virtual std::string getString(size_t idx) const;
    virtual size_t getSize() const;
    virtual size_t getSize(const std::string& attr) const;
    virtual size_t getSize(size_t idx) const;
    virtual OMType getType() const;
    virtual OMType getType(const std::string& attr) const;
    virtual OMType getType(size_t idx) const;
    virtual size_t hash() const;

    // Setters. The node form changes the bound node in place (binding a new one when there is
    // none); the member forms bind a new map (by name) or array (by index) when there is no node.
    virtual bool set(bool b);
    virtual bool set(const std::string& attr, bool b);
    virtual bool set(size_t idx, bool b);
    virtual bool set(OMInt i);
    virtual bool set(const std::string& attr, OMInt i);
    virtual bool set(size_t idx, OMInt i);
    virtual bool set(OMFloat d);
    virtual bool set(const std::string& attr, OMFloat d);
    virtual bool set(size_t idx, OMFloat d);
    // Rebinds the accessor; no value is copied.
    virtual bool set(const IOMNodePtr& omNode);
    // With an empty holder the holder receives the member; with a node, that node becomes it.
    virtual bool set(const std::string& attr, IOMNodePtr& omNode);
    // The member becomes a new node holding a copy of the value.
    virtual bool set(const std::string& attr, const IOMNodePtr& omNode);
    virtual bool set(size_t idx, IOMNodePtr& omNode);
    virtual bool set(size_t idx, const IOMNodePtr& omNode);
    virtual bool set(const std::string& str);
    virtual bool set(const std::string& attr, const std::string& str);
    virtual bool set(size_t idx, const std::string& str);
    virtual bool set(const char* str);
    virtual bool set(const std::string& attr, const char* str);
    virtual bool set(size_t idx, const char* str);
    // Assigns the value to every node the path selects, creating what is missing on the way; on
    // success with a match the value holder receives the Array of the matched nodes.
    virtual void set_yielding(const TaskPtr& task, bool& success, const std::string& referenceStr,
                              IOMNodePtr& omNode);
    virtual bool setAccessorScope(const OMScopePtr& scope);
    virtual bool setAccessorArgumentList(const ResolvedArgumentListPtr& resolvedArgumentList);
    virtual bool setEmptyArray();
    virtual bool setEmptyArray(const std::string& attr);
    virtual bool setEmptyArray(size_t idx);
    virtual bool setEmptyMap();
    virtual bool setEmptyMap(const std::string& attr);
    virtual bool setEmptyMap(size_t idx);
    virtual bool setError();
    virtual bool setError(const std::string& attr);
    virtual bool setError(size_t idx);
    virtual bool setNaN();
    virtual bool setNaN(const std::string& attr);
    virtual bool setNaN(size_t idx);
    virtual bool setNull();
    virtual bool setNull(const std::string& attr);
    virtual bool setNull(size_t idx);
    virtual bool setUndefined();
    virtual bool setUndefined(const std::string& attr);
    virtual bool setUndefined(size_t idx);

    // The JSON-like text that messages, data objects and the session file carry; it reads back
    // into an equal value.
    virtual std::string stringify() const;
    virtual std::string stringify(const std::string& attr) const;
    virtual std::string stringify(size_t idx) const;
    // The display text.
    virtual std::string toString() const;
    virtual std::string toString(const std::string& attr) const;
    virtual std::string toString(size_t idx) const;
    // The `typeof` text; "error" without a node.
    virtual std::string typeOf() const;

    // The same node, or two nodes of equal value.
    bool operator==(const OMAccessor& other) const;

    // Reference paths: the segments of a path, the matcher chain it builds, its normalised text.
    static StringList parseReferenceSegments(const std::string& referenceStr);
    static StringList parseReferenceSegments(const std::string& referenceStr, std::string::const_iterator& position);
    static MatchNodePtr parseReference(const std::string& referenceStr);
    static std::string parseReference(const std::string& referenceStr, std::string::const_iterator& position);
    // The level quantifier and the expression of a regular-expression segment.
    static bool extractRegExpStr(const std::string& segmentRegExpStr, size_t& minMatchCount, size_t& maxMatchCount,
                                 std::string& regExpStr);

    static const std::string& functionPhaseToStr(FunctionPhase functionPhase);
    static FunctionPhase functionPhaseFromStr(const std::string& functionPhaseStr);

    // The text of a Float that reads back to the same double and as a Float (a whole one too,
    // -0.0 included), never as an integer literal.
    static std::string floatToText(OMFloat d);

protected:
    IOMNodePtr fOMNode;
    OMScopePtr fAccessorScope;
    ResolvedArgumentListPtr fAccessorArgumentList;

private:
    // The text forms of the bound node's value; `isStringify` chooses the wire form.
    std::string text(bool isStringify) const;
    IOMNodePtr readMember(const std::string& attr) const;
    IOMNodePtr readMember(size_t idx) const;
    // Binds a new container of that kind when there is no node.
    bool bindContainerIfNone(OMType type);
    template <typename Key>
    bool setMemberCopy(const Key& key, const IOMNodePtr& omNode);
};

} // namespace Vtl

#endif
