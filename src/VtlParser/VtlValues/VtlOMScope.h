#ifndef VTL_OM_SCOPE_H
#define VTL_OM_SCOPE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

// How a scope's names reach its parent: 0 not at all; 1 reads only (a write of a name defined
// only above creates a shadowing variable here); 2 reads and writes.
enum ScopeRelationType : int32_t {
    SCOPE_RELATION_NONE = 0,
    SCOPE_RELATION_READ = 1,
    SCOPE_RELATION_READ_WRITE = 2,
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
    bool readVariableAtOnce(const std::string& name, IOMNodePtr& omNode) const;
    // Whether a store of the variable (SET or GET_CREATE, without arguments) is this scope's own
    // store, done at once and without failing: a plain scope whose map holds the variable, which
    // it permits writing, and whose node is no member of a container (which the store's caller
    // would write as well).
    bool isOwnVariableStoredAtOnce(const std::string& name) const { return ownVariableStoredAtOnce(name) != nullptr; }
    // That variable when it is so, else null.
    const IOMNodePtr* ownVariableStoredAtOnce(const std::string& name) const;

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

private:
    OMScopePtr fParentScope;
    ScopeRelationType fParentScopeRelationType;
    std::vector<std::string> fScriptFileStack;
};

} // namespace Vtl

#endif
