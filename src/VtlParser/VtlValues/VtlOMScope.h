#ifndef VTL_OM_SCOPE_H
#define VTL_OM_SCOPE_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

// How a scope's names reach its parent: 0 not at all; 1 reads only (a write of a name defined
// only above creates a shadowing variable here); 2 reads and writes.
enum ScopeRelationType : int32_t {
    SCOPE_RELATION_NONE = 0,
    SCOPE_RELATION_READ = 1,
    SCOPE_RELATION_READ_WRITE = 2,
};

// Where a read of a name in a scope found it, kept by the reader (the VM: one per instruction and
// run) so that reading the name again in that scope looks nothing up while every map the lookup
// went through is unchanged: the scope (by serial), and for each scope of the chain up to the one
// holding the name its map's identity and version, then that map's entry, read in place.
struct ScopeNameCache {
    // Hits in the scope itself and in its parent.
    static constexpr uint32_t MAX_LEVELS = 2;
    struct Level {
        uint64_t identity = 0;
        uint64_t version = 0;
    };
    // 0: nothing remembered.
    uint64_t scopeSerial = 0;
    uint32_t levelCount = 0;
    Level levels[MAX_LEVELS];
    IOMNodeMap::value_type* entry = nullptr;
};

// The variable table in which scripts are evaluated: a stored map whose members are the
// variables, linked to a parent scope (held strongly; a parent does not know its children) by a
// relation that decides whether names are read and written across the link. It also keeps the
// stack of the script files being evaluated in it.
class OMScope : public virtual OMStored {
public:
    // A root scope (relation 0).
    static OMScopePtr factory();
    // A new empty scope with exactly that parent and relation; null on failure.
    static OMScopePtr factory(const OMScopePtr& parent, ScopeRelationType relation);

    // For the factories only (the key is theirs): the scope and its control block in one block.
    OMScope(ConstructionKey, const OMScopePtr& parent, ScopeRelationType relation);
    ~OMScope() override;

    // A scope's variables close no cycle by being stored: a cycle through a scope needs the scope
    // stored as a value, which the store into the container notes.
    bool holdsVariables() const override { return true; }
    // A scope's type is its stored one: final, so that the bytecode's check of a frame's scope
    // (asked on nearly every instruction) is no virtual call.
    OMType getType() const final { return OMStored::getType(); }

