#include "VtlParser/VtlValues/VtlOMScope.h"

#include <algorithm>
#include <atomic>
#include <typeinfo>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// The spare maps of the innermost OMScope::MapReuse of the thread, if any, and how many they
// may be (a few: calls end and begin in turn, each level of calls ends one scope).
thread_local std::vector<IOMNodeMapPtr>* tSpareMaps = nullptr;
constexpr size_t MAX_SPARE_MAPS = 4;

// The buckets a new map has after its first entry: a map that has as many once emptied goes on
// as a new one would (the same buckets for every entry, so the same order of its entries).
size_t newMapBucketCount()
{
    static const size_t count = [] {
        IOMNodeMap map;
        map.try_emplace("");
        return map.bucket_count();
    }();
    return count;
}

// A write that a scope hands to its parent once it found the name from that parent up: the
// parent, which does not hold the name itself, would otherwise look for it again from its own
// parent up, so that every level of a deep chain of calls walked the rest of the chain.
struct FoundAbove {
    const OMScope* scope = nullptr;
    const std::string* name = nullptr;
};
thread_local FoundAbove tFoundAbove;

} // namespace

OMScope::MapReuse::MapReuse(std::vector<IOMNodeMapPtr>& spareMaps) : fPrevious(tSpareMaps)
{
    tSpareMaps = &spareMaps;
}

OMScope::MapReuse::~MapReuse()
{
    tSpareMaps = fPrevious;
}

OMScope::OMScope(const OMScopePtr& parent, ScopeRelationType relation)
    : OMStored(ConstructionKey()), fParentScope(parent), fParentScopeRelationType(relation)
{
    VTL_TRY
        if (! tSpareMaps || tSpareMaps->empty()) {
            SANITY_CHECK(setEmptyMap());
            break;
        }
        // As setEmptyMap, with a map that an ended scope left.
        IOMNodeMapPtr map = std::move(tSpareMaps->back());
        tSpareMaps->pop_back();
        changeValue(OMType::Map, std::move(map));
        noteTypeChange();
    VTL_CATCH
}

OMScope::OMScope(ConstructionKey, const OMScopePtr& parent, ScopeRelationType relation)
    : OMScope(parent, relation)
{
}

OMScope::~OMScope()
{
    // (Nothing to store: no one sees the map any more.)
    fHasDeferredMembers = false;
    // A map that only this scope holds, with the buckets of a new map's, is kept for the next
    // scope: released in the order the scope's end releases it (the parent, then the variables).
    if (! tSpareMaps || tSpareMaps->size() >= MAX_SPARE_MAPS || fType != OMType::Map || fHasExtras ||
        payload().use_count() != 1) {
        return;
    }
    auto* map = static_cast<IOMNodeMap*>(payload().get());
    if (map->bucket_count() != newMapBucketCount()) {
        return;
    }
    VTL_TRY
        IOMNodeMapPtr kept = std::static_pointer_cast<IOMNodeMap>(std::move(payloadToStore()));
        dropEmptySlot();
        fParentScope.reset();
        kept->renew();
        // (The variables' release may have ended scopes that left theirs.)
        if (tSpareMaps->size() < MAX_SPARE_MAPS) {
            tSpareMaps->push_back(std::move(kept));
        }
    VTL_CATCH
}

bool OMScope::deferThisAndArguments(const IOMNodePtr& thisValue, const IOMNodePtr* arguments, size_t argumentCount)
{
    if (! isPlainForVariables() || fType != OMType::Map || fHasExtras || fHasDeferredMembers ||
        argumentCount > MAX_DEFERRED_ARGUMENTS || ! takeScalarCopy(thisValue, fDeferredThis)) {
        return false;
    }
    for (size_t position = 0; position < argumentCount; ++position) {
        if (! takeScalarCopy(arguments[position], fDeferredArguments[position])) {
            return false;
        }
    }
    fDeferredArgumentCount = static_cast<uint8_t>(argumentCount);
    fHasDeferredMembers = true;
    return true;
}

bool OMScope::deferThisAndArguments(const ScalarCopy& thisCopy, const ScalarCopy* argumentCopies, size_t argumentCount)
{
    if (! isPlainForVariables() || fType != OMType::Map || fHasExtras || fHasDeferredMembers ||
        argumentCount > MAX_DEFERRED_ARGUMENTS) {
        return false;
    }
    fDeferredThis = thisCopy;
    std::copy(argumentCopies, argumentCopies + argumentCount, fDeferredArguments);
    fDeferredArgumentCount = static_cast<uint8_t>(argumentCount);
    fHasDeferredMembers = true;
    return true;
}

