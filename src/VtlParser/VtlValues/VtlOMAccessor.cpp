/*
 * Binds one value node and reads, writes, creates and prints it, its members and its elements,
 * addressed by name, by index or by a path. The resumable accesses are small state machines whose
 * locals live in a frame of the task; the blocking calls go through a task or, for a read on a
 * plain stored value, straight to the node. A path is cut into segments, built into a chain of
 * matchers and run over the tree, and its matches become one node or an array. Typed member reads
 * fall back to a default, while member writes first bind a container if the accessor has none.
 */
#include "VtlParser/VtlValues/VtlOMAccessor.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlMatchNode.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlParser/VtlValues/VtlAccessOMNodeTaskTemplate.h"
#include "VtlParser/VtlValues/VtlValueWork.h"

namespace Vtl {

namespace {

// A node of the stored kind itself (no subclass): its read-only member access never suspends.
bool isPlainStoredValue(const IOMNodePtr& node)
{
    if (! node) {
        return false;
    }
    // typeid on a reference to a polymorphic object gives its dynamic type, so a class derived
    // from OMStored compares unequal here. A dynamic_cast would accept such a class too, and its
    // own member access might need to suspend.
    const IOMNode& value = *node;
    return typeid(value) == typeid(OMStored);
}

// Reads the node through `read`, or gives the default when there is no node.
template <typename T, typename Read>
T readOr(const IOMNodePtr& omNode, T defaultValue, Read read)
{
    // The default is in place before the read starts, so leaving the block early for a missing
    // node returns it unchanged. The node is kept alive by the caller's pointer while read runs on
    // it.
    T retVal = defaultValue;
    VTL_TRY
        if (! omNode) {
            break;
        }
        retVal = read(*omNode);
    VTL_CATCH
    return retVal;
}

bool isRegExpQuantifier(char c)
{
    // Used twice on the same path: the splitter asks it whether a '[' belongs to a pattern, and
    // parseReference asks it whether a segment is a pattern. A character added here also needs a
    // case in the switch of extractRegExpStr, which otherwise ends in its error branch.
    return c == '$' || c == '*' || c == '+' || c == '?' || c == '{';
}

// The frame of a reference access. The root's data-structure flag is raised for the traversal
// only: the frame puts it back however it ends (finished, failed, thrown or dropped when its task
// times out), so later assignments into the tree share instead of copying.
struct ReferenceAccessState : public virtual OMFunctionState {
    ~ReferenceAccessState() override { restoreDataStructureFlag(); }

    void restoreDataStructureFlag()
    {
        VTL_TRY
            if (! isRestorePending) {
                break;
            }
            // Cleared before the flag is put back, so the second call, made by the destructor
            // after a normal finish, does nothing. Without this a late destructor could lower a
            // flag that another access has raised on the same root since.
            isRestorePending = false;
            if (root) {
                root->setIsDataStructure(false);
            }
        VTL_CATCH
    }

    bool ok = false;
    // True only when this access raised the flag itself. If the root already carried it, an outer
    // access owns it and this frame must leave it up.
    bool isRestorePending = false;
    // Owns the root across suspensions, because the reference that came in as a parameter may be
    // given another node before the task resumes.
    IOMNodePtr root;
    // The node handed to the matchers as the value to write; for a read it is a placeholder or
    // whatever the caller passed in.
    IOMNodePtr setOMNode;
    // The first matcher of the chain. It owns its child, and so on down the chain, while the links
    // back to the parent are weak; dropping this one pointer therefore frees the chain.
    MatchNodePtr tree;
};

// Whether the reference parses, saying nothing: its mistakes have been told by the access that
// tried it first.
bool isWellFormedReference(const std::string& referenceStr)
{
    // The whole chain is built and thrown away, so a pattern that does not compile counts as
    // malformed just like a bad segment. A path without segments yields no chain and is malformed
    // too.
    ScriptErrors quiet(nullptr);
    ScriptErrors::Capture capture(&quiet);
    return OMAccessor::parseReference(referenceStr) != nullptr;
}

// The reference access over `root`, read-write or read-only.
void referenceAccess_yielding(const TaskPtr& task, bool& success, IOMNodePtr& root, bool isReadOnly,
                              const OMScopePtr& scope, AccessType accessType, const std::string& referenceStr,
                              IOMNodePtr& omNode, ReferenceType referenceType)
{
    // Runs in three steps: step 0 parses the path and prepares the root, step 1 runs the matcher
    // chain and may suspend, and the finishing step turns the matches into the result. The outcome
    // has three forms: failure gives false and a null omNode, a run without a match gives true and
    // leaves omNode alone, and a match gives true with the selected node or array.
    typedef ReferenceAccessState LocalVariableState;
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // The function is entered again after each suspension, so the caller's success is reset on
        // the first entry only.
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                // Marks the frame as finished in advance, so that each early break below ends the
                // access with success still false. The goTo at the end of the step replaces this
                // mark when the preparation has worked.
                frame.done();
                if (referenceStr.empty()) {
                    omNode = nullptr;
                    break;
                }
                if (! root) {
                    if (isReadOnly) {
                        omNode = nullptr;
                        break;
                    }
                    // root refers to the accessor's own pointer in the read-write case, so the new
                    // Undefined node stays bound to the accessor even if the path then fails to
                    // parse.
                    root = OMStored::undefinedFactory();
                }
                SANITY_CHECK(root);
                frame->tree = OMAccessor::parseReference(referenceStr);
                if (! frame->tree) {
                    omNode = nullptr;
                    break;
                }
                // The traversal takes the node by reference and therefore needs an object even for
                // a read. The side effect is that a read without a match gives a caller who passed
                // null an Undefined node rather than null.
                if (! omNode) {
                    omNode = OMStored::undefinedFactory();
                }
                SANITY_CHECK(omNode);
                frame->root = root;
                frame->setOMNode = omNode;
                if (! root->isDataStructure()) {
                    frame->isRestorePending = true;
                    root->setIsDataStructure(true);
                }
                frame.goTo(1);
                break;
            }
            case 1:
                // A read-only access is forced to GET whatever type the caller named, so the
                // matchers are not asked to create or write anything.
                frame->tree->traverse_yielding(task, frame->ok, scope, *frame->root,
                                               isReadOnly ? AccessType::GET : accessType, *frame->setOMNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                frame.done();
                // The flag goes down as soon as the traversal has ended, before the result is put
                // together; the destructor covers the paths that do not get here.
                frame->restoreDataStructureFlag();
                if (! frame->ok) {
                    omNode = nullptr;
                    break;
                }
                MatchListPtr matches = frame->tree->getMatches();
                // Finding nothing is not a failure. omNode still holds what the caller passed in,
                // or the placeholder made in step 0.
                if (! matches || matches->empty()) {
                    success = true;
                    break;
                }
                IOMNodePtr selected;
                // With the selector for a single element or an array, one match comes back bare
                // and three matches come back as an array of three. With the plain array selector
                // even one match is wrapped, so the caller can rely on an array whenever something
                // matched.
                if (referenceType == OM_REF_SELECTOR_FIRST_MATCH ||
                    (referenceType == OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY && matches->size() == 1)) {
                    selected = matches->front();
                }
                else {
                    // The array is made from the finished match list in one go, so its members do
                    // not pass through an element setter. Each of them is therefore announced to
                    // the new array separately through noteMemberStored.
                    OMStoredPtr array = OMStored::factory(matches);
                    for (const IOMNodePtr& match : *matches) {
                        OMStored::noteMemberStored(match, *array);
                    }
                    selected = array;
                }
                omNode = selected;
                SANITY_CHECK(omNode);
                success = true;
                break;
            }
            }
        }
    VTL_CATCH
}