    // GET reads through the (virtual) read-only resolution; SET and GET_CREATE write in the
    // first ancestor reached through relation-2 links that sees the name, else here.
    using OMStored::accessOMNodeResolved_yielding;
    void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                       const std::string& name, IOMNodePtr& omNode) override;
    // The own variable, else the first ancestor that resolves the name, climbing while the links
    // are not of relation 0.
    using OMStored::accessOMNodeReadOnlyResolved_yielding;
    void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               const std::string& name, IOMNodePtr& omNode) const override;

    // The same read without arguments, done at once while every scope it reaches is a plain
    // OMScope holding a map (their lookups never suspend): true when that decided the read, with
    // omNode the variable or null when no scope has it; false leaves it to the full resolution.
    // With a cache, the read remembers where the name was found and reads it from there while
    // the cache still holds (see ScopeNameCache); it gives exactly what the read without one
    // gives. The name must be the same at every call with one cache.
    bool readVariableAtOnce(const std::string& name, IOMNodePtr& omNode, ScopeNameCache* cache = nullptr) const
    {
        // (In line: a loop's reads hit their caches.)
        if (const IOMNodePtr* remembered = rememberedVariable(cache)) {
            omNode = *remembered;
            return true;
        }
        return readVariableLookingUp(name, omNode, cache);
    }
    // The variable that readVariableAtOnce with that cache gives, in place, where the cache holds
    // (else null: the read is to be done so): for a reader that uses the value at once.
    const IOMNodePtr* rememberedVariable(const ScopeNameCache* cache) const
    {
        return cache && cache->entry && isRemembered(*cache) && cache->entry->second ? &cache->entry->second
                                                                                     : nullptr;
    }
    // The scope's own variables, read in place (null when it is not a map), for a lookup of the
    // name: for a walk of a chain that knows more of its scopes than readVariableAtOnce can (the
    // bytecode's call frames).
    const IOMNodeMap* getVariables(const std::string& name) const { return variablesFor(name); }
    // The map as it is, without the bindings kept aside (see below): for its identity and version.
    const IOMNodeMap* getVariablesAsIs() const { return isPlainForVariables() ? ownMapAsIs() : nullptr; }

    // Whether a call of the name (a lookup with arguments) is one this scope answers itself, before
    // any variable of that name: a host's own functions. None for a plain scope.
    virtual bool answersCallItself(const std::string& name) const { return false; }
    // Whether every lookup without arguments, and every store, is a plain scope's: an OMScope, or a
    // scope of a class whose only difference is the calls it answers itself (answersCallItself).
    // (The flag first: a type_info of another class compares by its name.)
    bool isPlainForVariables() const { return fIsPlainButCalls || typeid(*this) == typeid(OMScope); }

    // A call's bindings of "this" (a copy of thisValue) and, when there are arguments, of
    // "arguments" (an array of copies of them), the last that OMCall::bindAtOnce stores, kept
    // aside as plain data: a call whose body never names them makes no node for them. They are
    // stored, as the binding would have stored them, before anything could see the map without
    // them: a lookup of either name, any other use of the map (its entries walked or copied, a
    // store of a new variable, ...). True when kept; false, nothing kept, when a value is not a
    // plain scalar held in its node, there are too many arguments, or the scope is not a plain one
    // without extras.
    bool deferThisAndArguments(const IOMNodePtr& thisValue, const IOMNodePtr* arguments, size_t argumentCount);
    // The same with the copies taken already (OMStored::takeScalarCopy).
    bool deferThisAndArguments(const ScalarCopy& thisCopy, const ScalarCopy* argumentCopies, size_t argumentCount);
    // Stores the bindings kept aside, if any.
    void storeDeferredBindings() const
    {
        if (fHasDeferredMembers) {
            storeDeferredMembers();
        }
    }
    // Whether a store of the variable (SET or GET_CREATE, without arguments) is this scope's own
    // store, done at once and without failing: a plain scope whose map holds the variable, which
    // it permits writing, and whose node is no member of a container (which the store's caller
    // would write as well).
    bool isOwnVariableStoredAtOnce(const std::string& name) const { return ownVariableStoredAtOnce(name) != nullptr; }
    // That variable when it is so, else null (with a cache, as the read above).
    const IOMNodePtr* ownVariableStoredAtOnce(const std::string& name, ScopeNameCache* cache = nullptr) const
    {
        // The scope's permissions and data-structure flag are not in its map: read each time.
        if (cache && cache->entry && cache->levelCount == 1 && isRememberedHere(*cache) && ! dataStructureFlag() &&
            (! extrasIfAny() || extrasIfAny()->permissions.empty())) {
            const IOMNodePtr& variable = cache->entry->second;
            if (variable && isNoMember(*variable)) {
                return &cache->entry->second;
            }
        }
        return ownVariableLookingUp(name, cache);
    }
    // Whether the node has no data-structure parent (a plain stored value has no link at all).
    static bool isNoMember(const IOMNode& node)
    {
        const OMStored* stored = node.asStored();
        return (stored && stored->isPlainValue()) || ! node.getDataStructureParent();
    }

    // The store of a variable that ownVariableStoredAtOnce(name, cache) gives, done as the
    // scope's store of it at once does it (SET or GET_CREATE of a value); false, and nothing
    // stored, when there is no such variable.
    bool storeOwnVariableAtOnce(const std::string& name, const IOMNodePtr& value, ScopeNameCache& cache);

    // While one lives on a thread, a scope that ends there leaves its map among the spare maps
    // (emptied, as a new map: another identity, the buckets of a new map's after its first entry)
    // when nothing else holds the map and they are few, and the next scope made there takes one:
    // a run that makes and ends a scope for every call allocates no map for each. The spare maps
    // are the maker's; the innermost MapReuse of the thread serves.
    class MapReuse {
    public:
        explicit MapReuse(std::vector<IOMNodeMapPtr>& spareMaps);
        ~MapReuse();
        MapReuse(const MapReuse&) = delete;
        MapReuse& operator=(const MapReuse&) = delete;

    private:
        std::vector<IOMNodeMapPtr>* fPrevious;
    };

    // The newest path of this scope's stack, else of the nearest ancestor that has one, else "".
    // The reference stays valid until the stack it points into changes.
    virtual const std::string& getCurScriptFilePath() const;
    virtual OMScopePtr getParentScope() const;
    virtual ScopeRelationType getParentScopeRelationType() const;
    virtual bool popScriptFilePath();
    // Pushes the absolute form of the path (relative paths against the working directory).
    virtual bool pushScriptFilePath(const std::string& path);

