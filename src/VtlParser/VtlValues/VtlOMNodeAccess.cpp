// Member access and assignment of a node.

#include "VtlParser/VtlValues/VtlOMNode.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptTasks.h"
#include "VtlParser/VtlValues/VtlAccessOMNodeTaskTemplate.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Member access and assignment
// ---------------------------------------------------------------------------------------------

namespace {

// The result of a failed default access: a new Error node.
void setNewErrorNode(IOMNodePtr& omNode)
{
    VTL_TRY
        omNode = OMStored::undefinedFactory();
        SANITY_CHECK(omNode);
        // setError turns this new node into the Error in place. Each failure gets a node of its
        // own, so a caller that later changes its result touches no other.
        SANITY_CHECK(omNode->setError());
    VTL_CATCH
}

} // namespace

// Serves both key types: the type of key picks the index or the name form of the read-only access.
// That call is virtual, so a node kind that overrides just the read-only form answers GET through
// here as well.
template <typename Key>
void OMNode::accessResolvedDefault_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                            const ResolvedArgumentListPtr& resolvedArgumentList,
                                            AccessType accessType, const Key& key, IOMNodePtr& omNode)
{
    // The function is entered again from its top on each resume, so what must outlive a suspension
    // is kept in this state and not in a local variable.
    struct LocalVariableState : public virtual OMFunctionState {
        bool isRead = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // Just the first entry sets the default answer. A resumed entry must leave success alone,
        // since a step before the suspension may have written it.
        if (frame.isFresh()) {
            success = false;
        }
        // Each round runs one step. A case that makes a yielding call ends with returnedFrom(N),
        // and the code that needs the call's answer stands under finished(N); it must not move up
        // behind the call, which may have returned only because it was suspended.
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                if (accessType == AccessType::GET) {
                    frame.goTo(1);
                    break;
                }
                // SET passes this test as well and goes straight to done: success is still false
                // from the first entry, and omNode still holds the value the caller wanted stored.
                if (accessType == AccessType::GET_CREATE) {
                    setNewErrorNode(omNode);
                }
                frame.done();
                break;
            case 1:
                accessOMNodeReadOnlyResolved_yielding(task, frame->isRead, scope, resolvedArgumentList, key, omNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // The answer is handed on here, after the read has ended, so the caller's success
                // stays false while the read is suspended.
                success = frame->isRead;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Works in two stages: the arguments are resolved into a list kept in the frame, then the virtual
// resolved access of this node runs with that list. An override of the resolved access therefore
// gets finished values and need not evaluate anything itself.
template <typename Key>
void OMNode::accessUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const UnresolvedArgumentListPtr& unresolvedArgumentList, AccessType accessType,
                                       const Key& key, IOMNodePtr& omNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        // Filled by step 1 and read by step 2. It has to stay here while step 2 is suspended,
        // because the access is given this list again when it resumes.
        ResolvedArgumentListPtr resolvedArgumentList;
        bool isAllResolved = false;
    };
    VTL_TRY
        // Without arguments it is the resolved access itself: the callee keeps the frame (and
        // is called the same way again on every resume).
        if (! unresolvedArgumentList) {
            // This path has no frame to tell a first entry from a resumed one, so it does not
            // reset success; that is left to the callee.
            accessOMNodeResolved_yielding(task, success, scope, nullptr, accessType, key, omNode);
            // Leaves the VTL_TRY block, as every break outside a loop or switch does in these
            // methods.
            break;
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(unresolvedArgumentList ? 1 : 2);
                break;
            case 1:
                // The arguments are read with GET whatever accessType is: a SET or GET_CREATE is
                // meant for the member, not for the values that are passed along.
                OMNode::resolveArgumentList_yielding(task, frame->resolvedArgumentList, AccessType::GET,
                                                     unresolvedArgumentList, frame->isAllResolved, scope,
                                                     ScriptPhase::RUN);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // One argument that did not resolve ends the access here: success is still false
                // from the first entry and omNode was not touched.
                if (!frame->isAllResolved) {
                    frame.done();
                    break;
                }
                frame.goTo(2);
                break;
            case 2:
                // success goes straight to the callee, so nothing is left to copy in finished(2).
                accessOMNodeResolved_yielding(task, success, scope, frame->resolvedArgumentList, accessType, key,
                                              omNode);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

template <typename Key>
void OMNode::accessReadOnlyUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                               const Key& key, IOMNodePtr& omNode) const
{
    // Has no members: the frame is needed just for the resume point, as the callee writes its
    // answers directly into the caller's success and omNode.
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // Tested before the move to step 1, so a refused call never reaches the access and
                // leaves omNode as it was. The test is on the pointer, which is why an empty list
                // is refused like a full one.
                SANITY_CHECK(! unresolvedArgumentList);
                frame.goTo(1);
                break;
            case 1:
                // The check above has shown that there are no arguments, so null is passed in
                // place of the list.
                accessOMNodeReadOnlyResolved_yielding(task, success, scope, nullptr, key, omNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// fromOMNode works in both directions: it brings the value to store, and the SET access uses the
// same holder to hand back the member.
template <typename Key>
void OMNode::setAndAccessMember_yielding(const TaskPtr& task, bool& success, const Key& key, IOMNodePtr& fromOMNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fromOMNode);
                // A node stored as its own member would be its own parent, and a walk up the
                // parents, as getSelector makes, would not come to a root. Only this direct case
                // is caught here; a longer ring is not looked for.
                SANITY_CHECK(this != fromOMNode.get());
                frame.goTo(1);
                break;
            case 1:
                // Neither a scope nor arguments take part in storing a member. On a node kind that
                // keeps the default access, SET does nothing, so success stays false.
                accessOMNodeResolved_yielding(task, success, nullptr, nullptr, AccessType::SET, key, fromOMNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Makes the copy in step 0 and stores it in step 1 through setAndAccess_yielding. The caller's
// result carries the copy between the two steps, so it must stay in place until the task has
// finished this call.
template <typename Key>
void OMNode::setMember_yielding(const TaskPtr& task, IOMNodePtr& result, const Key& key, const IOMNodePtr& fromOMNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool isSet = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(this != fromOMNode.get());
                SANITY_CHECK(fromOMNode);
                // Copied in a step of its own, so that a resume during the store goes on with this
                // copy and does not make a second one. The caller's node is not linked into this
                // structure.
                result = fromOMNode->clone(0);
                frame.goTo(1);
                break;
            case 1:
                // result goes in as the copy and comes out as the stored member.
                setAndAccess_yielding(task, frame->isSet, key, result);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                // The frame is finished before the check, so a failed check does not leave the
                // step open. The frame's state can still be read after done.
                frame.done();
                const bool success = frame->isSet;
                SANITY_CHECK(success);
                break;
            }
            }
        }
    VTL_CATCH
}

void OMNode::accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                           const ResolvedArgumentListPtr& resolvedArgumentList,
                                           AccessType accessType, size_t idx, IOMNodePtr& omNode)
{
    accessResolvedDefault_yielding(task, success, scope, resolvedArgumentList, accessType, idx, omNode);
}

void OMNode::accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                           const ResolvedArgumentListPtr& resolvedArgumentList,
                                           AccessType accessType, const std::string& attr, IOMNodePtr& omNode)
{
    accessResolvedDefault_yielding(task, success, scope, resolvedArgumentList, accessType, attr, omNode);
}

