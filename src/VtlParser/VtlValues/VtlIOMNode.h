#ifndef VTL_IOM_NODE_H
#define VTL_IOM_NODE_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlValues/VtlBlockPool.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"
#include "VtlUtils/VtlUtils.h"

// The token table of the script language (declared with the stored values).
enum class Token : int32_t;

namespace Vtl {

class IOMNode;
class IOMNodeIterator;
class OMStored;
class OMExpression;
class FunctionSignature;
class OMScope;

typedef double OMFloat;

typedef std::shared_ptr<IOMNode> IOMNodePtr;
typedef std::shared_ptr<const IOMNode> ConstIOMNodePtr;
typedef std::weak_ptr<IOMNode> WeakIOMNodePtr;
typedef std::vector<IOMNodePtr> IOMNodeArray;
typedef std::shared_ptr<IOMNodeArray> IOMNodeArrayPtr;
// The members of a map node: a hash map of names to nodes that counts its changes. Maps are
// shared between nodes and changed by whoever holds them, so a reader that remembers an entry
// (the VM's name cache) checks the map's identity and version instead of looking the name up
// again: every insert, erase or replacement of the whole map raises the version, and those are
// only done through these members. A value replaced in an existing entry leaves the entry where
// it was and the version as it was: whoever remembers the entry reads the new value through it.
// Its entries come from the pool of their size (a map of many entries, or many maps of a few).
class IOMNodeMap : private std::unordered_map<std::string, IOMNodePtr, std::hash<std::string>,
                                              std::equal_to<std::string>,
                                              SmallObjectAllocator<std::pair<const std::string, IOMNodePtr>>> {
    using Base = std::unordered_map<std::string, IOMNodePtr, std::hash<std::string>, std::equal_to<std::string>,
                                    SmallObjectAllocator<std::pair<const std::string, IOMNodePtr>>>;

public:
    using Base::const_iterator;
    using Base::iterator;
    using Base::key_type;
    using Base::mapped_type;
    using Base::size_type;
    using Base::value_type;

    IOMNodeMap() = default;
    IOMNodeMap(std::initializer_list<value_type> values) : Base(values) {}
    // A copy is another map: its own identity, version 0.
    IOMNodeMap(const IOMNodeMap& other) : Base(other) {}
    IOMNodeMap(IOMNodeMap&& other) noexcept : Base(std::move(other)) { other.changed(); }
    IOMNodeMap& operator=(const IOMNodeMap& other)
    {
        Base::operator=(other);
        changed();
        return *this;
    }
    IOMNodeMap& operator=(IOMNodeMap&& other) noexcept
    {
        Base::operator=(std::move(other));
        changed();
        other.changed();
        return *this;
    }

    // Reads (and replacements of values in existing entries, through the iterators).
    using Base::begin;
    using Base::bucket_count;
    using Base::cbegin;
    using Base::cend;
    using Base::contains;
    using Base::count;
    using Base::empty;
    using Base::end;
    using Base::find;
    using Base::max_load_factor;
    using Base::reserve;
    using Base::size;
    const mapped_type& at(const key_type& key) const { return Base::at(key); }
    mapped_type& at(const key_type& key) { return Base::at(key); }
    bool operator==(const IOMNodeMap& other) const { return static_cast<const Base&>(*this) == other; }

    // Changes of the entries.
    mapped_type& operator[](const key_type& key) { return try_emplace(key).first->second; }
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args)
    {
        auto result = Base::try_emplace(key, std::forward<Args>(args)...);
        if (result.second) {
            changed();
        }
        return result;
    }
    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args)
    {
        auto result = Base::emplace(std::forward<Args>(args)...);
        if (result.second) {
            changed();
        }
        return result;
    }
    std::pair<iterator, bool> insert(const value_type& value)
    {
        auto result = Base::insert(value);
        if (result.second) {
            changed();
        }
        return result;
    }
    std::pair<iterator, bool> insert(value_type&& value)
    {
        auto result = Base::insert(std::move(value));
        if (result.second) {
            changed();
        }
        return result;
    }
    template <typename Value>
    std::pair<iterator, bool> insert_or_assign(const key_type& key, Value&& value)
    {
        auto result = Base::insert_or_assign(key, std::forward<Value>(value));
        if (result.second) {
            changed();
        }
        return result;
    }
    iterator erase(const_iterator position)
    {
        changed();
        return Base::erase(position);
    }
    iterator erase(iterator position)
    {
        changed();
        return Base::erase(position);
    }
    size_type erase(const key_type& key)
    {
        const size_type erased = Base::erase(key);
        if (erased) {
            changed();
        }
        return erased;
    }
    void clear() noexcept
    {
        Base::clear();
        changed();
    }
    void swap(IOMNodeMap& other) noexcept
    {
        Base::swap(other);
        changed();
        other.changed();
    }

    // The map emptied for another owner, as a new map (a new identity) that keeps its buckets.
    void renew() noexcept
    {
        clear();
        fIdentity = nextIdentity();
    }

    // This map among all maps ever made (on any thread): never the same for two maps, so that a
    // remembered map is known to be this one even when another now lives at its address.
    uint64_t getIdentity() const { return fIdentity; }
    // Raised by every change of the entries (an entry made or erased, the whole map replaced).
    uint64_t getVersion() const { return fVersion; }