protected:
    OMScope(const OMScopePtr& parent, ScopeRelationType relation);
    // For a class that differs from OMScope only in answersCallItself (see isPlainForVariables).
    void setPlainButCalls() { fIsPlainButCalls = true; }

private:
    static constexpr size_t MAX_DEFERRED_ARGUMENTS = 4;
    static bool isDeferredName(const std::string& name)
    {
        return name.size() == 4 ? name == "this" : name.size() == 9 && name == "arguments";
    }
    // The map for a lookup of the name: the bindings kept aside are stored first when the name
    // is one of theirs.
    IOMNodeMap* variablesFor(const std::string& name) const
    {
        if (fHasDeferredMembers && isDeferredName(name)) {
            storeDeferredMembers();
        }
        return isPlainForVariables() ? ownMapAsIs() : nullptr;
    }
    void storeDeferredMembers() const override;
    // The lookups of readVariableAtOnce and ownVariableStoredAtOnce where their caches do not hold.
    bool readVariableLookingUp(const std::string& name, IOMNodePtr& omNode, ScopeNameCache* cache) const;
    const IOMNodePtr* ownVariableLookingUp(const std::string& name, ScopeNameCache* cache) const;

    // Whether the cache's scope is this one and the maps it went through are unchanged. (A map's
    // identity is its own among all maps ever made: the same identity is the same map.)
    bool isRemembered(const ScopeNameCache& cache) const
    {
        if (cache.levelCount == 1) {
            return isRememberedHere(cache);
        }
        if (cache.scopeSerial != fSerial) {
            return false;
        }
        // The chain is fixed for this scope: each level is the parent of the one before.
        const OMScope* scope = this;
        for (uint32_t level = 0; level < cache.levelCount; ++level) {
            // (A remembered lookup stored any bindings kept aside for its name.)
            const IOMNodeMap* map = scope->ownMapAsIs();
            const ScopeNameCache::Level& remembered = cache.levels[level];
            if (! map || map->getIdentity() != remembered.identity || map->getVersion() != remembered.version) {
                return false;
            }
            scope = scope->fParentScope.get();
        }
        return true;
    }
    // isRemembered of a cache of one level: the name found in this scope's own map.
    bool isRememberedHere(const ScopeNameCache& cache) const
    {
        const IOMNodeMap* map = ownMapAsIs();
        return cache.scopeSerial == fSerial && map && map->getIdentity() == cache.levels[0].identity &&
               map->getVersion() == cache.levels[0].version;
    }
    static uint64_t nextSerial();

    // This scope among all scopes ever made: a cache never takes another scope made at its
    // address for it.
    const uint64_t fSerial = nextSerial();
    OMScopePtr fParentScope;
    ScopeRelationType fParentScopeRelationType;
    bool fIsPlainButCalls = false;
    std::vector<std::string> fScriptFileStack;
    // The bindings kept aside while fHasDeferredMembers is set: "this", and "arguments" when
    // the count is not 0.
    ScalarCopy fDeferredThis;
    uint8_t fDeferredArgumentCount = 0;
    ScalarCopy fDeferredArguments[MAX_DEFERRED_ARGUMENTS];
};

// Scopes by name, made at a name's first use, at most the limit's count of them: past it the least
// recently used goes (a caller that names a new scope for each call must not grow the process
// without end). Not locked: its owner's lock guards it.
class NamedScopes {
public:
    explicit NamedScopes(Limit limit) : fLimit(limit) {}
    // The scope of the name; null when none can be made.
    OMScopePtr get(const std::string& name);
    size_t size() const { return fScopes.size(); }
    void clear()
    {
        fScopes.clear();
        fOrder.clear();
    }

private:
    Limit fLimit;
    // The names, the most recently used first.
    std::list<std::string> fOrder;
    std::unordered_map<std::string, std::pair<OMScopePtr, std::list<std::string>::iterator>> fScopes;
};

} // namespace Vtl

#endif