void OMNode::accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                   const ResolvedArgumentListPtr& resolvedArgumentList,
                                                   const std::string& attr, IOMNodePtr& omNode) const
{
    // The refusal needs no other node and cannot suspend, so it works without a frame and is
    // complete after one call. The same holds for the form by index.
    success = false;
    setNewErrorNode(omNode);
}

void OMNode::accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                   const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                                                   IOMNodePtr& omNode) const
{
    success = false;
    setNewErrorNode(omNode);
}

void OMNode::accessOMNodeUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                             const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                             AccessType accessType, size_t idx, IOMNodePtr& omNode)
{
    accessUnresolved_yielding(task, success, scope, unresolvedArgumentList, accessType, idx, omNode);
}

void OMNode::accessOMNodeUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                             const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                             AccessType accessType, const std::string& attr, IOMNodePtr& omNode)
{
    accessUnresolved_yielding(task, success, scope, unresolvedArgumentList, accessType, attr, omNode);
}

void OMNode::accessOMNodeReadOnlyUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                     const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                                     size_t idx, IOMNodePtr& omNode) const
{
    accessReadOnlyUnresolved_yielding(task, success, scope, unresolvedArgumentList, idx, omNode);
}

void OMNode::accessOMNodeReadOnlyUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                     const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                                     const std::string& attr, IOMNodePtr& omNode) const
{
    accessReadOnlyUnresolved_yielding(task, success, scope, unresolvedArgumentList, attr, omNode);
}