// Reads one member of root by name or index, the Key type picking the node's overload. A missing
// root ends the access with success false and a null omNode and creates nothing, which is what
// lets the const methods of the accessor use it.
template <typename Key>
void readOnlyByKey_yielding(const TaskPtr& task, bool& success, const IOMNodePtr& root, const OMScopePtr& scope,
                            const ResolvedArgumentListPtr& arguments, const Key& key, IOMNodePtr& omNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr root;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                omNode = nullptr;
                // The frame takes its own share of the root, since the parameter refers to the
                // accessor's pointer and the accessor may be bound to another node while the read
                // is suspended.
                frame->root = root;
                if (! root) {
                    frame.done();
                    break;
                }
                frame.goTo(1);
                break;
            case 1:
                frame->root->accessOMNodeReadOnlyResolved_yielding(task, success, scope, arguments, key, omNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Access by name or index that may create. GET is passed to the read-only form and leaves an empty
// accessor empty; the other access types give it an Undefined root first and then run on the node,
// which gets the access type and can create the member.
template <typename Key>
void accessByKey_yielding(const TaskPtr& task, bool& success, IOMNodePtr& root, const OMScopePtr& scope,
                          const ResolvedArgumentListPtr& arguments, AccessType accessType, const Key& key,
                          IOMNodePtr& omNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool readOnlySuccess = false;
        IOMNodePtr root;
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
                    break;
                }
                if (! root) {
                    // Assigned through the reference, so the node becomes the accessor's own and
                    // the member written below stays reachable from it.
                    root = OMStored::undefinedFactory();
                }
                frame->root = root;
                frame.done();
                SANITY_CHECK(root);
                frame.goTo(2);
                break;
            case 1:
                // The result goes into the frame first and is copied to success in the finishing
                // step, so the caller does not see a half-finished value between suspensions.
                readOnlyByKey_yielding(task, frame->readOnlySuccess, root, scope, arguments, key, omNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                success = frame->readOnlySuccess;
                frame.done();
                break;
            case 2:
                frame->root->accessOMNodeResolved_yielding(task, success, scope, arguments, accessType, key, omNode);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace

OMAccessor::~OMAccessor() = default;

// ---------------------------------------------------------------------------------------------
// Access by key, by index and by reference path
// ---------------------------------------------------------------------------------------------

bool OMAccessor::accessOMNode(AccessType accessType, const std::string& attr, IOMNodePtr& omNode)
{
    // Blocking form of the access by name: the task class wraps this accessor and its arguments
    // and returns the outcome. omNode works in both directions, bringing the value for a SET and
    // taking the node that was reached.
    bool retVal = false;
    VTL_TRY
        retVal = AccessOMNodeByAttrTask::call(*this, accessType, attr, omNode);
    VTL_CATCH
    return retVal;
}

bool OMAccessor::accessOMNode(AccessType accessType, size_t idx, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        retVal = AccessOMNodeByIdxTask::call(*this, accessType, idx, omNode);
    VTL_CATCH
    return retVal;
}

void OMAccessor::accessOMNode_yielding(const TaskPtr& task, bool& success, AccessType accessType,
                                       const std::string& attr, IOMNodePtr& omNode)
{
    accessByKey_yielding(task, success, fOMNode, fAccessorScope, fAccessorArgumentList, accessType, attr, omNode);
}

void OMAccessor::accessOMNode_yielding(const TaskPtr& task, bool& success, AccessType accessType, size_t idx,
                                       IOMNodePtr& omNode)
{
    accessByKey_yielding(task, success, fOMNode, fAccessorScope, fAccessorArgumentList, accessType, idx, omNode);
}

void OMAccessor::accessOMNode_yielding(const TaskPtr& task, bool& success, AccessType accessType,
                                       const std::string& referenceStr, IOMNodePtr& omNode,
                                       ReferenceType referenceType)
{
    // The state is empty because the frame is needed for its resume point alone; the values that
    // must outlive a suspension are kept by the functions called below.
    struct LocalVariableState : public virtual OMFunctionState {};
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // A GET tries the read-only path first, so an ordinary read does not give an empty
                // accessor a node. The other access types go straight to the read-write form.
                frame.goTo(accessType == AccessType::GET ? 1 : 2);
                break;
            case 1:
                accessOMNodeReadOnly_yielding(task, success, referenceStr, omNode, referenceType);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // A read that fails (no node yet, a path into Null) is tried again as an access that
                // may give the root a node; a reference that does not parse would fail again, and
                // its mistake has been told.
                if (success || ! isWellFormedReference(referenceStr)) {
                    frame.done();
                }
                else {
                    frame.goTo(2);
                }
                break;
            case 2:
                referenceAccess_yielding(task, success, fOMNode, false, fAccessorScope, accessType, referenceStr, omNode,
                                         referenceType);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

bool OMAccessor::accessOMNodeReadOnly(const std::string& attr, IOMNodePtr& omNode) const
{
    bool retVal = false;
    VTL_TRY
        // A plain stored value reads its member at once, without a task of its own.
        if (isPlainStoredValue(fOMNode)) {
            // Scope and arguments go along just as in the task form, so both routes ask the node
            // the same question. An accessor without a node does not take this route.
            retVal = fOMNode->accessOMNodeReadOnlyResolved(fAccessorScope, fAccessorArgumentList, attr, omNode);
            break;
        }
        retVal = AccessOMNodeReadOnlyByAttrTask::call(*this, attr, omNode);
    VTL_CATCH
    return retVal;
}

bool OMAccessor::accessOMNodeReadOnly(size_t idx, IOMNodePtr& omNode) const
{
    bool retVal = false;
    VTL_TRY
        if (isPlainStoredValue(fOMNode)) {
            retVal = fOMNode->accessOMNodeReadOnlyResolved(fAccessorScope, fAccessorArgumentList, idx, omNode);
            break;
        }
        retVal = AccessOMNodeReadOnlyByIdxTask::call(*this, idx, omNode);
    VTL_CATCH
    return retVal;
}

void OMAccessor::accessOMNodeReadOnly_yielding(const TaskPtr& task, bool& success, const std::string& attr,
                                               IOMNodePtr& omNode) const
{
    readOnlyByKey_yielding(task, success, fOMNode, fAccessorScope, fAccessorArgumentList, attr, omNode);
}

void OMAccessor::accessOMNodeReadOnly_yielding(const TaskPtr& task, bool& success, size_t idx,
                                               IOMNodePtr& omNode) const
{
    readOnlyByKey_yielding(task, success, fOMNode, fAccessorScope, fAccessorArgumentList, idx, omNode);
}

void OMAccessor::accessOMNodeReadOnly_yielding(const TaskPtr& task, bool& success, const std::string& referenceStr,
                                               IOMNodePtr& omNode, ReferenceType referenceType) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr root;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
            // referenceAccess_yielding wants a pointer it may rebind, which this const method must
            // not offer for fOMNode. It gets the frame's copy, which also keeps the node alive
            // while the task is suspended.
            frame->root = fOMNode;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                referenceAccess_yielding(task, success, frame->root, true, fAccessorScope, AccessType::GET,
                                         referenceStr, omNode, referenceType);
                frame.returnedFrom(0);
                break;
            case OMFunctionState::finished(0):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMAccessor::get_yielding(const TaskPtr& task, IOMNodePtr& result, const std::string& referenceStr,
                              ReferenceType referenceType)
{
    // The success of the read stays inside the frame and is not reported. A caller recognises a
    // failed path by a null result, while a path without a match leaves result as it was or, if it
    // was null, sets it to an Undefined node.
    struct LocalVariableState : public virtual OMFunctionState {
        bool success = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.done();
                // Unlike accessOMNodeReadOnly_yielding, this read changes an empty accessor: it
                // becomes an empty map, so the path has a root to run on.
                if (! fOMNode) {
                    fOMNode = OMStored::mapFactory();
                }
                SANITY_CHECK(fOMNode);
                frame.goTo(1);
                break;
            case 1:
                accessOMNodeReadOnly_yielding(task, frame->success, referenceStr, result, referenceType);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMAccessor::set_yielding(const TaskPtr& task, bool& success, const std::string& referenceStr, IOMNodePtr& omNode)
{
    struct LocalVariableState : public virtual OMFunctionState {};
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.done();
                // An empty accessor becomes a map before the path runs. The read-write access
                // alone would bind an Undefined node instead.
                if (! fOMNode) {
                    fOMNode = OMStored::mapFactory();
                }
                SANITY_CHECK(fOMNode);
                frame.goTo(1);
                break;
            case 1:
                // The trailing ReferenceType selects the overload that treats the string as a
                // path; without it the string would be taken as one member name. On success with a
                // match omNode, which brought in the value, is replaced by an array of the
                // matches, even if there was just one. On failure it becomes null.
                accessOMNode_yielding(task, success, AccessType::SET, referenceStr, omNode, OM_REF_SELECTOR_ARRAY);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// Typed getters
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMAccessor::readMember(const std::string& attr) const
{
    // The member is fetched into a local first, so a read that reports failure gives null even if
    // the access had already stored something. The typed getters by name thus have one case to
    // handle: a null node means there is no member.
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr member;
        if (! accessOMNodeReadOnly(attr, member)) {
            break;
        }
        retVal = member;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMAccessor::readMember(size_t idx) const
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr member;
        if (! accessOMNodeReadOnly(idx, member)) {
            break;
        }
        retVal = member;
    VTL_CATCH
    return retVal;
}

// An accessor without a node is treated here as an error by the check, unlike the two forms below,
// where a missing member quietly gives the default.
OMInt OMAccessor::getAsBits() const
{
    OMInt retVal = -1;
    VTL_TRY
        SANITY_CHECK(fOMNode);
        retVal = fOMNode->getAsBits();
    VTL_CATCH
    return retVal;
}

// A missing member reads as 0 in the form by name, but as -1 in the form by index. Callers that
// test for absence must know which form they use.
OMInt OMAccessor::getAsBits(const std::string& attr) const
{
    return readOr<OMInt>(readMember(attr), 0, [](const IOMNode& n) { return n.getAsBits(); });
}

OMInt OMAccessor::getAsBits(size_t idx) const
{
    return readOr<OMInt>(readMember(idx), -1, [](const IOMNode& n) { return n.getAsBits(); });
}

bool OMAccessor::getAsBool() const
{
    return readOr<bool>(fOMNode, false, [](const IOMNode& n) { return n.getAsBool(); });
}

bool OMAccessor::getAsBool(const std::string& attr) const
{
    return readOr<bool>(readMember(attr), false, [](const IOMNode& n) { return n.getAsBool(); });
}

bool OMAccessor::getAsBool(size_t idx) const
{
    return readOr<bool>(readMember(idx), false, [](const IOMNode& n) { return n.getAsBool(); });
}

// Goes through the node's text and parses it, while the member forms ask the node for its GUID
// directly. GUID is a pointer type here, and the null GUID object is the starting value rather
// than a null pointer.
GUID OMAccessor::getAsGUID() const
{
    GUID retVal = &GUIDClass::GUID_NULL;
    VTL_TRY
        SANITY_CHECK(fOMNode);
        retVal = GUIDClass::factory(fOMNode->getAsString());
    VTL_CATCH
    return retVal;
}

GUID OMAccessor::getAsGUID(const std::string& attr) const
{
    return readOr<GUID>(readMember(attr), &GUIDClass::GUID_NULL, [](const IOMNode& n) { return n.getAsGUID(); });
}

GUID OMAccessor::getAsGUID(size_t idx) const
{
    return readOr<GUID>(readMember(idx), &GUIDClass::GUID_NULL, [](const IOMNode& n) { return n.getAsGUID(); });
}

// Without a node the result is NaN, which compares unequal even to itself, so a caller has to test
// it with isnan. The member forms give 0.0 for a missing member instead.
OMFloat OMAccessor::getAsNum() const
{
    return readOr<OMFloat>(fOMNode, NAN, [](const IOMNode& n) { return n.getAsNum(); });
}

OMFloat OMAccessor::getAsNum(const std::string& attr) const
{
    return readOr<OMFloat>(readMember(attr), 0.0, [](const IOMNode& n) { return n.getAsNum(); });
}

OMFloat OMAccessor::getAsNum(size_t idx) const
{
    return readOr<OMFloat>(readMember(idx), 0.0, [](const IOMNode& n) { return n.getAsNum(); });
}

std::string OMAccessor::getAsString() const
{
    return readOr<std::string>(fOMNode, std::string(), [](const IOMNode& n) { return n.getAsString(); });
}

std::string OMAccessor::getAsString(const std::string& attr) const
{
    return readOr<std::string>(readMember(attr), std::string(), [](const IOMNode& n) { return n.getAsString(); });
}

std::string OMAccessor::getAsString(size_t idx) const
{
    return readOr<std::string>(readMember(idx), std::string(), [](const IOMNode& n) { return n.getAsString(); });
}

bool OMAccessor::getBool() const
{
    return readOr<bool>(fOMNode, false, [](const IOMNode& n) { return n.getBool(); });
}

bool OMAccessor::getBool(const std::string& attr) const
{
    return readOr<bool>(readMember(attr), false, [](const IOMNode& n) { return n.getBool(); });
}

bool OMAccessor::getBool(size_t idx) const
{
    return readOr<bool>(readMember(idx), false, [](const IOMNode& n) { return n.getBool(); });
}

OMDate OMAccessor::getDate() const
{
    return readOr<OMDate>(fOMNode, 0, [](const IOMNode& n) { return n.getDate(); });
}

OMDate OMAccessor::getDate(const std::string& attr) const
{
    return readOr<OMDate>(readMember(attr), 0, [](const IOMNode& n) { return n.getDate(); });
}

OMDate OMAccessor::getDate(size_t idx) const
{
    return readOr<OMDate>(readMember(idx), 0, [](const IOMNode& n) { return n.getDate(); });
}

OMFloat OMAccessor::getFloat() const
{
    return readOr<OMFloat>(fOMNode, 0.0, [](const IOMNode& n) { return n.getFloat(); });
}

OMFloat OMAccessor::getFloat(const std::string& attr) const
{
    return readOr<OMFloat>(readMember(attr), 0.0, [](const IOMNode& n) { return n.getFloat(); });
}

OMFloat OMAccessor::getFloat(size_t idx) const
{
    return readOr<OMFloat>(readMember(idx), 0.0, [](const IOMNode& n) { return n.getFloat(); });
}

// The default is a null pointer, in contrast to getAsGUID, which gives the address of the null
// GUID object. Code that dereferences the result of getGUID needs a null check.
GUID OMAccessor::getGUID() const
{
    return readOr<GUID>(fOMNode, nullptr, [](const IOMNode& n) { return n.getGUID(); });
}

GUID OMAccessor::getGUID(const std::string& attr) const
{
    return readOr<GUID>(readMember(attr), nullptr, [](const IOMNode& n) { return n.getGUID(); });
}

GUID OMAccessor::getGUID(size_t idx) const
{
    return readOr<GUID>(readMember(idx), nullptr, [](const IOMNode& n) { return n.getGUID(); });
}

OMInt OMAccessor::getInt() const
{
    return readOr<OMInt>(fOMNode, 0, [](const IOMNode& n) { return n.getInt(); });
}

OMInt OMAccessor::getInt(const std::string& attr) const
{
    return readOr<OMInt>(readMember(attr), 0, [](const IOMNode& n) { return n.getInt(); });
}

OMInt OMAccessor::getInt(size_t idx) const
{
    return readOr<OMInt>(readMember(idx), 0, [](const IOMNode& n) { return n.getInt(); });
}

IOMNodePtr OMAccessor::getOMNode() const
{
    return fOMNode;
}

// A null result covers both a missing member and a failed access. A member that exists but holds
// Undefined or Null comes back as a node.
IOMNodePtr OMAccessor::getOMNode(const std::string& attr) const
{
    return readMember(attr);
}

IOMNodePtr OMAccessor::getOMNode(size_t idx) const
{
    return readMember(idx);
}

StringList OMAccessor::getMapKeys() const
{
    return readOr<StringList>(fOMNode, StringList(), [](const IOMNode& n) { return n.getMapKeys(); });
}

std::string OMAccessor::getString() const
{
    return readOr<std::string>(fOMNode, std::string(), [](const IOMNode& n) { return n.getString(); });
}

std::string OMAccessor::getString(const std::string& attr) const
{
    return readOr<std::string>(readMember(attr), std::string(), [](const IOMNode& n) { return n.getString(); });
}

std::string OMAccessor::getString(size_t idx) const
{
    return readOr<std::string>(readMember(idx), std::string(), [](const IOMNode& n) { return n.getString(); });
}

size_t OMAccessor::getSize() const
{
    return readOr<size_t>(fOMNode, 0, [](const IOMNode& n) { return n.getSize(); });
}

size_t OMAccessor::getSize(const std::string& attr) const
{
    return readOr<size_t>(readMember(attr), 0, [](const IOMNode& n) { return n.getSize(); });
}

size_t OMAccessor::getSize(size_t idx) const
{
    return readOr<size_t>(readMember(idx), 0, [](const IOMNode& n) { return n.getSize(); });
}

// Undefined is also the answer for a missing node, so this getter cannot tell an absent member
// from one that holds Undefined; getOMNode can.
OMType OMAccessor::getType() const
{
    return readOr<OMType>(fOMNode, OMType::Undefined, [](const IOMNode& n) { return n.getType(); });
}

OMType OMAccessor::getType(const std::string& attr) const
{
    return readOr<OMType>(readMember(attr), OMType::Undefined, [](const IOMNode& n) { return n.getType(); });
}

OMType OMAccessor::getType(size_t idx) const
{
    return readOr<OMType>(readMember(idx), OMType::Undefined, [](const IOMNode& n) { return n.getType(); });
}

size_t OMAccessor::hash() const
{
    size_t retVal = 0;
    // Two accessors without a node compare equal under operator==, and the shared constant gives
    // them equal hashes as well.
    VTL_TRY
        retVal = fOMNode ? fOMNode->hash() : NO_NODE_HASH;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------------------------

bool OMAccessor::bindContainerIfNone(OMType type)
{
    // The type matters only when there is no node yet. An existing node stays bound whatever its
    // type, so a write by name on an accessor that holds an array does not replace the array here;
    // the outcome is left to the access that follows.
    bool retVal = false;
    VTL_TRY
        if (! fOMNode) {
            fOMNode = type == OMType::Map     ? IOMNodePtr(OMStored::mapFactory())
                      : type == OMType::Array ? IOMNodePtr(OMStored::arrayFactory())
                                              : IOMNodePtr(OMStored::undefinedFactory());
        }
        SANITY_CHECK(fOMNode);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The three forms of one setter: the node itself, a member by name, an element by index. A member
// that cannot be reached for writing fails without a message of its own.
#define VTL_ACCESSOR_SETTERS(Name, Param, Write)                                   \
    bool OMAccessor::Name(Param)                                                   \
    {                                                                              \
        bool retVal = false;                                                       \
        VTL_TRY                                                                    \
            if (! bindContainerIfNone(OMType::Undefined)) {                        \
                break;                                                             \
            }                                                                      \
            SANITY_CHECK(fOMNode->Write);                                          \
            retVal = true;                                                         \
        VTL_CATCH                                                                  \
        return retVal;                                                             \
    }                                                                              \
    bool OMAccessor::Name(const std::string& attr VTL_ACCESSOR_COMMA_PARAM(Param)) \
    {                                                                              \
        bool retVal = false;                                                       \
        VTL_TRY                                                                    \
            IOMNodePtr omNode;                                                     \
            if (! bindContainerIfNone(OMType::Map) ||                              \
                ! accessOMNode(AccessType::SET, attr, omNode) || ! omNode) {       \
                break;                                                             \
            }                                                                      \
            SANITY_CHECK(omNode->Write);                                           \
            retVal = true;                                                         \
        VTL_CATCH                                                                  \
        return retVal;                                                             \
    }                                                                              \
    bool OMAccessor::Name(size_t idx VTL_ACCESSOR_COMMA_PARAM(Param))              \
    {                                                                              \
        bool retVal = false;                                                       \
        VTL_TRY                                                                    \
            IOMNodePtr omNode;                                                     \
            if (! bindContainerIfNone(OMType::Array) ||                            \
                ! accessOMNode(AccessType::SET, idx, omNode) || ! omNode) {        \
                break;                                                             \
            }                                                                      \
            SANITY_CHECK(omNode->Write);                                           \
            retVal = true;                                                         \
        VTL_CATCH                                                                  \
        return retVal;                                                             \
    }

// __VA_OPT__ puts the comma there only when there is a parameter: "bool b" becomes ", bool b",
// while the empty parameter of setNull leaves the list at attr or idx alone. It may stand after
// the macro that uses it, because macros are expanded where they are used.
#define VTL_ACCESSOR_COMMA_PARAM(...) __VA_OPT__(, ) __VA_ARGS__

// Each line below produces three overloads, for example set(b), set(attr, b) and set(idx, b). The
// const char* line is needed next to the std::string one: a string literal converts to bool by a
// standard conversion, which overload resolution prefers to building a std::string, so without it
// set("x") would choose a wrong overload.
VTL_ACCESSOR_SETTERS(set, bool b, set(b))
VTL_ACCESSOR_SETTERS(set, OMInt i, set(i))
VTL_ACCESSOR_SETTERS(set, OMFloat d, set(d))
VTL_ACCESSOR_SETTERS(set, const std::string& str, set(str))
VTL_ACCESSOR_SETTERS(set, const char* str, set(str))
VTL_ACCESSOR_SETTERS(setEmptyArray, , setEmptyArray())
VTL_ACCESSOR_SETTERS(setEmptyMap, , setEmptyMap())
VTL_ACCESSOR_SETTERS(setError, , setError())
VTL_ACCESSOR_SETTERS(setNaN, , setNaN())
VTL_ACCESSOR_SETTERS(setNull, , setNull())
VTL_ACCESSOR_SETTERS(setUndefined, , setUndefined())

#undef VTL_ACCESSOR_SETTERS
#undef VTL_ACCESSOR_COMMA_PARAM

bool OMAccessor::set(const IOMNodePtr& omNode)
{
    // Rebinds the accessor instead of writing into the present node, so the tree it pointed to
    // stays as it was. Null is accepted and leaves the accessor empty, and the next setter then
    // binds a new node.
    fOMNode = omNode;
    return true;
}

bool OMAccessor::set(const std::string& attr, IOMNodePtr& omNode)
{
    // Chosen when the caller passes a modifiable pointer. That very pointer goes into the access,
    // which may put another node into it, so the caller must look at it again afterwards.
    bool retVal = false;
    VTL_TRY
        if (! bindContainerIfNone(OMType::Map)) {
            break;
        }
        retVal = accessOMNode(AccessType::SET, attr, omNode);
    VTL_CATCH
    return retVal;
}

bool OMAccessor::set(size_t idx, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        if (! bindContainerIfNone(OMType::Array)) {
            break;
        }
        retVal = accessOMNode(AccessType::SET, idx, omNode);
    VTL_CATCH
    return retVal;
}

bool OMAccessor::set(const std::string& attr, const IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        if (! bindContainerIfNone(OMType::Map)) {
            break;
        }
        // The caller's pointer is const here and cannot serve as the two-way argument of the
        // access. A new node takes over the value and is stored in its place.
        IOMNodePtr omNodePtr = OMStored::undefinedFactory();
        SANITY_CHECK(omNodePtr);
        SANITY_CHECK(omNodePtr->set(omNode));
        // omNodePtr is a non-const variable, so this resolves to the overload taking IOMNodePtr&
        // and not to this method again. Declaring it const would make the call recurse without
        // end.
        SANITY_CHECK(set(attr, omNodePtr));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMAccessor::set(size_t idx, const IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        if (! bindContainerIfNone(OMType::Array)) {
            break;
        }
        IOMNodePtr omNodePtr = OMStored::undefinedFactory();
        SANITY_CHECK(omNodePtr);
        SANITY_CHECK(omNodePtr->set(omNode));
        // As in the form by name, the variable must stay non-const, since that is what selects the
        // other overload.
        SANITY_CHECK(set(idx, omNodePtr));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMAccessor::setAccessorScope(const OMScopePtr& scope)
{
    // Kept for later accesses by name, index and path, each of which passes it on; accesses
    // already made are not repeated. The result is always true.
    fAccessorScope = scope;
    return true;
}

bool OMAccessor::setAccessorArgumentList(const ResolvedArgumentListPtr& resolvedArgumentList)
{
    // Handed to the node for accesses by name and by index. Path accesses receive the scope but
    // not this list.
    fAccessorArgumentList = resolvedArgumentList;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Text forms, type, equality
// ---------------------------------------------------------------------------------------------

namespace {

// 2^63: whole values from here on leave the Int range and read as Floats in any form.
constexpr OMFloat WHOLE_FLOAT_PADDED_BELOW = 9223372036854775808.0;
// Digits past every Int: a literal with this many (10^19 and more) is read as a Float.
constexpr size_t WHOLE_FLOAT_DIGITS = 20;

// The whole Float d below 2^63: its digits, a point and as many zeros as make 20 digits, so
// 2.0 is 2.0000000000000000000. A zero has no digit that the zeros could raise to 20: it is
// written as a value below the smallest double, which reads as a zero of its sign.
std::string paddedWholeFloatText(OMFloat d)
{
    // signbit sees the sign of -0.0, which a comparison with zero would miss, so a negative zero
    // keeps its sign in the text.
    const std::string sign = std::signbit(d) ? "-" : "";
    if (d == 0) {
        return sign + "0.1" + std::string(WHOLE_FLOAT_DIGITS - 1, '0') + "e-400";
    }
    // Whole doubles below 2^63 print exactly.
    const std::string digits = Utils::stringWithFormat("%.0f", std::fabs(d));
    // Digits and zeros together make 20: 1500 has four digits and gets 16 zeros, and 2^63 has 19
    // digits and gets one. The point is written in every case, so at least one zero has to follow
    // it.
    const size_t zeros = digits.size() < WHOLE_FLOAT_DIGITS ? WHOLE_FLOAT_DIGITS - digits.size() : 1;
    return sign + digits + "." + std::string(zeros, '0');
}

} // namespace

// Writes a Float so that reading the text gives a Float again and not an Int. NaN and the
// infinities have fixed texts, whole values up to 2^63 in size are padded with zeros, and the rest
// use the shortest text that reads back as the same double.
std::string OMAccessor::floatToText(OMFloat d)
{
    std::string retVal;
    VTL_TRY
        if (std::isnan(d)) {
            retVal = "NaN";
            break;
        }
        // The number scanner reads an exponent beyond the double range as an infinity.
        if (std::isinf(d)) {
            retVal = d > 0 ? "1e999" : "-1e999";
            break;
        }
        // A literal whose value is whole and fits an Int reads as that Int, however it is written
        // (a literal 2.0 equals 2), unless it has more digits than an Int holds.
        if (d == std::trunc(d) && std::fabs(d) <= WHOLE_FLOAT_PADDED_BELOW) {
            // The bound includes 2^63 itself because the test uses the absolute value, and -2^63
            // still fits a signed 64-bit integer and would otherwise read back as an Int.
            retVal = paddedWholeFloatText(d);
            break;
        }
        char buffer[64];
        std::to_chars_result converted = std::to_chars(buffer, buffer + sizeof(buffer), d);
        SANITY_CHECK(converted.ec == std::errc());
        // to_chars writes no terminating zero, so the end of the text has to come from
        // converted.ptr.
        retVal.assign(buffer, converted.ptr);
        // The shortest form can be bare digits for a large whole value: 2^64 comes out as
        // 18446744073709551616, shorter than its exponent form, and gets ".0" added. 0.5 and
        // 1e+300 already show that they are Floats.
        if (retVal.find_first_of(".e") == std::string::npos) {
            retVal += ".0";
        }
    VTL_CATCH
    return retVal;
}

// Builds both text forms by recursion, one call for each level. With isStringify set, dates are
// plain numbers, floats keep full precision and unreadable members are written as null; without it
// the text is meant for display and leaves such members out. Exceeding the nesting or work bound
// gives an empty string.
std::string OMAccessor::text(bool isStringify) const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        // Bounded by the text it makes (see ValueWork), however often the value holds a part.
        ValueWork work;
        const OMType type = getType();
        // The text is collected apart from retVal, so that leaving the block early returns an
        // empty string and not a fragment.
        std::string result;
        switch (type) {
        case OMType::Undefined:
            result = "undefined";
            break;
        case OMType::Null:
            result = "null";
            break;
        case OMType::Bool:
            result = getBool() ? "true" : "false";
            break;
        case OMType::Date:
            if (isStringify) {
                result = std::to_string(getDate());
            }
            else {
                SANITY_CHECK(fOMNode);
                result = fOMNode->toString();
            }
            break;
        case OMType::Int:
            result = std::to_string(getInt());
            break;
        case OMType::Float:
            // The display form has six decimals and can lose digits: 0.1234567 becomes 0.123457.
            // The other form goes through floatToText and does not.
            result = isStringify ? floatToText(getFloat()) : Utils::stringWithFormat("%f", getFloat());
            break;
        case OMType::String:
            result = Utils::enquoteString(getString(), '"');
            break;
        case OMType::Array: {
            const size_t size = getSize();
            // One accessor is rebound for each element to save constructing it anew. It does not
            // receive the scope or the argument list of this accessor, so nested values are read
            // without them.
            OMAccessor child;
            result = isStringify ? "[" : "[ ";
            bool isFirst = true;
            // A step is counted for each index, also for those that turn out to be unreadable, so
            // a huge array with few real elements still reaches the bound.
            for (size_t idx = 0; idx < size && ValueWork::step(); ++idx) {
                IOMNodePtr element;
                const bool isRead = accessOMNodeReadOnly(idx, element) && element;
                // An element that cannot be read keeps its place only in the stringify form. If
                // the middle one of three is missing, the result is "[1, null, 3]" there and "[
                // 1,3 ]" in the display form.
                if (! isRead && ! isStringify) {
                    continue;
                }
                if (! isFirst) {
                    result += isStringify ? ", " : ",";
                    ValueWork::addText(2);
                }
                isFirst = false;
                if (! isRead) {
                    result += "null";
                    continue;
                }
                child.set(element);
                result += child.text(isStringify);
            }
            result += isStringify ? "]" : " ]";
            break;
        }
        case OMType::Map: {
            OMAccessor child;
            result = "{";
            bool isFirst = true;
            for (const std::string& key : getMapKeys()) {
                // The key is charged before its member is read, so members that are skipped below
                // use up the bound as well.
                if (! ValueWork::step() || ! ValueWork::addText(key.size() + 4)) {
                    break;
                }
                IOMNodePtr member;
                const bool isRead = accessOMNodeReadOnly(key, member) && member;
                if (! isRead && ! isStringify) {
                    continue;
                }
                if (! isFirst) {
                    result += isStringify ? ", " : ",";
                }
                // Cleared here and not by counting keys, because a skipped member must not leave a
                // separator at the front of the next one.
                isFirst = false;
                result += Utils::enquoteString(key, '"') + ":";
                if (! isRead) {
                    result += "null";
                    continue;
                }
                child.set(member);
                result += child.text(isStringify);
            }
            result += "}";
            break;
        }
        case OMType::Expression:
            result = Utils::enquoteString(getAsString(), '"');
            // Braces around a single quoted text set an expression apart from a string and, having
            // no colon, from a map: {"a + b"} against "a + b".
            if (isStringify) {
                result = "{" + result + "}";
            }
            break;
        case OMType::Error:
            result = "error";
            break;
        case OMType::Function:
            result = Utils::enquoteString(getAsString(), '"');
            break;
        case OMType::NaN:
            result = "NaN";
            break;
        case OMType::GUID: {
            GUID guid = getGUID();
            SANITY_CHECK(guid);
            // Quoted in both forms: the bare text would not read back.
            result = Utils::enquoteString(guid->toString(GUIDStringFormat::UPPERCASE_DASHED), '"');
            break;
        }
        default:
            LOG_ERROR("unknown type");
            break;
        }
        // Containers are left out because their elements, keys and separators were charged while
        // they were added. Charging the finished text again would count a deep value once more on
        // each level.
        if (type != OMType::Array && type != OMType::Map) {
            ValueWork::addText(result.size());
        }
        // Past a bound every level gives the empty text, not a truncated one.
        if (ValueWork::isStopped()) {
            break;
        }
        retVal = std::move(result);
    VTL_CATCH
    return retVal;
}

std::string OMAccessor::stringify() const
{
    return text(true);
}

std::string OMAccessor::stringify(const std::string& attr) const
{
    // The member gets an accessor of its own, without this one's scope and arguments. A missing
    // member gives an empty text here, whereas inside a container it is written as null.
    IOMNodePtr member = readMember(attr);
    return member ? OMAccessor(member).stringify() : std::string();
}

std::string OMAccessor::stringify(size_t idx) const
{
    IOMNodePtr member = readMember(idx);
    return member ? OMAccessor(member).stringify() : std::string();
}

std::string OMAccessor::toString() const
{
    return text(false);
}

std::string OMAccessor::toString(const std::string& attr) const
{
    IOMNodePtr member = readMember(attr);
    return member ? OMAccessor(member).toString() : std::string();
}

std::string OMAccessor::toString(size_t idx) const
{
    IOMNodePtr member = readMember(idx);
    return member ? OMAccessor(member).toString() : std::string();
}

std::string OMAccessor::typeOf() const
{
    // Stays "error" when no node is bound, which differs from getType, where a missing node counts
    // as Undefined.
    std::string retVal = "error";
    VTL_TRY
        if (! fOMNode) {
            break;
        }
        OMStoredPtr result = OMNode::unaryOperation(UnOp::TYPEOF, *fOMNode, NodeReuse::KEEP);
        SANITY_CHECK(result);
        retVal = result->getAsString();
    VTL_CATCH
    return retVal;
}

bool OMAccessor::operator==(const OMAccessor& other) const
{
    bool retVal = false;
    VTL_TRY
        IOMNodePtr otherNode = other.getOMNode();
        // The same node, or none on both sides, is equal without looking at the value. A node
        // holding NaN therefore equals itself here, whatever the comparison of values would say.
        if (otherNode == fOMNode) {
            retVal = true;
            break;
        }
        // At this point the pointers differ, so one missing node means the other exists, and the
        // two are unequal.
        if (! fOMNode || ! otherNode) {
            break;
        }
        retVal = fOMNode->cmpOp_EQ(*otherNode, NodeReuse::KEEP);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Reference paths
// ---------------------------------------------------------------------------------------------

StringList OMAccessor::parseReferenceSegments(const std::string& referenceStr)
{
    // For callers that do not need to know where the parsing stopped; the position is dropped
    // after the call.
    std::string::const_iterator position = referenceStr.begin();
    return parseReferenceSegments(referenceStr, position);
}

StringList OMAccessor::parseReferenceSegments(const std::string& referenceStr,
                                              std::string::const_iterator& position)
{
    StringList retVal;
    VTL_TRY
        std::string segment;
        bool isRegExp = false;
        bool isEscaped = false;
        for (;;) {
            // The zero character stands for the end of the text, which lets the last segment be
            // closed by the same branch as the others. A zero character inside the text ends the
            // path as well.
            const char c = position == referenceStr.end() ? '\0' : *position;
            // An escaped character is taken as it is, past the tests for separators: a\/b/c gives
            // the segments "a/b" and "c". The backslash itself is dropped, so a pattern that needs
            // one has to double it, as in *\\d for "*\d". A backslash at the very end adds
            // nothing.
            if (isEscaped) {
                isEscaped = false;
                if (c != '\0') {
                    segment += c;
                    ++position;
                    continue;
                }
            }
            // Tested while the segment is still empty, that is, on its first character. From then
            // on '[' belongs to the pattern as a character class, so *[a-z] stays one segment. A
            // slash still ends the pattern unless it is escaped.
            if (segment.empty() && c != '\0' && isRegExpQuantifier(c)) {
                isRegExp = true;
            }
            if (c == '\0' || c == '/' || (c == '[' && ! isRegExp)) {
                std::string trimmed = Utils::trim(segment);
                segment.clear();
                // Empty segments vanish, so a//b, /a/b and a/b/ all give "a" and "b", and callers
                // get no empty strings in the list.
                if (! trimmed.empty()) {
                    // Compared before the segment is added, so a path with exactly the permitted
                    // number passes and the next segment has the path refused.
                    if (retVal.size() >= static_cast<uint64_t>(Limits::get(Limit::MAX_REFERENCE_SEGMENTS))) {
                        // The script's path is refused whole: a part of it would reach elsewhere.
                        OMNode::logScriptError(Limits::exceededSettingText(Limit::MAX_REFERENCE_SEGMENTS).c_str());
                        retVal.clear();
                        break;
                    }
                    retVal.push_back(trimmed);
                }
                isRegExp = false;
                // Breaks before the increment below, since the position must not move past the end
                // of the string.
                if (c == '\0') {
                    break;
                }
                ++position;
                // An opening bracket closes one segment and opens the next, so it is put back as
                // the first character: a[0]/b gives "a", "[0]" and "b". parseReference recognises
                // an index segment by this bracket.
                if (c == '[') {
                    segment.assign(1, '[');
                }
                continue;
            }
            if (c == '\\') {
                isEscaped = true;
            }
            else {
                segment += c;
            }
            ++position;
        }
    VTL_CATCH
    return retVal;
}

// Splits a pattern segment into its repetition count and the expression behind it. The count is
// the number of consecutive tree levels the pattern covers, not a repetition inside a key:
// "{2,4}abc" gives 2, 4 and "abc", and "$abc" gives exactly one level.
bool OMAccessor::extractRegExpStr(const std::string& segmentRegExpStr, size_t& minMatchCount, size_t& maxMatchCount,
                                  std::string& regExpStr)
{
    bool retVal = false;
    VTL_TRY
        regExpStr.clear();
        SANITY_CHECK(! segmentRegExpStr.empty());
        const char first = segmentRegExpStr[0];
        // Counts the characters that belong to the repetition part. The four single signs use up
        // one, and the brace form moves on to just behind its closing brace.
        size_t consumed = 1;
        switch (first) {
        case '$':
            minMatchCount = 1;
            maxMatchCount = 1;
            break;
        case '*':
            minMatchCount = 0;
            maxMatchCount = SIZE_MAX;
            break;
        case '+':
            minMatchCount = 1;
            maxMatchCount = SIZE_MAX;
            break;
        case '?':
            minMatchCount = 0;
            maxMatchCount = 1;
            break;
        case '{': {
            size_t minimum = 0;
            size_t maximum = 0;
            bool hasComma = false;
            while (consumed < segmentRegExpStr.size()) {
                const char c = segmentRegExpStr[consumed];
                if (c >= '0' && c <= '9') {
                    // Counts beyond any tree depth mean "unbounded" anyway.
                    const size_t digit = (size_t)(c - '0');
                    // The limit is tested before the multiplication, because size_t would wrap
                    // around silently and turn a huge count into a small one.
                    maximum = maximum > (SIZE_MAX - digit) / 10 ? SIZE_MAX : maximum * 10 + digit;
                }
                else if (c == ',') {
                    // The digits before the comma were collected in maximum, so they move to
                    // minimum and the collecting starts again. "{,3}x" thus has a minimum of 0 and
                    // a maximum of 3.
                    minimum = maximum;
                    maximum = 0;
                    hasComma = true;
                }
                else if (c == '}') {
                    ++consumed;
                    break;
                }
                else {
                    // Another character ends the count without being consumed and so stays in the
                    // expression: "{2abc" is read as two levels of "abc".
                    break;
                }
                ++consumed;
            }
            if (maximum == 0) {
                maximum = 1;
            }
            // A single number sets both ends, so "{3}x" means exactly three levels. The empty form
            // "{}x" arrives here with a maximum of 1 and means exactly one.
            if (! hasComma) {
                minimum = maximum;
            }
            minMatchCount = minimum;
            maxMatchCount = maximum;
            break;
        }
        default:
            LOG_ERROR("unexpected first char");
            break;
        }
        if (! isRegExpQuantifier(first)) {
            break;
        }
        regExpStr = segmentRegExpStr.substr(consumed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Builds the matcher chain for a path and returns its first matcher, or null if a segment is
// refused. A chain keeps its matches inside itself and serves one access, so each access parses
// its path again.
MatchNodePtr OMAccessor::parseReference(const std::string& referenceStr)
{
    MatchNodePtr retVal;
    VTL_TRY
        const StringList segments = parseReferenceSegments(referenceStr);
        MatchNodePtr root;
        MatchNodePtr previous;
        // A path without segments counts as not built, so empty or blank text gives null instead
        // of a chain that matches everything.
        bool isBuilt = ! segments.empty();
        for (const std::string& segment : segments) {
            if (segment.empty()) {
                OMNode::logScriptError("empty segment");
                isBuilt = false;
                break;
            }
            bool inverted = false;
            std::string text = segment;
            // A leading '!' is removed before the kind of the segment is decided, so that the
            // tests below see the same first character with and without it: !>=5 is an inverted >=
            // comparison with "5".
            if (text[0] == '!') {
                inverted = true;
                text.erase(0, 1);
                if (text.empty()) {
                    OMNode::logScriptError("empty inverted segment");
                    isBuilt = false;
                    break;
                }
            }
            MatchNodePtr matchNode;
            const size_t length = text.size();
            // The order of these tests decides between readings. A quantifier comes first, so a
            // pattern ending in "()" is still a pattern, and comparison comes last because it
            // takes any remaining text as a name.
            if (isRegExpQuantifier(text[0])) {
                size_t minMatchCount = 0;
                size_t maxMatchCount = 0;
                std::string regExpStr;
                if (! extractRegExpStr(text, minMatchCount, maxMatchCount, regExpStr)) {
                    OMNode::logScriptError("invalid regexp segment");
                    isBuilt = false;
                    break;
                }
                matchNode = MatchNodeRegExp::factory(previous, inverted, regExpStr, minMatchCount, maxMatchCount);
                // A pattern that does not compile has been told as a script error.
                auto regExp = std::dynamic_pointer_cast<MatchNodeRegExp>(matchNode);
                // A pattern that does not compile still yields a matcher object, so the null test
                // further down would not catch it.
                if (regExp && ! regExp->isValid()) {
                    isBuilt = false;
                    break;
                }
            }
            else if (length >= 2 && text.compare(length - 2, 2, "()") == 0) {
                matchNode = MatchNodeFunction::factory(previous, text.substr(0, length - 2));
            }
            else if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
                // The brackets are cut off and the factory gets the inner text, "2" for "[2]".
                // Both counts are 1, because an index segment covers exactly one level.
                matchNode = MatchNodeRange::factory(previous, inverted, text.substr(1, length - 2), 1, 1);
            }
            else {
                BinOp op = BinOp::EQ;
                size_t prefixLength = 0;
                // The two-character operators have to be tested before the single ones; otherwise
                // ">=5" would be read as > with the text "=5". A segment with no operator keeps EQ
                // and a prefix length of 0, so "name" is compared as a whole.
                const std::string prefix = text.substr(0, 2);
                if (prefix == ">=" || prefix == "=>") {
                    op = BinOp::GE;
                    prefixLength = 2;
                }
                else if (prefix == "<=" || prefix == "=<") {
                    op = BinOp::LE;
                    prefixLength = 2;
                }
                else if (text[0] == '>') {
                    op = BinOp::GT;
                    prefixLength = 1;
                }
                else if (text[0] == '<') {
                    op = BinOp::LT;
                    prefixLength = 1;
                }
                else if (text[0] == '=') {
                    prefixLength = 1;
                }
                const std::string compareStr = text.substr(prefixLength);
                // An operator with nothing behind it, such as ">=" alone, is refused rather than
                // compared with an empty key.
                if (compareStr.empty()) {
                    OMNode::logScriptError("empty comparison segment");
                    isBuilt = false;
                    break;
                }
                matchNode = MatchNodeCompareMatch::factory(previous, inverted, op, compareStr, 1, 1);
            }
            if (! matchNode) {
                isBuilt = false;
                break;
            }
            // Each factory receives the previous matcher as its parent, so the chain grows at its
            // end. The first matcher must be remembered, since it is where the traversal starts
            // and what keeps the later ones alive.
            if (! root) {
                root = matchNode;
            }
            previous = matchNode;
        }
        // A chain that broke off halfway is freed with the local pointers. Returning it would run
        // a shorter path and reach nodes the caller did not name.
        if (! isBuilt) {
            break;
        }
        retVal = root;
    VTL_CATCH
    return retVal;
}

// Reads a path from the given position, moves the position to where the parsing stopped and
// returns the segments joined by slashes. The result is a uniform spelling: "a[0] / b" becomes
// "a/[0]/b".
std::string OMAccessor::parseReference(const std::string& referenceStr, std::string::const_iterator& position)
{
    std::string retVal;
    VTL_TRY
        const StringList referenceSegments = parseReferenceSegments(referenceStr, position);
        SANITY_CHECK(! referenceSegments.empty());
        for (const std::string& segment : referenceSegments) {
            // An empty result marks the first segment. This works because the splitter drops empty
            // segments, so after the first round the result has text.
            retVal += retVal.empty() ? segment : "/" + segment;
        }
    VTL_CATCH
    return retVal;
}

const std::string& OMAccessor::functionPhaseToStr(FunctionPhase functionPhase)
{
    // The names are static because a reference to them is returned, and the caller may keep it
    // after the call.
    static const std::string NONE = "none";
    static const std::string IGNORE = "ignore";
    static const std::string PROCESS = "process";
    switch (functionPhase) {
    case FunctionPhase::IGNORE:
        return IGNORE;
    case FunctionPhase::PROCESS:
        return PROCESS;
    default:
        // NONE has no case of its own, so it lands here too and is logged before its name is
        // returned.
        LOG_ERROR("unxpected functionPhase");
        return NONE;
    }
}

FunctionPhase OMAccessor::functionPhaseFromStr(const std::string& functionPhaseStr)
{
    // The names must match exactly, including lower case. Other text, "none" among it, is logged
    // and gives NONE.
    if (functionPhaseStr == "ignore") {
        return FunctionPhase::IGNORE;
    }
    if (functionPhaseStr == "process") {
        return FunctionPhase::PROCESS;
    }
    LOG_ERROR("unrecognized functionPhaseStr");
    return FunctionPhase::NONE;
}

} // namespace Vtl