void OMScope::storeDeferredMembers() const
{
    VTL_TRY
        if (! fHasDeferredMembers) {
            break;
        }
        fHasDeferredMembers = false;
        IOMNodeMap* map = ownMapAsIs();
        SANITY_CHECK_AS("fMap", map);
        // As OMCall::bindAtOnce stored them (set_yielding into the fresh scope, which permitted
        // the writes then).
        OMScope& scope = const_cast<OMScope&>(*this);
        IOMNodePtr thisValue = scalarCopyFactory(fDeferredThis);
        SANITY_CHECK(thisValue);
        (*map)["this"] = thisValue;
        noteMemberStored(thisValue, scope);
        if (fDeferredArgumentCount == 0) {
            break;
        }
        OMStoredPtr argumentsArray = arrayFactory();
        SANITY_CHECK(argumentsArray);
        for (size_t position = 0; position < fDeferredArgumentCount; ++position) {
            argumentsArray->push(scalarCopyFactory(fDeferredArguments[position]));
        }
        IOMNodePtr argumentsValue = argumentsArray;
        (*map)["arguments"] = argumentsValue;
        noteMemberStored(argumentsValue, scope);
    VTL_CATCH
}

OMScopePtr OMScope::factory()
{
    return factory(nullptr, SCOPE_RELATION_NONE);
}

OMScopePtr OMScope::factory(const OMScopePtr& parent, ScopeRelationType relation)
{
    OMScopePtr retVal;
    VTL_TRY
        // One allocation: a scope is made for every function call.
        retVal = std::make_shared<OMScope>(ConstructionKey(), parent, relation);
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
    VTL_TRY
        SANITY_CHECK(! fScriptFileStack.empty());
        fScriptFileStack.pop_back();
        retVal = true;
    VTL_CATCH
    return retVal;
}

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