private:
    void changed() noexcept { ++fVersion; }
    static uint64_t nextIdentity();

    uint64_t fIdentity = nextIdentity();
    uint64_t fVersion = 0;
};
typedef std::shared_ptr<IOMNodeMap> IOMNodeMapPtr;
typedef std::shared_ptr<IOMNodeIterator> IOMNodeIteratorPtr;
typedef std::shared_ptr<OMStored> OMStoredPtr;
typedef std::shared_ptr<const OMStored> ConstOMStoredPtr;
typedef std::shared_ptr<OMExpression> OMExpressionPtr;
typedef std::shared_ptr<FunctionSignature> FunctionSignaturePtr;
typedef std::shared_ptr<OMScope> OMScopePtr;
// The arguments of a call: evaluated (resolved) or as parsed (unresolved, possibly expressions).
// A null list means no argument list at all, which differs from an empty one.
typedef std::shared_ptr<IOMNodeArray> ResolvedArgumentListPtr;
typedef std::shared_ptr<IOMNodeArray> UnresolvedArgumentListPtr;

// The type of a value. The codes are stable: every type switch of the object model uses them.
enum class OMType : int32_t {
    Undefined = 1,
    Null = 2,
    Bool = 3,
    Date = 4,
    Int = 5,
    Float = 6,
    String = 7,
    Array = 8,
    Map = 9,
    Expression = 10,
    Error = 11,
    Function = 12,
    NaN = 13,
    GUID = 14,
};

// 0: parse time, when the node builders fold constant sub-expressions; 1: run time.
enum class ScriptPhase : int32_t { PARSE = 0, RUN = 1 };

// Per operand of a value operation: 0 keeps the operand, 1 lets a temporary become the result.
enum class NodeReuse : int32_t { KEEP = 0, REUSE = 1 };

// How a member is reached: read, write (create or replace), read creating a missing member.
enum class AccessType : int32_t { GET = 1, SET = 2, GET_CREATE = 3 };

// What an evaluation does with a wrapped return value: 0 unwraps it at its end, 1 passes it on.
enum class HandleReturnValue : int32_t { UNWRAP = 0, KEEP_WRAPPED = 1 };

// The names of a script function: entry 0 of the parameter list is the function's own name
// (empty for an anonymous function), then the parameters; and the names of its local variables.
class FunctionSignature {
public:
    static FunctionSignaturePtr factory();

    virtual ~FunctionSignature();

    virtual bool addLocalVariable(const std::string& localVariable);
    virtual bool addParameter(const std::string& parameter);
    virtual const StringList& getParameterList() const { return fParameterList; }
    virtual const std::unordered_set<std::string>& getLocalVariables() const { return fLocalVariables; }

private:
    FunctionSignature() = default;

    StringList fParameterList;
    std::unordered_set<std::string> fLocalVariables;
};

// Walks the members of a node: the elements of an array in order, the entries of a map in the
// map's own order; over any other value it is at its end at once.
class IOMNodeIterator {
public:
    typedef std::input_iterator_tag iterator_category;
    typedef IOMNode value_type;
    typedef std::ptrdiff_t difference_type;
    typedef IOMNode* pointer;
    typedef IOMNode& reference;

    virtual ~IOMNodeIterator() = default;

    virtual bool atEnd() const = 0;
    // The element's position in an array; SIZE_MAX for any other value.
    virtual size_t getIdx() const = 0;
    // The map key, or the array position as decimal text.
    virtual std::string getKey() const = 0;
    virtual IOMNodeIterator& operator++() = 0;
    virtual IOMNodePtr operator*() const = 0;
    // A copy of the iterator as it was; this one moves on.
    virtual IOMNodeIteratorPtr operator++(int) = 0;
};