namespace {

// A plain stored value (not a scope or another kind of node) reads its members at once and never
// suspends, so its blocking reads need no task of their own.
const OMStored* plainStoredValue(const OMNode& node)
{
    // typeid compares the exact dynamic type. A cast would also accept classes derived from
    // OMStored, such as scopes, whose member access may be overridden and may suspend.
    return typeid(node) == typeid(OMStored) ? node.asStored() : nullptr;
}

// As OMStored::accessOMNodeReadOnlyResolved_yielding by index.
bool readPlainElement(const OMStored& stored, const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                      IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        omNode = nullptr;
        // Arguments make no sense for a plain element, so a list, even an empty one, is refused.
        // The holder was cleared first: a failed read here gives null, not the Error node that the
        // default yielding access gives.
        if (resolvedArgumentList || stored.getType() != OMType::Array) {
            break;
        }
        const IOMNodeArrayPtr array = stored.getArray();
        SANITY_CHECK_AS("fArray", array);
        // For an array of 3 elements the indexes 0 to 2 pass, while 3 and also SIZE_MAX end here
        // with false.
        if (idx >= array->size()) {
            break;
        }
        // The element itself is shared, not copied: a change made through omNode shows in the
        // array.
        omNode = (*array)[idx];
        SANITY_CHECK(omNode);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// As OMStored::accessOMNodeReadOnlyResolved_yielding by key: a numeric key reads an array element.
bool readPlainMember(const OMStored& stored, const ResolvedArgumentListPtr& resolvedArgumentList,
                     const std::string& attr, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        if (!resolvedArgumentList && stored.getType() == OMType::Array && Utils::isNumeric(attr)) {
            // On an array the key "2" reads the element at index 2. On a map the same key is not
            // converted but looked up as text below.
            retVal = readPlainElement(stored, nullptr, Utils::toSize_t(attr), omNode);
            break;
        }
        omNode = nullptr;
        if (resolvedArgumentList || stored.getType() != OMType::Map) {
            break;
        }
        const IOMNodeMapPtr map = stored.getMap();
        SANITY_CHECK_AS("fMap", map);
        // find is used so that asking for a missing key adds no entry to the map.
        auto found = map->find(attr);
        if (found == map->end()) {
            break;
        }
        omNode = found->second;
        SANITY_CHECK(omNode);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace

// The blocking counterpart of the yielding access, run through a task. Unlike the read-only forms
// below it has no direct path for plain values, since accessType may ask for SET or GET_CREATE and
// not just for a read.
bool OMNode::accessOMNodeResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                  AccessType accessType, size_t idx, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        retVal = AccessOMNodeResolvedByIdxTask::call(*this, scope, resolvedArgumentList, accessType, idx, omNode);
    VTL_CATCH
    return retVal;
}

bool OMNode::accessOMNodeResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                  AccessType accessType, const std::string& attr, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        retVal = AccessOMNodeResolvedByAttrTask::call(*this, scope, resolvedArgumentList, accessType, attr, omNode);
    VTL_CATCH
    return retVal;
}

bool OMNode::accessOMNodeReadOnlyResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                          const std::string& attr, IOMNodePtr& omNode) const
{
    bool retVal = false;
    VTL_TRY
        if (const OMStored* plain = plainStoredValue(*this)) {
            // Must give the same answers as the yielding read of a stored value, because which of
            // the two paths runs depends only on the node's exact type.
            retVal = readPlainMember(*plain, resolvedArgumentList, attr, omNode);
            break;
        }
        // Scopes and other node kinds may suspend while they read, so their yielding access needs
        // a task to run in.
        retVal = AccessOMNodeReadOnlyResolvedByAttrTask::call(*this, scope, resolvedArgumentList, attr, omNode);
    VTL_CATCH
    return retVal;
}

bool OMNode::accessOMNodeReadOnlyResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                          size_t idx, IOMNodePtr& omNode) const
{
    bool retVal = false;
    VTL_TRY
        if (const OMStored* plain = plainStoredValue(*this)) {
            retVal = readPlainElement(*plain, resolvedArgumentList, idx, omNode);
            break;
        }
        retVal = AccessOMNodeReadOnlyResolvedByIdxTask::call(*this, scope, resolvedArgumentList, idx, omNode);
    VTL_CATCH
    return retVal;
}

void OMNode::set_yielding(const TaskPtr& task, IOMNodePtr& result, const std::string& attr,
                          const IOMNodePtr& fromOMNode)
{
    setMember_yielding(task, result, attr, fromOMNode);
}

void OMNode::set_yielding(const TaskPtr& task, IOMNodePtr& result, size_t idx, const IOMNodePtr& fromOMNode)
{
    setMember_yielding(task, result, idx, fromOMNode);
}

// Replaces the content of this node and keeps its identity: whoever already holds this node sees
// the new value.
void OMNode::setAndAccess_yielding(const TaskPtr& task, bool& success, IOMNodePtr& omNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        // A strong reference for the length of the call, so that this node cannot go away while
        // its content and the caller's holder are replaced.
        IOMNodePtr thisNode;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // Nothing in this step suspends, so the frame is finished first and each break
                // below then ends the loop.
                frame.done();
                frame->thisNode = shared_from_this();
                // Setting a node to itself copies nothing; omNode keeps this node and success
                // stays false.
                if (omNode.get() == this) {
                    break;
                }
                SANITY_CHECK(omNode);
                setTo(*omNode, 0);
                // Must follow the copy: until then omNode holds the source, and this assignment
                // may release the last reference to it.
                omNode = frame->thisNode;
                success = true;
                break;
            }
        }
    VTL_CATCH
}

void OMNode::setAndAccess_yielding(const TaskPtr& task, bool& success, const std::string& attr,
                                   IOMNodePtr& fromOMNode)
{
    setAndAccessMember_yielding(task, success, attr, fromOMNode);
}

void OMNode::setAndAccess_yielding(const TaskPtr& task, bool& success, size_t idx, IOMNodePtr& fromOMNode)
{
    setAndAccessMember_yielding(task, success, idx, fromOMNode);
}

// Stores the given node itself, without a copy, so the caller and the structure may share it
// afterwards. Use setSyncToCloned where the caller's node has to stay independent.
IOMNodePtr OMNode::setSync(const std::string& attr, IOMNodePtr& fromOMNode)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(this != fromOMNode.get());
        SANITY_CHECK(IScriptTasks::get());
        // fromOMNode is passed as the holder and may be another node after the call, namely the
        // member as it was stored.
        if (!IScriptTasks::get()->setAndAccess(*this, attr, fromOMNode)) {
            break;
        }
        retVal = shared_from_this();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMNode::setSync(size_t idx, IOMNodePtr& fromOMNode)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(this != fromOMNode.get());
        SANITY_CHECK(IScriptTasks::get());
        if (!IScriptTasks::get()->setAndAccess(*this, idx, fromOMNode)) {
            break;
        }
        // As the form by name: this node on success.
        retVal = shared_from_this();
    VTL_CATCH
    return retVal;
}

// Differs from setSync in two ways: the value is copied first, so fromOMNode is not changed, and
// the member is returned instead of this node.
IOMNodePtr OMNode::setSyncToCloned(const std::string& attr, const IOMNodePtr& fromOMNode)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(this != fromOMNode.get());
        SANITY_CHECK(fromOMNode);
        IOMNodePtr clonedNode = fromOMNode->clone(0);
        SANITY_CHECK(IScriptTasks::get());
        if (!IScriptTasks::get()->setAndAccess(*this, attr, clonedNode)) {
            break;
        }
        // By now setAndAccess has put the member into clonedNode, so this is the node in the
        // structure and not necessarily the copy made above.
        retVal = clonedNode;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMNode::setSyncToCloned(size_t idx, const IOMNodePtr& fromOMNode)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(this != fromOMNode.get());
        SANITY_CHECK(fromOMNode);
        IOMNodePtr clonedNode = fromOMNode->clone(0);
        SANITY_CHECK(IScriptTasks::get());
        if (!IScriptTasks::get()->setAndAccess(*this, idx, clonedNode)) {
            break;
        }
        retVal = clonedNode;
    VTL_CATCH
    return retVal;
}

