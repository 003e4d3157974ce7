/*
 * Resolves variable names along a chain of scopes, each a map of its own values with a link to a
 * parent. A read tries the scope's own map first and then climbs through every link except
 * SCOPE_RELATION_NONE. A write stays here when the name is here, moves to an ancestor that can see
 * the name if the links up to it are SCOPE_RELATION_READ_WRITE, and otherwise creates the name
 * here. Both lookups are resumable step machines whose locals live in the task's frame. The stack
 * of script paths is separate, and its search ignores the relation.
 */
#include "VtlParser/VtlOMScope.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlOMExpression.h"
#include "VtlUtils/VtlDirs.h"

namespace Vtl {

// The node is made an empty map because the inherited lookups store the variables in it by name.
// Holding the parent pointer keeps the whole chain of ancestors alive as long as this scope.
OMScope::OMScope(const OMScopePtr& parent, ScopeRelationType relation)
    : OMStored(ConstructionKey()), fParentScope(parent), fParentScopeRelationType(relation)
{
    VTL_TRY
        SANITY_CHECK(setEmptyMap());
    VTL_CATCH
}

OMScope::~OMScope() = default;

// Makes a root scope: with no parent and relation NONE, both the read climb and the write climb
// end here.
OMScopePtr OMScope::factory()
{
    return factory(nullptr, SCOPE_RELATION_NONE);
}

// The result stays null when construction fails inside the guarded block, so callers have to check
// it.
OMScopePtr OMScope::factory(const OMScopePtr& parent, ScopeRelationType relation)
{
    OMScopePtr retVal;
    VTL_TRY
        retVal = OMScopePtr(new OMScope(parent, relation));
    VTL_CATCH
    return retVal;
}

OMScopePtr OMScope::getParentScope() const
{
    return fParentScope;
}

ScopeRelationType OMScope::getParentScopeRelationType() const
{
    return fParentScopeRelationType;
}

// Each successful push needs a matching popScriptFilePath, or the scope keeps reporting a script
// that has ended.
bool OMScope::pushScriptFilePath(const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        fScriptFileStack.push_back(Dirs::fullPath(path, Dirs::PATH_SEPARATOR));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMScope::popScriptFilePath()
{
    bool retVal = false;
    // The check comes first because pop_back on an empty container is undefined; an unmatched pop
    // returns false instead.
    VTL_TRY
        SANITY_CHECK(! fScriptFileStack.empty());
        fScriptFileStack.pop_back();
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Gives the innermost path of the nearest scope that has one: if this stack is empty and the
// parent's holds a then b, the answer is b. The reference points into that scope's stack, so copy
// it before anything is pushed or popped.
const std::string& OMScope::getCurScriptFilePath() const
{
    // Iterative, so that a long chain of scopes costs no stack.
    for (const OMScope* scope = this; scope; scope = scope->fParentScope.get()) {
        if (!scope->fScriptFileStack.empty()) {
            return scope->fScriptFileStack.back();
        }
    }
    return Utils::EMPTY_STR;
}

void OMScope::accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                    const ResolvedArgumentListPtr& resolvedArgumentList,
                                                    const std::string& name, IOMNodePtr& omNode) const
{
    // These locals live in the task's frame because a nested lookup may suspend and this method is
    // then entered again. The shared pointer also keeps the ancestor alive meanwhile.
    struct LocalVariableState : public virtual OMFunctionState {
        bool isOwnFound = false;
        bool isAncestorFound = false;
        OMScopePtr ancestor;
        ScopeRelationType link = SCOPE_RELATION_NONE;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // Cleared on the first entry only; clearing it on a resume could wipe out a result already
        // delivered.
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                OMStored::accessOMNodeReadOnlyResolved_yielding(task, frame->isOwnFound, scope, resolvedArgumentList,
                                                                name, omNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // An own entry ends the search, so it hides the same name further up. Here the
                // found flag alone decides, without a look at omNode.
                if (frame->isOwnFound) {
                    success = true;
                    frame.done();
                    break;
                }
                frame->ancestor = fParentScope;
                frame->link = fParentScopeRelationType;
                frame.goTo(2);
                break;
            case 2:
                // A scope of another relation is read through its own resolution, which climbs on.
                if (!frame->ancestor || frame->link == SCOPE_RELATION_NONE) {
                    frame.done();
                    break;
                }
                frame.goTo(3);
                break;
            case 3:
                frame->ancestor->accessOMNodeResolved_yielding(task, frame->isAncestorFound, scope,
                                                               resolvedArgumentList, AccessType::GET, name, omNode);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                // Unlike an own hit, an ancestor's hit counts only with a node; a null one lets
                // the climb go on.
                if (frame->isAncestorFound && omNode) {
                    success = true;
                    frame.done();
                    break;
                }
                // The link is read before the ancestor is replaced, since it belongs to the step
                // from this ancestor to its parent.
                frame->link = frame->ancestor->getParentScopeRelationType();
                frame->ancestor = frame->ancestor->getParentScope();
                frame.goTo(2);
                break;
            }
        }
    VTL_CATCH
}

void OMScope::accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                            const ResolvedArgumentListPtr& resolvedArgumentList,
                                            AccessType accessType, const std::string& name, IOMNodePtr& omNode)
{
    // Call points: 1 GET; 2 own lookup; 3 an ancestor's lookup; 4 the write delegated to that
    // ancestor; 5 the write here.
    struct LocalVariableState : public virtual OMFunctionState {
        bool isFound = false;
        bool isWritten = false;
        OMScopePtr ancestor;
        ScopeRelationType link = SCOPE_RELATION_NONE;
        IOMNodePtr lookupNode;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                if (accessType == AccessType::GET) {
                    frame.goTo(1);
                } else if (accessType == AccessType::SET || accessType == AccessType::GET_CREATE) {
                    frame.goTo(2);
                } else {
                    // An access type other than GET, SET and GET_CREATE ends here with success
                    // still false.
                    LOG_ERROR("unexpected accessType");
                    frame.done();
                }
                break;
            case 1:
                // The read writes straight into the caller's success and omNode, so nothing is
                // left to copy once it has finished.
                accessOMNodeReadOnlyResolved_yielding(task, success, scope, resolvedArgumentList, name, omNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            case 2:
                // The lookup result goes to lookupNode because omNode may hold the value to be
                // written, which the lookup would otherwise overwrite.
                OMStored::accessOMNodeReadOnlyResolved_yielding(task, frame->isFound, scope, resolvedArgumentList,
                                                                name, frame->lookupNode);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                if (frame->isFound) {
                    frame.goTo(5);
                    break;
                }
                frame->ancestor = fParentScope;
                frame->link = fParentScopeRelationType;
                frame.goTo(10);
                break;
            // Steps 10 and 11 make no call: 10 tests the link to the next ancestor, 11 moves one
            // scope up. When the climb ends without a write, step 5 stores the name in this scope.
            case 10:
                // Writes climb only through links of relation 2.
                if (!frame->ancestor || frame->link != SCOPE_RELATION_READ_WRITE) {
                    frame.goTo(5);
                    break;
                }
                // Emptied for each ancestor, so that GET_CREATE can't pick up a node left by an
                // earlier lookup.
                frame->lookupNode = nullptr;
                frame.goTo(3);
                break;
            case 3:
                frame->ancestor->accessOMNodeResolved_yielding(task, frame->isFound, scope, resolvedArgumentList,
                                                               AccessType::GET, name, frame->lookupNode);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                if (!frame->isFound) {
                    frame.goTo(11);
                    break;
                }
                // GET_CREATE keeps a node the caller supplied, else takes the one found, else a
                // new undefined one. Step 4 then stores it with SET, so it must not be null by
                // then.
                if (accessType == AccessType::GET_CREATE) {
                    if (!omNode) {
                        omNode = frame->lookupNode;
                    }
                    if (!omNode) {
                        omNode = OMStored::undefinedFactory();
                    }
                }
                frame.goTo(4);
                break;
            case 4:
                // The ancestor applies the same write rules itself. Say C links to B by
                // READ_WRITE, B links to A by a read link, and x is in A: SET x on C sees x
                // through B, but B may not climb to A, so B gets its own x and A keeps its value.
                frame->ancestor->accessOMNodeResolved_yielding(task, frame->isWritten, scope, resolvedArgumentList,
                                                               AccessType::SET, name, omNode);
                frame.returnedFrom(4);
                break;
            case OMFunctionState::finished(4):
                if (frame->isWritten) {
                    success = true;
                    frame.done();
                    break;
                }
                // A refused write moves on up the chain and ends here at the latest.
                frame.goTo(11);
                break;
            case 11:
                frame->link = frame->ancestor->getParentScopeRelationType();
                frame->ancestor = frame->ancestor->getParentScope();
                frame.goTo(10);
                break;
            case 5:
                OMStored::accessOMNodeResolved_yielding(task, success, scope, resolvedArgumentList, accessType, name,
                                                        omNode);
                frame.returnedFrom(5);
                break;
            case OMFunctionState::finished(5):
                // GET_CREATE reports success whatever the call in step 5 answered; for SET that
                // answer stands.
                if (accessType == AccessType::GET_CREATE) {
                    success = true;
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