// Every script value, scope and parsed expression is a node behind this interface, held in
// shared pointers; a node reaches its own pointer through the shared-from-this base.
class IOMNode : public virtual std::enable_shared_from_this<IOMNode> {
public:
    virtual ~IOMNode() = default;

    virtual bool atEnd(const IOMNodeArray::const_iterator& position) const = 0;
    virtual bool atEnd(const IOMNodeMap::const_iterator& position) const = 0;
    virtual IOMNodePtr clone(size_t cloneNestLevel) const = 0;
    virtual OMInt getAsBits() const = 0;
    virtual bool getAsBool() const = 0;
    virtual GUID getAsGUID() const = 0;
    virtual OMFloat getAsNum() const = 0;
    virtual std::string getAsString() const = 0;
    // The name of a plain identifier (an Expression holding an identifier without receiver);
    // the empty string for every other node.
    virtual std::string getAsIdentifier() const = 0;
    virtual bool getBool() const = 0;
    virtual IOMNodePtr getDataStructureParent() const = 0;
    virtual OMDate getDate() const = 0;
    virtual OMFloat getFloat() const = 0;
    virtual OMExpressionPtr getExpression() const = 0;
    virtual const std::string& getFunctionName() const = 0;
    virtual FunctionSignaturePtr getFunctionSignature() const = 0;
    virtual GUID getGUID() const = 0;
    virtual OMInt getInt() const = 0;
    virtual StringList getMapKeys() const = 0;
    virtual IOMNodeIteratorPtr getNodeIterator() const = 0;
    virtual OMStoredPtr getOMStoredPtr() = 0;
    // The node itself when it is a stored node (of any class built on one), else null: what a
    // dynamic_cast to OMStored gives, at the cost of a virtual call.
    virtual const OMStored* asStored() const = 0;
    // The path of keys from the root of the data structure down to this node, "/" before each.
    virtual std::string getSelector() const = 0;
    virtual size_t getSize() const = 0;
    virtual std::string getString() const = 0;
    virtual OMType getType() const = 0;
    virtual size_t hash() const = 0;
    virtual bool isDataStructure() const = 0;
    virtual bool isKeyword() const = 0;
    virtual bool isLValue() const = 0;
    virtual bool isResolved(ScriptPhase scriptPhase) const = 0;
    virtual bool isScalar() const = 0;
    virtual bool set(bool b) = 0;
    virtual bool set(OMFloat d) = 0;
    virtual bool set(OMInt i) = 0;
    virtual bool set(const std::string& str) = 0;
    virtual bool set(const char* str) = 0;
    virtual bool set(const IOMNodeArrayPtr& array) = 0;
    virtual bool set(const IOMNodeMapPtr& map) = 0;
    virtual bool set(const OMExpressionPtr& expression) = 0;
    virtual bool set(const FunctionSignaturePtr& functionSignature, const OMExpressionPtr& expression) = 0;
    virtual IOMNodePtr set(const IOMNode& other) = 0;
    virtual IOMNodePtr set(const IOMNodePtr& other) = 0;
    virtual bool setDataStructureParent(const IOMNodePtr& parent, const std::string& key) = 0;
    virtual bool setDate(OMDate d) = 0;
    virtual bool setEmptyArray() = 0;
    virtual bool setEmptyMap() = 0;
    virtual bool setError() = 0;
    virtual bool setIsDataStructure(bool isDataStructure) = 0;
    virtual bool setNaN() = 0;
    virtual bool setNull() = 0;
    virtual bool setNum(OMFloat d) = 0;
    virtual bool setTo(const IOMNode& fromOMNode, size_t cloneNestLevel) = 0;
    virtual bool setUndefined() = 0;
    virtual std::string toString() const = 0;

