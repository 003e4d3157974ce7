// The iteration over a stored value's members, and their access.

#include "VtlParser/VtlValues/VtlOMStored.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"

namespace Vtl {

namespace {

// The fill nodes one step of a long store adds (about a millisecond of work).
constexpr size_t FILL_STEP = 16384;

} // namespace

// ---------------------------------------------------------------------------------------------
// Iteration
// ---------------------------------------------------------------------------------------------

bool OMStored::atEnd(const IOMNodeArray::const_iterator& position) const
{
    // A value of another type, or one without an array, counts as at its end, so a loop over it
    // stops before it dereferences anything. The position has to come from this value's own array,
    // because it is compared with that array's cend().
    return fType != OMType::Array || ! ownArray() || position == ownArray()->cend();
}

bool OMStored::atEnd(const IOMNodeMap::const_iterator& position) const
{
    return fType != OMType::Map || ! ownMap() || position == ownMap()->cend();
}

// On false the position is left as the caller passed it. An empty array still gives true with the
// position already at cend(), so the caller has to ask atEnd before the first dereference.
bool OMStored::getArrayIterator(IOMNodeArray::const_iterator& position) const
{
    if (fType != OMType::Array || ! ownArray()) {
        return false;
    }
    position = ownArray()->cbegin();
    return true;
}

// The map counterpart keeps the same contract: false leaves the position untouched, and true on an
// empty map hands back cend().
bool OMStored::getMapIterator(IOMNodeMap::const_iterator& position) const
{
    if (fType != OMType::Map || ! ownMap()) {
        return false;
    }
    position = ownMap()->cbegin();
    return true;
}

// The pointer handed to the iterator shares ownership with this node while pointing at this as an
// OMStored, so the value stays alive as long as the iterator does. It needs a node that is already
// held by a shared pointer.
IOMNodeIteratorPtr OMStored::getNodeIterator() const
{
    IOMNodeIteratorPtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMStoredNodeIterator>(ConstOMStoredPtr(shared_from_this(), this));
    VTL_CATCH
    return retVal;
}

// An array is walked by index and a map by a copy of its keys taken here. A value that is neither
// leaves both fArray and fMap empty, and atEnd is then true from the start.
OMStoredNodeIterator::OMStoredNodeIterator(const ConstOMStoredPtr& node) : fOMStoredNode(node)
{
    VTL_TRY
        SANITY_CHECK(fOMStoredNode);
        if ((fArray = fOMStoredNode->getArray())) {
            break;
        }
        if ((fMap = fOMStoredNode->getMap())) {
            // Copying the keys lets members be added or erased during the walk without breaking
            // it. A key added later is not visited, and one that is erased still takes its step.
            fKeys.reserve(fMap->size());
            for (const auto& entry : *fMap) {
                fKeys.push_back(entry.first);
            }
        }
    VTL_CATCH
}

// The array's size is read afresh on each call, so elements pushed during the walk are visited
// too. A map's walk has the length of the key copy: with three keys copied and one erased since,
// it still takes three steps.
bool OMStoredNodeIterator::atEnd() const
{
    if (fArray) {
        return fIdx >= fArray->size();
    }
    return ! fMap || fIdx >= fKeys.size();
}

size_t OMStoredNodeIterator::getIdx() const
{
    // SIZE_MAX marks a walk that has no numeric position, which is the case for a map and for a
    // value without members.
    if (! fArray) {
        return SIZE_MAX;
    }
    return fIdx;
}

// For an array the key is the position in decimal, such as "2" for the third element, and it is
// given past the end as well. For a map the end has to be tested first, since fKeys has no entry
// at that position.
std::string OMStoredNodeIterator::getKey() const
{
    if (fArray) {
        return std::to_string(getIdx());
    }
    if (fMap && ! atEnd()) {
        return fKeys[fIdx];
    }
    return std::string();
}

IOMNodeIterator& OMStoredNodeIterator::operator++()
{
    // Stepping stops at the end, so further increments are harmless and fIdx never runs past the
    // size seen here.
    if (! atEnd()) {
        ++fIdx;
    }
    return *this;
}

// Past the end the result is null. Array elements are returned as they are, while a map member is
// looked up again by its key and then passes the read permission test.
IOMNodePtr OMStoredNodeIterator::operator*() const
{
    IOMNodePtr retVal;
    VTL_TRY
        if (fArray) {
            if (fIdx < fArray->size()) {
                retVal = (*fArray)[fIdx];
            }
            break;
        }
        if (! fMap || atEnd()) {
            break;
        }
        // A member that went since the walk began reads as none.
        const std::string& key = fKeys[fIdx];
        const auto found = fMap->find(key);
        if (found == fMap->end()) {
            break;
        }
        if (fOMStoredNode->getPermission(key) & OMStored::PERMISSION_READ) {
            retVal = found->second;
        }
        else {
            // A member that may not be read gives an error node, so the caller can tell it from a
            // member that has gone, which gives null.
            retVal = OMStored::errorFactory();
        }
    VTL_CATCH
    return retVal;
}

// The returned iterator is a full copy from before the step, including the copied keys of a map.
// The prefix form avoids that cost on large maps.
IOMNodeIteratorPtr OMStoredNodeIterator::operator++(int)
{
    IOMNodeIteratorPtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMStoredNodeIterator>(*this);
        ++(*this);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Member access
// ---------------------------------------------------------------------------------------------

void OMStored::accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                             const ResolvedArgumentListPtr& resolvedArgumentList,
                                             AccessType accessType, const std::string& attr, IOMNodePtr& omNode)
{
    // Needs no frame of its own: a store here never suspends, and a read or an array element by
    // its numeric key is one call made the same way again on every resume (the callee keeps the
    // frame and sets success).
    VTL_TRY
        if (resolvedArgumentList) {
            // Stored data takes no arguments, so an access that brings an argument list fails
            // here, whatever the type.
            success = false;
            omNode = nullptr;
            break;
        }
        if (accessType == AccessType::GET) {
            accessOMNodeReadOnlyResolved_yielding(task, success, scope, resolvedArgumentList, attr, omNode);
            break;
        }
        // The map is tested before the numeric form of the key, so "7" names a member on a map,
        // while on an array it becomes index 7. A key that is not numeric fails on an array.
        if (fType == OMType::Map) {
            success = storeMember(accessType, attr, omNode);
            break;
        }
        if (fType == OMType::Array && Utils::isNumeric(attr)) {
            accessOMNodeResolved_yielding(task, success, scope, resolvedArgumentList, accessType,
                                          Utils::toSize_t(attr), omNode);
            break;
        }
        success = false;
        omNode = nullptr;
    VTL_CATCH
}

// omNode works both ways. On entry it is the node to store, or null to ask for the existing member
// or a new undefined one; on success it is the node that now sits in the map, which may be a clone
// of the one passed in. SET and GET_CREATE take the same path, and it is omNode that decides what
// happens.
bool OMStored::storeMember(AccessType accessType, const std::string& attr, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK_AS("fMap", ownMap());
        if ((getPermission(attr) & PERMISSION_WRITE) == 0) {
            LOG_ERROR("not permitted - need PERMISSION_WRITE");
            break;
        }
        if (accessType != AccessType::SET && accessType != AccessType::GET_CREATE) {
            LOG_ERROR("unexpected accessType");
            break;
        }
        // Only a data structure links its members to itself.
        IOMNodePtr thisNode;
        if (dataStructureFlag()) {
            thisNode = shared_from_this();
        }
        // A node of another structure, or of none, is stored as a fresh copy that can carry its
        // own link.
        if (omNode && dataStructureFlag() && omNode->getDataStructureParent() != thisNode) {
            omNode = omNode->clone(0);
        }
        // A full map takes no new key (asked only when full: the store's one lookup stays one).
        if (ownMap()->size() >= static_cast<uint64_t>(Limits::get(Limit::MAX_CONTAINER_ELEMENTS)) &&
            ownMap()->count(attr) == 0 && ! hasRoomForElement(ownMap()->size())) {
            break;
        }
        // One lookup finds the slot or makes it; a slot made for a store that then fails is taken
        // out again, so that a failed store leaves the map as it was.
        const auto [slotPosition, isNewSlot] = ownMap()->try_emplace(attr);
        // For a new key try_emplace makes an empty pointer, and for a known key it leaves the
        // member alone. The slot is therefore empty exactly when there is nothing to hand back
        // yet.
        IOMNodePtr& slot = slotPosition->second;
        if (! omNode) {
            omNode = slot ? slot : undefinedFactory();
        }
        if (! omNode && isNewSlot) {
            ownMap()->erase(slotPosition);
        }
        SANITY_CHECK(omNode);
        // A lookup for writing stores the member it found again: no change of shape.
        if (slot != omNode) {
            slot = omNode;
            noteMemberStored(omNode, *this);
        }
        // The link is set even when the slot already held this node, so that parent and key are
        // right after each successful access.
        if (dataStructureFlag()) {
            SANITY_CHECK(omNode->setDataStructureParent(thisNode, attr));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void OMStored::accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                             const ResolvedArgumentListPtr& resolvedArgumentList,
                                             AccessType accessType, size_t idx, IOMNodePtr& omNode)
{
    // Needs no frame of its own, as the access by key.
    VTL_TRY
        if (resolvedArgumentList) {
            success = false;
            omNode = nullptr;
            break;
        }
        if (accessType == AccessType::GET) {
            accessOMNodeReadOnlyResolved_yielding(task, success, scope, resolvedArgumentList, idx, omNode);
            break;
        }
        if (fType != OMType::Array) {
            success = false;
            omNode = nullptr;
            break;
        }
        // A long gap is filled a step at a time, so that the task yields between the steps; a
        // frame waiting at this depth is this store's, resumed.
        const size_t size = ownArray()->size();
        // With 10 elements, index 16394 is a gap of 16384 and is filled in one go; index 16395 is
        // long. Testing idx > size first keeps the subtraction from wrapping. A gap at or over
        // MAX_ARRAY_GROWTH is deliberately not long: storeElement then refuses it whole, whereas
        // single steps would each stay under the limit and let the array grow past it.
        const bool isLongGap = idx > size && idx - size > FILL_STEP &&
                               idx - size < static_cast<uint64_t>(Limits::get(Limit::MAX_ARRAY_GROWTH));
        // Without a task nothing can yield, so the gap is filled at once. The test for waiting
        // frames is needed because a resumed store may find its gap no longer long: for index
        // 20000 on an empty array, 3616 are left after the first step.
        if (! task || ! (isLongGap || task->areNestedFunctionStatesActive())) {
            success = storeElement(accessType, idx, omNode);
            break;
        }
        struct FillState : public virtual OMFunctionState {};
        ResumableFrame<FillState> frame(task);
        while (frame.nextStep()) {
            // The type is tested again in each round, since the value may have been changed by
            // others while the task was yielding.
            if (fType != OMType::Array) {
                success = false;
                omNode = nullptr;
                frame.done();
                break;
            }
            if (idx > ownArray()->size() + FILL_STEP) {
                // The argument is the last index of the step, hence the minus one: from 10
                // elements it is 16393, which makes 16394 elements and adds exactly FILL_STEP. The
                // last stretch, at most FILL_STEP beyond the end, is left to storeElement.
                SANITY_CHECK(fillArrayUpTo(ownArray()->size() + FILL_STEP - 1));
                task->readClockAtNextStep();
                frame.stay();
                continue;
            }
            success = storeElement(accessType, idx, omNode);
            frame.done();
        }
    VTL_CATCH
}

// Ensures that the array has an element at idx, adding undefined nodes from the old end up to and
// including idx. An index already inside the array succeeds without a change. Both limits are
// checked before the first node is added, so a refused index leaves the array as it was.
bool OMStored::fillArrayUpTo(size_t idx)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK_AS("fArray", ownArray());
        const size_t size = ownArray()->size();
        // The distance is measured from the current end, and a distance equal to the limit is
        // already refused. The first condition guards the unsigned subtraction.
        if (idx >= size && idx - size >= static_cast<uint64_t>(Limits::get(Limit::MAX_ARRAY_GROWTH))) {
            // An index from a script or a peer must not decide how much memory a store takes.
            logScriptError(Utils::stringWithFormat("array index %zu too far beyond the end (%zu elements): %s", idx,
                                                   size, Limits::exceededText(Limit::MAX_ARRAY_GROWTH).c_str())
                               .c_str());
            break;
        }
        // Passing idx as the count is right because idx elements come before the last one to be
        // added; the array ends up with idx + 1.
        if (idx >= size && ! hasRoomForElement(idx)) {
            break;
        }
        if (idx >= size) {
            // Reserving the whole gap beforehand spares the loop repeated reallocation.
            ownArray()->reserve(idx + 1);
        }
        IOMNodePtr thisNode;
        if (dataStructureFlag()) {
            thisNode = shared_from_this();
        }
        bool isFilled = true;
        while (ownArray()->size() <= idx) {
            isFilled = false;
            IOMNodePtr fillNode = undefinedFactory();
            SANITY_CHECK(fillNode);
            if (dataStructureFlag()) {
                // The size before the push is the index the node is about to get, so the link's
                // key matches its position.
                SANITY_CHECK(fillNode->setDataStructureParent(thisNode, std::to_string(ownArray()->size())));
            }
            ownArray()->push_back(fillNode);
            noteMemberStored(fillNode);
            isFilled = true;
        }
        retVal = isFilled;
    VTL_CATCH
    return retVal;
}

// The array counterpart of storeMember, with the same two-way use of omNode. For two elements,
// index 4 and a null omNode, indexes 2 to 4 are filled and the node made for index 4 is returned.
bool OMStored::storeElement(AccessType accessType, size_t idx, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK_AS("fArray", ownArray());
        if (accessType != AccessType::SET && accessType != AccessType::GET_CREATE) {
            LOG_ERROR("unexpected accessType");
            break;
        }
        IOMNodePtr thisNode;
        if (dataStructureFlag()) {
            thisNode = shared_from_this();
        }
        // This has to come before anything reads or writes at idx, because the subscript itself
        // does no range check.
        if (!fillArrayUpTo(idx)) {
            break;
        }
        if (omNode && dataStructureFlag() && omNode->getDataStructureParent() != thisNode) {
            omNode = omNode->clone(0);
        }
        if (!omNode) {
            // A slot can hold an empty pointer, since push and set_yielding store what they are
            // given, so an undefined node stands in for it.
            omNode = (*ownArray())[idx] ? (*ownArray())[idx] : undefinedFactory();
        }
        SANITY_CHECK(omNode);
        // The reference is taken only after the fill, whose growth may move the elements.
        IOMNodePtr& slot = (*ownArray())[idx];
        if (slot != omNode) {
            slot = omNode;
            noteMemberStored(omNode, *this);
        }
        if (dataStructureFlag()) {
            SANITY_CHECK(omNode->setDataStructureParent(thisNode, std::to_string(idx)));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void OMStored::accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                     const ResolvedArgumentListPtr& resolvedArgumentList,
                                                     const std::string& attr, IOMNodePtr& omNode) const
{
    // Call point: 1 an array element by its numeric key. Every other read never suspends and
    // takes no frame (scopes look up every variable here).
    struct LocalVariableState : public virtual OMFunctionState {
        // The nested read's result lives in the frame, because a local variable would be lost
        // between the call and the resume that evaluates it.
        bool isAccessed = false;
    };
    VTL_TRY
        if (resolvedArgumentList || fType != OMType::Array || ! Utils::isNumeric(attr)) {
            // The failure values are set first, so a missing key, a value of another type and an
            // argument list all leave by break with success false and a null node.
            success = false;
            omNode = nullptr;
            if (resolvedArgumentList || fType != OMType::Map) {
                break;
            }
            SANITY_CHECK_AS("fMap", ownMap());
            auto found = ownMap()->find(attr);
            if (found == ownMap()->end()) {
                break;
            }
            omNode = found->second;
            // A key that is present but holds an empty pointer trips this check, whereas a missing
            // key is an ordinary miss.
            SANITY_CHECK(omNode);
            success = true;
            break;
        }
        ResumableFrame<LocalVariableState> frame(task);
        // Only the first entry clears success; a resumed call comes back through here with its
        // frame already under way.
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                // A numeric key is read through the overload by index, so both forms share its
                // range check.
                accessOMNodeReadOnlyResolved_yielding(task, frame->isAccessed, scope, nullptr, Utils::toSize_t(attr),
                                                      omNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                success = frame->isAccessed;
                if (!success) {
                    omNode = nullptr;
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMStored::accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                     const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                                                     IOMNodePtr& omNode) const
{
    VTL_TRY
        // Never suspends, so it needs no frame.
        success = false;
        omNode = nullptr;
        if (resolvedArgumentList || fType != OMType::Array) {
            break;
        }
        SANITY_CHECK_AS("fArray", ownArray());
        // The last valid index is size - 1; reading beyond it is a plain miss and, unlike a store,
        // never grows the array.
        if (idx >= ownArray()->size()) {
            break;
        }
        omNode = (*ownArray())[idx];
        SANITY_CHECK(omNode);
        success = true;
    VTL_CATCH
}

// Puts the value into the map as it is, without the clone and the parent link that storeMember
// adds for a data structure. omNode is written only after the store, so a refused key leaves it
// unchanged.
void OMStored::set_yielding(const TaskPtr& task, IOMNodePtr& omNode, const std::string& attr,
                            const IOMNodePtr& value)
{
    VTL_TRY
        SANITY_CHECK(fType == OMType::Map);
        SANITY_CHECK_AS("fMap", ownMap());
        if ((getPermission(attr) & PERMISSION_WRITE) == 0) {
            LOG_ERROR("not permitted -- need PERMISSION_WRITE");
            break;
        }
        (*ownMap())[attr] = value;
        noteMemberStored(value, *this);
        omNode = value;
    VTL_CATCH
}

void OMStored::set_yielding(const TaskPtr& task, IOMNodePtr& omNode, size_t idx, const IOMNodePtr& value)
{
    VTL_TRY
        omNode = nullptr;
        SANITY_CHECK(fType == OMType::Array);
        SANITY_CHECK_AS("fArray", ownArray());
        // Filling first makes the slot exist: with 3 elements and index 5, undefined nodes go to
        // 3, 4 and 5, and the one at 5 is then replaced by the value.
        if (!fillArrayUpTo(idx)) {
            break;
        }
        (*ownArray())[idx] = value;
        noteMemberStored(value, *this);
        omNode = value;
    VTL_CATCH
}

// Copies the content of omNode into this node instead of replacing the node, so everyone who holds
// this node sees the new content. omNode is then redirected here, which has to wait until setTo
// has read from it.
void OMStored::setAndAccess_yielding(const TaskPtr& task, bool& success, IOMNodePtr& omNode)
{
    // As the node's own copy-in, which never suspends: without a frame.
    VTL_TRY
        success = false;
        IOMNodePtr thisNode = shared_from_this();
        if (omNode.get() == this) {
            break;
        }
        SANITY_CHECK(omNode);
        setTo(*omNode, 0);
        omNode = thisNode;
        success = true;
    VTL_CATCH
}

// Wraps the base class version in a frame, so that a suspended call is entered again at point 1 on
// resume and its success is checked once it has finished.
void OMStored::setAndAccess_yielding(const TaskPtr& task, bool& success, const std::string& attr,
                                     IOMNodePtr& fromOMNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                OMNode::setAndAccess_yielding(task, success, attr, fromOMNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // The frame is closed before the check, so that a failed store does not leave it
                // open.
                frame.done();
                SANITY_CHECK(success);
                break;
            }
        }
    VTL_CATCH
}

// The same course as the store by key, with the index passed through to the base class.
void OMStored::setAndAccess_yielding(const TaskPtr& task, bool& success, size_t idx, IOMNodePtr& fromOMNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                OMNode::setAndAccess_yielding(task, success, idx, fromOMNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                SANITY_CHECK(success);
                break;
            }
        }
    VTL_CATCH
}

// The size is the count before the new element: with a limit of 100, 99 passes and 100 is refused.
// A refusal also logs a script error, so ask only when an element is really about to be added.
bool OMStored::hasRoomForElement(size_t size)
{
    if (size < static_cast<uint64_t>(Limits::get(Limit::MAX_CONTAINER_ELEMENTS))) {
        return true;
    }
    logScriptError(Limits::exceededText(Limit::MAX_CONTAINER_ELEMENTS).c_str());
    return false;
}

bool OMStored::push(const IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        if (fType != OMType::Array) {
            break;
        }
        SANITY_CHECK_AS("fArray", ownArray());
        if (! hasRoomForElement(ownArray()->size())) {
            break;
        }
        // The pointer is stored as given, so the array and the caller share one node.
        ownArray()->push_back(omNode);
        noteMemberStored(omNode, *this);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// An empty array, or a value that is not an array, gives an undefined node instead of null.
IOMNodePtr OMStored::pop()
{
    IOMNodePtr retVal;
    VTL_TRY
        if (fType == OMType::Array) {
            SANITY_CHECK_AS("fArray", ownArray());
            if (!ownArray()->empty()) {
                // The node is taken over before pop_back drops the array's own reference to it,
                // which keeps it alive for the caller.
                retVal = ownArray()->back();
                ownArray()->pop_back();
                break;
            }
        }
        retVal = undefinedFactory();
    VTL_CATCH
    return retVal;
}

bool OMStored::deleteOMNode(size_t idx) const
{
    bool retVal = false;
    VTL_TRY
        if (fType != OMType::Array || !ownArray()) {
            break;
        }
        // An index beyond the end is nothing to delete and still counts as success; false is for a
        // value that is no array. Later elements move down by one, so after deleting index 1 of
        // three, the former third is at index 1.
        if (idx < ownArray()->size()) {
            ownArray()->erase(ownArray()->begin() + (std::ptrdiff_t)idx);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::deleteOMNode(const std::string& attr) const
{
    bool retVal = false;
    VTL_TRY
        if (fType != OMType::Map || !ownMap()) {
            break;
        }
        // Erasing an absent key does nothing and also reports success. A position from
        // getMapIterator that points at the erased member becomes invalid, while an
        // OMStoredNodeIterator goes on by its copied keys.
        ownMap()->erase(attr);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