uint64_t OMScope::nextSerial()
{
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool OMScope::readVariableLookingUp(const std::string& name, IOMNodePtr& omNode, ScopeNameCache* cache) const
{
    // The class of each scope of the chain, its parent and relation are fixed: only the maps can
    // change what the lookup finds (the cache did not hold).
    if (cache) {
        cache->scopeSerial = 0;
        cache->entry = nullptr;
    }
    omNode = nullptr;
    // As the resolution below: the own variables, then up the chain while the links are not of
    // relation 0; any scope of another class or without a map is left to it. The cache notes the
    // maps passed.
    const OMScope* current = this;
    uint32_t level = 0;
    while (current) {
        IOMNodeMap* map = current->variablesFor(name);
        if (! map) {
            return false;
        }
        const bool isNoted = cache && level < ScopeNameCache::MAX_LEVELS;
        if (isNoted) {
            cache->levels[level] = {map->getIdentity(), map->getVersion()};
        }
        auto found = map->find(name);
        if (found != map->end()) {
            // A null entry is a fault that the full resolution reports.
            omNode = found->second;
            if (omNode && isNoted) {
                cache->scopeSerial = fSerial;
                cache->levelCount = level + 1;
                cache->entry = &*found;
            }
            return omNode != nullptr;
        }
        if (current->fParentScopeRelationType == SCOPE_RELATION_NONE) {
            break;
        }
        current = current->fParentScope.get();
        ++level;
    }
    return true;
}

const IOMNodePtr* OMScope::ownVariableLookingUp(const std::string& name, ScopeNameCache* cache) const
{
    if (cache) {
        cache->scopeSerial = 0;
        cache->entry = nullptr;
    }
    IOMNodeMap* map = variablesFor(name);
    if (! map || isDataStructure()) {
        return nullptr;
    }
    const auto found = map->find(name);
    if (found == map->end() || ! found->second || found->second->getDataStructureParent() ||
        (getPermission(name) & PERMISSION_WRITE) == 0) {
        return nullptr;
    }
    if (cache) {
        cache->levels[0] = {map->getIdentity(), map->getVersion()};
        cache->levelCount = 1;
        cache->scopeSerial = fSerial;
        cache->entry = &*found;
    }
    return &found->second;
}

bool OMScope::storeOwnVariableAtOnce(const std::string& name, const IOMNodePtr& value, ScopeNameCache& cache)
{
    if (! value || ! ownVariableStoredAtOnce(name, &cache)) {
        return false;
    }
    // What the store of a variable the map holds does (storeMember, in a plain scope whose
    // member may be written): the slot takes the value.
    IOMNodePtr& slot = cache.entry->second;
    if (slot != value) {
        slot = value;
        noteMemberStored(value, *this);
    }
    return true;
}

void OMScope::accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                    const ResolvedArgumentListPtr& resolvedArgumentList,
                                                    const std::string& name, IOMNodePtr& omNode) const
{
    // Call points: 1 the own variables, 2 a plain ancestor's own variables (both only when they
    // are not a map), 3 the full resolution of an ancestor of another class.
    struct LocalVariableState : public virtual OMFunctionState {
        bool isFound = false;
        OMScopePtr ancestor;
        ScopeRelationType link = SCOPE_RELATION_NONE;
    };
    // A scope's own variables as the stored lookup reads them, read in place (a lookup of a deep
    // recursion reads every scope of its chain): false when the scope is not a map and must be
    // asked through the stored lookup itself.
    auto readOwnVariable = [&resolvedArgumentList, &name, &omNode](const OMScope& owner, bool& isFound) {
        isFound = false;
        if (resolvedArgumentList) {
            // Stored variables answer no lookup with arguments.
            omNode = nullptr;
            return true;
        }
        const IOMNodeMap* variables = owner.isPlainForVariables() ? owner.variablesFor(name) : owner.getOwnMap();
        if (! variables) {
            return false;
        }
        const auto found = variables->find(name);
        isFound = found != variables->end() && found->second;
        omNode = isFound ? found->second : nullptr;
        return true;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 1:
                OMStored::accessOMNodeReadOnlyResolved_yielding(task, frame->isFound, scope, resolvedArgumentList, name,
                                                                omNode);
                frame.returnedFrom(1);
                break;
            case 0:
                if (! readOwnVariable(*this, frame->isFound)) {
                    frame.goTo(1);
                    break;
                }
                [[fallthrough]];
            case OMFunctionState::finished(1):
                if (frame->isFound) {
                    success = true;
                    frame.done();
                    break;
                }
                frame->ancestor = fParentScope;
                frame->link = fParentScopeRelationType;
                frame.goTo(10);
                break;
            case 10:
                // A plain scope's full resolution is its own lookup and then this same climb, so
                // the climb goes on here: a long chain (deep recursion of script functions) costs
                // no stack. Plain ancestors are read one after another in this step (their own
                // lookup does not suspend); other scope classes are asked as a whole.
                frame.done();
                while (frame->ancestor && frame->link != SCOPE_RELATION_NONE) {
                    const OMScope& ancestor = *frame->ancestor;
                    // (A call of a name that an ancestor answers itself is its own lookup.)
                    if (! ancestor.isPlainForVariables() ||
                        (resolvedArgumentList && ancestor.answersCallItself(name))) {
                        frame.goTo(3);
                        break;
                    }
                    if (readOwnVariable(ancestor, frame->isFound)) {
                        if (frame->isFound) {
                            success = true;
                            break;
                        }
                    } else {
                        ancestor.OMStored::accessOMNodeReadOnlyResolved_yielding(task, frame->isFound, scope,
                                                                                 resolvedArgumentList, name, omNode);
                        if (task->areNestedFunctionStatesActive()) {
                            frame.returnedFrom(2);
                            break;
                        }
                        if (frame->isFound && omNode) {
                            success = true;
                            break;
                        }
                    }
                    frame->link = ancestor.fParentScopeRelationType;
                    frame->ancestor = ancestor.fParentScope;
                }
                break;
            case 2:
                frame->ancestor->OMStored::accessOMNodeReadOnlyResolved_yielding(task, frame->isFound, scope,
                                                                                 resolvedArgumentList, name, omNode);
                frame.returnedFrom(2);
                break;
            case 3:
                frame->ancestor->accessOMNodeResolved_yielding(task, frame->isFound, scope, resolvedArgumentList,
                                                               AccessType::GET, name, omNode);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(2):
            case OMFunctionState::finished(3):
                if (frame->isFound && omNode) {
                    success = true;
                    frame.done();
                    break;
                }
                frame->link = frame->ancestor->getParentScopeRelationType();
                frame->ancestor = frame->ancestor->getParentScope();
                frame.goTo(10);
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
        // The caller found the name from this scope up.
        bool isFoundAbove = false;
        OMScopePtr ancestor;
        ScopeRelationType link = SCOPE_RELATION_NONE;
        IOMNodePtr lookupNode;
    };
    VTL_TRY
        // Each write delegated to an ancestor nests one level; bounded like every value recursion.
        NestingGuard guard;
        // A write of a variable this scope already has is the store alone: the steps below come
        // to it at once (own lookup, then the store), so it needs no frame.
        if ((accessType == AccessType::SET || accessType == AccessType::GET_CREATE) && ! resolvedArgumentList &&
            fType == OMType::Map && ownMap() && task && ! NestingGuard::isTooDeep() &&
            ! ResumableFrame<LocalVariableState>::isWaiting(*task)) {
            auto found = ownMap()->find(name);
            if (found != ownMap()->end() && found->second) {
                success = storeMember(accessType, name, omNode);
                if (accessType == AccessType::GET_CREATE) {
                    success = true;
                }
                break;
            }
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
            // The hint stands only while the scope that gave it waits for this very call.
            frame->isFoundAbove = tFoundAbove.scope == this && tFoundAbove.name == &name;
        }
        while (frame.nextStep()) {
            if (NestingGuard::isTooDeep()) {
                frame.done();
                break;
            }
            switch (frame.resumePoint()) {
            case 0:
                if (accessType == AccessType::GET) {
                    frame.goTo(1);
                } else if (accessType == AccessType::SET || accessType == AccessType::GET_CREATE) {
                    frame.goTo(2);
                } else {
                    LOG_ERROR("unexpected accessType");
                    frame.done();
                }
                break;
            case 1:
                accessOMNodeReadOnlyResolved_yielding(task, success, scope, resolvedArgumentList, name, omNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            case 2:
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
            case 10:
                // Writes climb only through links of relation 2.
                if (!frame->ancestor || frame->link != SCOPE_RELATION_READ_WRITE) {
                    frame.goTo(5);
                    break;
                }
                frame->lookupNode = nullptr;
                // Found from this plain scope up and not in it: found from the parent up, since a
                // link that lets writes through lets reads through (this and arguments may still
                // wait outside the map, and only a write of a value needs no found node).
                if (frame->isFoundAbove && frame->ancestor == fParentScope && accessType == AccessType::SET &&
                    omNode && typeid(*this) == typeid(OMScope) && ! isDeferredName(name)) {
                    frame->isFound = true;
                    frame.goTo(OMFunctionState::finished(3));
                    break;
                }
                frame.goTo(3);
                break;
            case 3:
                // GET of a scope is its read-only resolution.
                frame->ancestor->accessOMNodeReadOnlyResolved_yielding(task, frame->isFound, scope,
                                                                       resolvedArgumentList, name, frame->lookupNode);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                if (!frame->isFound) {
                    frame.goTo(11);
                    break;
                }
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
                tFoundAbove = {frame->ancestor.get(), &name};
                frame->ancestor->accessOMNodeResolved_yielding(task, frame->isWritten, scope, resolvedArgumentList,
                                                               AccessType::SET, name, omNode);
                tFoundAbove = FoundAbove();
                frame.returnedFrom(4);
                break;
            case OMFunctionState::finished(4):
                if (frame->isWritten) {
                    success = true;
                    frame.done();
                    break;
                }
                if (NestingGuard::isTooDeep()) {
                    // Not refused but cut off: no write at all rather than a shadowing one here.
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
                if (accessType == AccessType::GET_CREATE) {
                    success = true;
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

OMScopePtr NamedScopes::get(const std::string& name)
{
    auto found = fScopes.find(name);
    if (found != fScopes.end()) {
        fOrder.splice(fOrder.begin(), fOrder, found->second.second);
        return found->second.first;
    }
    OMScopePtr scope = OMScope::factory();
    if (!scope) {
        return nullptr;
    }
    const size_t limit = static_cast<size_t>(Limits::get(fLimit));
    while (!fOrder.empty() && fScopes.size() >= limit) {
        LOG_NOTE(Utils::stringWithFormat("scope %s dropped: %s", escapeLogText(fOrder.back()).c_str(),
                                         Limits::exceededText(fLimit).c_str()));
        fScopes.erase(fOrder.back());
        fOrder.pop_back();
    }
    fOrder.push_front(name);
    fScopes.emplace(name, std::make_pair(scope, fOrder.begin()));
    return scope;
}

} // namespace Vtl