    // Member access by index and by key. The blocking forms run the resumable ones to completion
    // in a task of their own; GET reads, SET stores the given node (or the existing member, or a
    // new Undefined node), GET_CREATE reads and creates a missing member.
    virtual bool accessOMNodeResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                      AccessType accessType, size_t idx, IOMNodePtr& omNode) = 0;
    virtual bool accessOMNodeResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                      AccessType accessType, const std::string& attr, IOMNodePtr& omNode) = 0;
    virtual void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               AccessType accessType, size_t idx, IOMNodePtr& omNode) = 0;
    virtual void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               AccessType accessType, const std::string& attr, IOMNodePtr& omNode) = 0;
    virtual void accessOMNodeUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                 const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                                 AccessType accessType, size_t idx, IOMNodePtr& omNode) = 0;
    virtual void accessOMNodeUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                 const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                                 AccessType accessType, const std::string& attr,
                                                 IOMNodePtr& omNode) = 0;
    virtual bool accessOMNodeReadOnlyResolved(const OMScopePtr& scope,
                                              const ResolvedArgumentListPtr& resolvedArgumentList,
                                              const std::string& attr, IOMNodePtr& omNode) const = 0;
    virtual bool accessOMNodeReadOnlyResolved(const OMScopePtr& scope,
                                              const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                                              IOMNodePtr& omNode) const = 0;
    virtual void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                       const ResolvedArgumentListPtr& resolvedArgumentList,
                                                       const std::string& attr, IOMNodePtr& omNode) const = 0;
    virtual void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                       const ResolvedArgumentListPtr& resolvedArgumentList,
                                                       size_t idx, IOMNodePtr& omNode) const = 0;
    virtual void accessOMNodeReadOnlyUnresolved_yielding(const TaskPtr& task, bool& success,
                                                         const OMScopePtr& scope,
                                                         const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                                         size_t idx, IOMNodePtr& omNode) const = 0;
    virtual void accessOMNodeReadOnlyUnresolved_yielding(const TaskPtr& task, bool& success,
                                                         const OMScopePtr& scope,
                                                         const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                                         const std::string& attr, IOMNodePtr& omNode) const = 0;
    virtual bool clear() = 0;
    virtual bool containsKey(const std::string& attr) const = 0;
    virtual bool containsKey(size_t idx) const = 0;
    virtual bool deleteOMNode(size_t idx) const = 0;
    virtual bool deleteOMNode(const std::string& attr) const = 0;
    virtual void eval_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                               HandleReturnValue handleReturnValue) = 0;
    virtual size_t getDataStructureIdx() const = 0;
    virtual std::string getDataStructureKey() const = 0;
    virtual IOMNodePtr getOMNode(size_t idx) const = 0;
    virtual IOMNodePtr getOMNode(const std::string& attr) const = 0;
    virtual IOMNodePtr pop() = 0;
    virtual bool push(const IOMNodePtr& omNode) = 0;
    virtual IOMNodePtr setSync(const std::string& attr, IOMNodePtr& fromOMNode) = 0;
    virtual IOMNodePtr setSync(size_t idx, IOMNodePtr& fromOMNode) = 0;
    virtual IOMNodePtr setSyncToCloned(const std::string& attr, const IOMNodePtr& fromOMNode) = 0;
    virtual IOMNodePtr setSyncToCloned(size_t idx, const IOMNodePtr& fromOMNode) = 0;
    virtual void set_yielding(const TaskPtr& task, IOMNodePtr& result, const std::string& attr,
                              const IOMNodePtr& fromOMNode) = 0;
    virtual void set_yielding(const TaskPtr& task, IOMNodePtr& result, size_t idx, const IOMNodePtr& fromOMNode) = 0;
    virtual void setAndAccess_yielding(const TaskPtr& task, bool& success, IOMNodePtr& omNode) = 0;
    virtual void setAndAccess_yielding(const TaskPtr& task, bool& success, const std::string& attr,
                                       IOMNodePtr& fromOMNode) = 0;
    virtual void setAndAccess_yielding(const TaskPtr& task, bool& success, size_t idx, IOMNodePtr& fromOMNode) = 0;
    // Comparisons of this node's value with the other's (==, !=, >, <); false whenever the
    // comparison gives no Bool. With REUSE the other node's stored node receives the answer.
    virtual bool cmpOp_EQ(IOMNode& other, NodeReuse reuse = NodeReuse::KEEP) = 0;
    virtual bool cmpOp_GT(IOMNode& other, NodeReuse reuse = NodeReuse::KEEP) = 0;
    virtual bool cmpOp_LT(IOMNode& other, NodeReuse reuse = NodeReuse::KEEP) = 0;
    virtual bool cmpOp_NE(IOMNode& other, NodeReuse reuse = NodeReuse::KEEP) = 0;
    // Predicates of expression values: a keyword node with that token; a value that a `return`
    // wrapped (a unary return node around it).
    virtual bool isKeywordToken(Token token) const = 0;
    virtual bool isWrappedReturnValue() const = 0;
    // A returned value travels wrapped in a unary return node; wrapping a wrapped value changes
    // nothing, unwrapping removes every layer (a plain value unwraps to itself).
    virtual OMStoredPtr wrapReturnValue() = 0;
    virtual IOMNodePtr unwrapReturnValue() = 0;
};

} // namespace Vtl

#endif