// Answers for maps only. An array gives false even for a numeric key such as "1", although a read
// by that key would find the element; the overload by index is the one for arrays.
bool OMNode::containsKey(const std::string& attr) const
{
    bool retVal = false;
    VTL_TRY
        if (getType() != OMType::Map) {
            break;
        }
        // Only receives the member that the read hands out; it is dropped again at the end.
        IOMNodePtr scratch;
        retVal = accessOMNodeReadOnlyResolved(nullptr, nullptr, attr, scratch);
    VTL_CATCH
    return retVal;
}

// Compares the index with the size and reads no element: with 3 elements, 2 gives true and 3 gives
// false.
bool OMNode::containsKey(size_t idx) const
{
    bool retVal = false;
    VTL_TRY
        retVal = getType() == OMType::Array && idx < getSize();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMNode::getOMNode(size_t idx) const
{
    IOMNodePtr retVal;
    VTL_TRY
        if (accessOMNodeReadOnlyResolved(nullptr, nullptr, idx, retVal)) {
            break;
        }
        // The cast fits the index to %ld; SIZE_MAX is therefore shown as -1.
        logScriptError(Utils::stringWithFormat("access to idx %ld failed", (long)idx).c_str());
        // Replaces whatever the failed access left in retVal, be it null or an Error node, so that
        // callers can use the result without a null test.
        retVal = OMStored::undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setError());
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMNode::getOMNode(const std::string& attr) const
{
    IOMNodePtr retVal;
    VTL_TRY
        if (accessOMNodeReadOnlyResolved(nullptr, nullptr, attr, retVal)) {
            break;
        }
        logScriptError(Utils::stringWithFormat("access to attr %s failed", attr.c_str()).c_str());
        retVal = OMStored::undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setError());
    VTL_CATCH
    return retVal;
}

bool OMNode::clear()
{
    bool retVal = false;
    VTL_TRY
        setUndefined();
        // Members still linked to this node find out when they check their link.
        setDataStructureFlag(false);
        // Dropping the link forgets the parent and the cached key together. The step before makes
        // no link for a node that never had one, because setDataStructureFlag looks for one before
        // it stores false.
        forgetDataStructureLink();
        retVal = true;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMNode::pop()
{
    IOMNodePtr retVal;
    VTL_TRY
        LOG_ERROR("unimplemented pop()");
        retVal = OMStored::undefinedFactory();
    VTL_CATCH
    return retVal;
}

bool OMNode::push(const IOMNodePtr& omNode)
{
    // The default node kind holds no members, so this and the two deletes below just answer false.
    return false;
}

bool OMNode::deleteOMNode(size_t idx) const
{
    return false;
}

bool OMNode::deleteOMNode(const std::string& attr) const
{
    return false;
}

// Treats the cached key as a hint that must be proved. If "4" is cached and an element before this
// one was removed, the parent now has another node at 4 or none; the key is then dropped and the
// search finds and caches "3".
size_t OMNode::getDataStructureIdx() const
{
    size_t retVal = SIZE_MAX;
    VTL_TRY
        IOMNodePtr parent = getDataStructureParent();
        if (!parent || parent->getType() != OMType::Array) {
            break;
        }
        // A reference into the link, not a copy: clearing it below changes what the node has
        // cached, although this method is const.
        std::string& cachedKey = dataStructureLink().key;
        if (!cachedKey.empty()) {
            SANITY_CHECK_AS("Utils::isNumeric(fDataStructureKey)", Utils::isNumeric(cachedKey));
            const size_t idx = Utils::toSize_t(cachedKey);
            // Compares node identity, not value. An index past the end is covered too, as
            // getOMNode then gives a new Error node, which cannot be this one.
            if (parent->getOMNode(idx).get() == this) {
                retVal = idx;
                break;
            }
            cachedKey.clear();
        }
        retVal = findInParent(parent);
    VTL_CATCH
    return retVal;
}

std::string OMNode::getDataStructureKey() const
{
    std::string retVal;
    VTL_TRY
        IOMNodePtr parent = getDataStructureParent();
        if (!parent) {
            break;
        }
        const OMType parentType = parent->getType();
        if (parentType == OMType::Array) {
            // The array case leaves the check and repair of the cached key to getDataStructureIdx.
            // When this node is no longer in the array, the result stays empty.
            const size_t idx = getDataStructureIdx();
            if (idx != SIZE_MAX) {
                retVal = std::to_string(idx);
            }
            break;
        }
        if (parentType != OMType::Map) {
            break;
        }
        // A container that is no stored value (a file-system node) makes its members when they
        // are read and never replaces one: the key it linked the member under holds (a read
        // to compare would go to the disk again).
        std::string& cachedKey = dataStructureLink().key;
        // The order of the tests matters: asStored comes first, so that getOMNode is called only
        // on stored containers.
        if (!cachedKey.empty() && (!parent->asStored() || parent->getOMNode(cachedKey).get() == this)) {
            retVal = cachedKey;
            break;
        }
        // Cleared before the search because findInParent writes a key only when it finds the node;
        // the outdated key would otherwise be returned.
        cachedKey.clear();
        // The position it returns says nothing for a map member. The result comes through the
        // link's key, to which cachedKey refers.
        findInParent(parent);
        retVal = cachedKey;
    VTL_CATCH
    return retVal;
}

// Walks up the parents, collecting keys, then joins them backwards. A node at index 1 of "val5" in
// "other" collects "1", "val5", "other" and the root's empty key, which gives "/other/val5/1"; the
// leading slash comes from that empty key.
std::string OMNode::getSelector() const
{
    std::string retVal;
    VTL_TRY
        const size_t maxLevels = static_cast<size_t>(Limits::get(Limit::MAX_NESTING_DEPTH));
        // Keys are gathered leaf first and joined once, so a deep path costs linear time.
        StringList keys{getDataStructureKey()};
        IOMNodePtr ancestor = getDataStructureParent();
        while (ancestor) {
            // keys already holds this node's own key, so with a limit of 3 a node may have 3
            // ancestors, and a fourth one ends the walk.
            if (keys.size() > maxLevels) {
                logScriptError(Limits::exceededText(Limit::MAX_NESTING_DEPTH).c_str());
                // The empty list marks the failure for the test after the loop; a normal walk has
                // at least the node's own key in it.
                keys.clear();
                break;
            }
            // The key is asked for before the parent: an ancestor that its container no longer
            // holds loses its link during this call, and the path then starts at that ancestor.
            keys.push_back(ancestor->getDataStructureKey());
            ancestor = ancestor->getDataStructureParent();
        }
        if (keys.empty()) {
            break;
        }
        retVal = keys.back();
        // Counts from size - 1 down to 1 and reads keys[i - 1], so the unsigned index never goes
        // below zero. With a single key the loop does not run.
        for (size_t i = keys.size() - 1; i > 0; --i) {
            retVal += "/";
            retVal += keys[i - 1];
        }
    VTL_CATCH
    return retVal;
}

// A linear search, used when the cached key is missing or wrong. It changes the link even though
// the method is const: a hit stores the key, a miss drops the parent.
size_t OMNode::findInParent(const IOMNodePtr& parent) const
{
    size_t retVal = SIZE_MAX;
    VTL_TRY
        bool isFound = false;
        IOMNodeIteratorPtr iterator = parent->getNodeIterator();
        SANITY_CHECK(iterator);
        for (; !iterator->atEnd(); ++(*iterator)) {
            // Compares identity, so an equal value elsewhere in the container does not match. A
            // node held at two places is found at the first one.
            if ((**iterator).get() == this) {
                isFound = true;
                dataStructureLink().key = iterator->getKey();
                retVal = iterator->getIdx();
                break;
            }
        }
        if (!isFound) {
            // No longer a member there: the link goes.
            dataStructureLink().parent.reset();
        }
    VTL_CATCH
    return retVal;
}

ResolvedArgumentListPtr OMNode::resolvedArgumentListFactory()
{
    ResolvedArgumentListPtr retVal;
    VTL_TRY
        retVal = std::make_shared<IOMNodeArray>();
    VTL_CATCH
    return retVal;
}

UnresolvedArgumentListPtr OMNode::unresolvedArgumentListFactory()
{
    UnresolvedArgumentListPtr retVal;
    // Unresolved and resolved lists are both made as an IOMNodeArray; what differs is whether the
    // nodes put into them have been evaluated.
    VTL_TRY
        retVal = std::make_shared<IOMNodeArray>();
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
