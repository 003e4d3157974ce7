/*
 * Gives value nodes their fallback behaviour, in which getters return empty results and setters
 * refuse, together with a per-thread nesting limit, script error reporting and the links from
 * members to their data structure. A recursive walk holds a NestingGuard per level; the first
 * guard past the depth or stack limit raises a thread-wide flag that lasts until the outermost
 * guard ends, so the levels above can see it and unwind. Links live in one mutex-guarded table
 * keyed by node address unless a class overrides the slot methods. setDataStructureParent writes a
 * link and calls setIsDataStructure, which calls back for the members and so carries the links
 * down.
 */
#include "VtlParser/VtlValues/VtlOMNode.h"

#ifndef _WIN32
#include <pthread.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlOutputFile.h"
#include "VtlLogger/VtlStandardOutput.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"

namespace Vtl {

// Gates only the writing of errors to the log; counting, collecting and the hook work without it.
bool OMNode::fLogScriptErrors = false;

namespace {

// A function-local static is built on first use, so the path is usable whatever the order of
// static initialisation.
std::string& scriptErrorLogFilePath()
{
    static std::string path;
    return path;
}

// Indexed by the OMType value minus one, so the order here must follow the enum: value 1 gives
// "undefined" and value 14 gives "GUID". A new type needs its entry here and a wider range test in
// getTypeOfStr.
const char* const TYPE_OF_STRS[] = {"undefined", "object", "boolean", "object", "number",   "number", "string",
                                    "object",    "object", "expression", "error", "function", "number", "GUID"};

} // namespace

// ---------------------------------------------------------------------------------------------
// Nesting bound
// ---------------------------------------------------------------------------------------------

constinit thread_local OMNode::NestingState OMNode::tNesting;

OMNode::NestingGuard::NestingGuard()
{
    NestingState& state = tNesting;
    // Counted before any test and even when the limit is already passed, because the destructor
    // takes one level off unconditionally.
    ++state.depth;
    // The flag stays up while the walk unwinds, so later guards stop here and the error is logged
    // once rather than at each level.
    if (state.isTooDeep) {
        return;
    }
    size_t remaining = 0;
    size_t stackSize = 0;
    bool isRemainingKnown = false;
    if (state.stackKnown == NestingState::Known::YES) {
        // As getStackRemaining, without its call.
        const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        // The address must lie within the stack that was read; on another stack the difference
        // would say nothing about the room left.
        if (here > state.stackLow && here - state.stackLow <= state.stackSize) {
            remaining = here - state.stackLow;
            isRemainingKnown = true;
        }
    } else {
        isRemainingKnown = getStackRemaining(remaining, stackSize);
    }
    // Either limit is enough. When the stack bounds are unknown, the depth alone decides, and a
    // guard at exactly the maximum depth still passes.
    if (state.depth > maxNestingDepth() || (isRemainingKnown && remaining < NESTING_STACK_RESERVE)) {
        state.isTooDeep = true;
        logScriptError("value nested too deeply");
    }
}

bool OMFunctionState::isNestingTooDeep()
{
    return OMNode::NestingGuard::isTooDeep();
}

void OMFunctionState::resumeNestingTooDeep()
{
    OMNode::NestingGuard::resumeTooDeep();
}

// Raises the flag again without logging, for a caller that saw it earlier and must carry it on. It
// is dropped like any other, when the outermost guard ends without a hold.
void OMNode::NestingGuard::resumeTooDeep()
{
    tNesting.isTooDeep = true;
}

// Starts a separate count on the same thread: the inner run begins at depth 0 with the flag down,
// and the destructor puts the outer state back. With isHeld true, a flag raised inside outlasts
// the inner run's outermost guard, so it can still be read before the Restart ends.
OMNode::NestingGuard::Restart::Restart(bool isHeld)
    : fSavedDepth(tNesting.depth), fSavedIsTooDeep(tNesting.isTooDeep), fSavedIsHeld(tNesting.isHeld)
{
    tNesting.depth = 0;
    tNesting.isTooDeep = false;
    tNesting.isHeld = isHeld;
}

OMNode::NestingGuard::Restart::~Restart()
{
    tNesting.depth = fSavedDepth;
    tNesting.isTooDeep = fSavedIsTooDeep;
    tNesting.isHeld = fSavedIsHeld;
}

// Keeps the flag up across several guards that follow each other at depth 0; without the hold,
// each of them would clear it as it ended.
OMNode::NestingGuard::Hold::Hold() : fSavedIsHeld(tNesting.isHeld)
{
    tNesting.isHeld = true;
}

OMNode::NestingGuard::Hold::~Hold()
{
    tNesting.isHeld = fSavedIsHeld;
    // Guards that came back to depth 0 during the hold left the flag standing, so it is cleared
    // here. Inside an enclosing guard the depth is above 0 and the flag stays for that guard.
    endOutermost();
}

void OMNode::NestingGuard::endOutermost()
{
    if (tNesting.depth == 0) {
        tNesting.isTooDeep = false;
    }
}

// Counts levels for which no guards are made, so that guards further down still see the true
// depth. It tests no limit itself; isClear can be asked first with the same number of levels.
OMNode::NestingGuard::Shift::Shift(unsigned levels) : fLevels(levels)
{
    tNesting.depth += levels;
}

OMNode::NestingGuard::Shift::~Shift()
{
    tNesting.depth -= fLevels;
    // A shift of zero levels added nothing, so it must not end a nesting either and leaves the
    // flag as it is.
    if (fLevels > 0 && tNesting.depth == 0 && ! tNesting.isHeld) {
        tNesting.isTooDeep = false;
    }
}

// Returns false when the room left cannot be told, with remaining at 0; callers must treat that as
// unknown and not as an exhausted stack.
bool OMNode::getStackRemaining(size_t& remaining, size_t& stackSize)
{
    // Read once per thread: for the main thread the C library reads the process's memory map.
    NestingState& state = tNesting;
    if (state.stackKnown == NestingState::Known::NOT_READ) {
        // Set before the attempt, so a failed read is remembered as NO and is not tried again on
        // this thread.
        state.stackKnown = NestingState::Known::NO;
#ifdef _WIN32
        if (Utils::getThreadStack(state.stackLow, state.stackSize)) {
            state.stackKnown = NestingState::Known::YES;
        }
#else
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &address, &size) == 0 && address && size > 0) {
                // pthread_attr_getstack gives the lowest address of the stack. As the stack grows
                // downwards, the current frame's distance from it is the room left.
                state.stackLow = reinterpret_cast<uintptr_t>(address);
                state.stackSize = size;
                state.stackKnown = NestingState::Known::YES;
            }
            // Needed after each successful pthread_getattr_np, even when the bounds were unusable,
            // since the attribute object may own memory.
            pthread_attr_destroy(&attr);
        }
#endif
    }
    remaining = 0;
    stackSize = state.stackSize;
    if (state.stackKnown != NestingState::Known::YES) {
        return false;
    }
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here <= state.stackLow || here - state.stackLow > state.stackSize) {
        // Not on the stack that was read (an alternate signal stack, a coroutine): unknown.
        return false;
    }
    // With a low end of 1000, a size of 8000 and a frame at 3000, 2000 bytes remain; a frame at
    // 9500 would have been turned away above, as 8500 exceeds the size.
    remaining = here - state.stackLow;
    return true;
}

OMNode::NestingGuard::~NestingGuard()
{
    NestingState& state = tNesting;
    --state.depth;
    // Inner guards leave the flag alone so that the whole walk unwinds; the next outermost walk
    // then starts afresh, unless a Hold or Restart keeps the flag.
    if (state.depth == 0 && ! state.isHeld) {
        state.isTooDeep = false;
    }
}

// Tells whether the given number of further levels fits, so that a caller can do without their
// guards. It neither changes the depth nor logs, and unknown stack bounds count as enough room.
bool OMNode::NestingGuard::isClear(unsigned levels)
{
    // The guards left out would sit a few frames below this one: the stack test keeps a margin.
    constexpr size_t FAST_PATH_STACK_MARGIN = 16 * 1024;
    const NestingState& state = tNesting;
    if (state.isTooDeep || state.depth + levels > maxNestingDepth()) {
        return false;
    }
    if (state.stackKnown == NestingState::Known::YES) {
        const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (here > state.stackLow && here - state.stackLow <= state.stackSize) {
            return here - state.stackLow >= NESTING_STACK_RESERVE + FAST_PATH_STACK_MARGIN;
        }
        // The frame is not on the stack that was read, so only the depth test above applies.
        return true;
    }
    size_t remaining = 0;
    size_t stackSize = 0;
    return ! getStackRemaining(remaining, stackSize) || remaining >= NESTING_STACK_RESERVE + FAST_PATH_STACK_MARGIN;
}

// ---------------------------------------------------------------------------------------------
// Defaults
// ---------------------------------------------------------------------------------------------

// The link slots of nodes whose class keeps none of its own (none of the runtime's classes do).
// The table is made with its first link and freed with its last; its holder lies in static storage
// and is never destroyed, so a node destroyed at exit, or after the library that made it has
// stopped, finds an empty table, never freed memory, and an unload with no link left leaves no
// memory behind.
struct OMNode::SideLinks {
    // Guards links.
    std::mutex mutex;
    // Null while no node has a link here.
    std::unordered_map<const OMNode*, std::unique_ptr<DataStructureLink>>* links = nullptr;
    // The number of links, read without the lock by every node's destructor.
    std::atomic<size_t> count{0};

    // Under the mutex.
    void erase(const OMNode* node)
    {
        // A node without an entry is harmless here, and the count must not drop for it: it has to
        // match the number of entries.
        if (! links || links->erase(node) == 0) {
            return;
        }
        count.fetch_sub(1, std::memory_order_release);
        if (links->empty()) {
            delete links;
            links = nullptr;
        }
    }
};

OMNode::SideLinks& OMNode::sideLinks()
{
    // In the library's own storage rather than on the heap, and never destroyed.
    alignas(SideLinks) static unsigned char storage[sizeof(SideLinks)];
    // The language makes the first initialisation of a local static thread-safe, so concurrent
    // first callers get the same object.
    static SideLinks* side = new (storage) SideLinks;
    return *side;
}

bool OMNode::isSideLinkTableAllocated()
{
    SideLinks& side = sideLinks();
    std::lock_guard<std::mutex> lock(side.mutex);
    return side.links != nullptr;
}

// An entry left behind would be found by a later node allocated at the same address, which would
// then inherit a foreign parent.
OMNode::~OMNode()
{
    SideLinks& side = sideLinks();
    // Skips the mutex while no node has an entry in the table, which keeps destruction cheap. The
    // count is only a first test; erase looks the node up under the lock.
    if (side.count.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> lock(side.mutex);
        side.erase(this);
    }
}

// A node without members is at its end at any position, so a loop over it does not start.
bool OMNode::atEnd(const IOMNodeArray::const_iterator& position) const
{
    return true;
}

bool OMNode::atEnd(const IOMNodeMap::const_iterator& position) const
{
    return true;
}

// Yields null after logging, so callers that may meet a class without its own clone must test the
// result, as setIsDataStructure does.
IOMNodePtr OMNode::clone(size_t cloneNestLevel) const
{
    LOG_ERROR("should be overridden");
    return nullptr;
}

OMExpressionPtr OMNode::getExpression() const
{
    return nullptr;
}

FunctionSignaturePtr OMNode::getFunctionSignature() const
{
    return nullptr;
}

// The name is the first entry of the signature's parameter list. A node without a signature yields
// the shared empty string, so the returned reference is still valid.
const std::string& OMNode::getFunctionName() const
{
    const std::string* retVal = &Utils::EMPTY_STR;
    VTL_TRY
        // The signature lives as long as the node holds it, and so does the returned name.
        FunctionSignaturePtr functionSignature = getFunctionSignature();
        if (! functionSignature) {
            break;
        }
        const StringList& paramList = functionSignature->getParameterList();
        // Guards the access to element 0 below.
        SANITY_CHECK(paramList.size() >= 1);
        retVal = &paramList[0];
    VTL_CATCH
    return *retVal;
}

// Works from the text of getString, so a class that overrides only that method still yields a GUID
// when its text has the right form; otherwise the result is null.
GUID OMNode::getGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        const std::string str = getString();
        if (GUIDClass::isGUIDStr(str)) {
            retVal = GUIDClass::factory(str);
        }
    VTL_CATCH
    return retVal;
}

StringList OMNode::getMapKeys() const
{
    return StringList();
}

OMStoredPtr OMNode::getOMStoredPtr()
{
    return nullptr;
}

std::string OMNode::getString() const
{
    return std::string();
}

// Error and GUID count as scalar, while Undefined, Null, Date and NaN do not, even though Int and
// Float do.
bool OMNode::isScalar() const
{
    bool retVal = false;
    VTL_TRY
        switch (getType()) {
        case OMType::Bool:
        case OMType::Int:
        case OMType::Float:
        case OMType::String:
        case OMType::Error:
        case OMType::GUID:
            retVal = true;
            break;
        case OMType::Undefined:
        case OMType::Null:
        case OMType::Date:
        case OMType::Array:
        case OMType::Map:
        case OMType::Expression:
        case OMType::Function:
        case OMType::NaN:
            break;
        // Reached by a type that neither list names: it is logged and counts as not scalar, so a
        // new type must be added to one of them.
        default:
            LOG_ERROR("unexpected type");
            break;
        }
    VTL_CATCH
    return retVal;
}

// This and the simple setters below refuse by returning false and change nothing; a class
// overrides those for the values it can hold.
bool OMNode::set(bool b)
{
    return false;
}

bool OMNode::set(OMFloat d)
{
    return false;
}

bool OMNode::set(OMInt i)
{
    return false;
}

bool OMNode::set(const std::string& str)
{
    return false;
}

bool OMNode::set(const char* str)
{
    return false;
}

bool OMNode::set(const IOMNodeArrayPtr& array)
{
    return false;
}

bool OMNode::set(const IOMNodeMapPtr& map)
{
    return false;
}

bool OMNode::set(const OMExpressionPtr& expression)
{
    return false;
}

bool OMNode::set(const FunctionSignaturePtr& functionSignature, const OMExpressionPtr& expression)
{
    return false;
}

// Returns this node on success and null when setTo refuses. shared_from_this requires that the
// node is already owned by a shared pointer.
IOMNodePtr OMNode::set(const IOMNode& other)
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr thisNode = shared_from_this();
        // Assigning a node to itself succeeds without calling setTo, so no override has to cope
        // with a source that it is overwriting.
        if (&other != this && ! setTo(other, 0)) {
            break;
        }
        retVal = thisNode;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMNode::set(const IOMNodePtr& other)
{
    IOMNodePtr retVal;
    VTL_TRY
        if (! other) {
            // A null source stands for the undefined value, so it must not be dereferenced below.
            setUndefined();
            retVal = shared_from_this();
            break;
        }
        retVal = set(*other);
    VTL_CATCH
    return retVal;
}

bool OMNode::setDate(OMDate d)
{
    return false;
}

bool OMNode::setEmptyArray()
{
    return false;
}

bool OMNode::setEmptyMap()
{
    return false;
}

bool OMNode::setError()
{
    return false;
}

bool OMNode::setNaN()
{
    return false;
}

bool OMNode::setNull()
{
    return false;
}

bool OMNode::setTo(const IOMNode& fromOMNode, size_t cloneNestLevel)
{
    return &fromOMNode == this;
}

bool OMNode::setUndefined()
{
    return false;
}

// Writes i only on success, so the caller's value survives a failure. 3.0 gives 3, while 3.5 is
// cut to 3, which differs from 3.5 when converted back, and so fails.
bool OMNode::toExactOMInt(OMFloat d, OMInt& i)
{
    // The range test comes first: converting NaN or an out-of-range double is undefined.
    // -2^63 is exact as a double; 2^63 is the first value above the range.
    if (! (d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        // NaN ends here too: it fails every comparison and the test is negated. Written as two
        // "out of range" comparisons, it would let NaN through to the conversion.
        return false;
    }
    const OMInt truncated = static_cast<OMInt>(d);
    if (static_cast<OMFloat>(truncated) != d) {
        return false;
    }
    i = truncated;
    return true;
}

// Picks the narrowest fitting kind: NaN goes to setNaN, 2.0 is set as the integer 2, and 2.5,
// 1e300 or an infinity is set as a float. The result turns true only after the chosen setter has
// accepted.
bool OMNode::setNum(OMFloat d)
{
    bool retVal = false;
    VTL_TRY
        if (std::isnan(d)) {
            SANITY_CHECK(setNaN());
            retVal = true;
            break;
        }
        OMInt iVal = 0;
        if (toExactOMInt(d, iVal)) {
            SANITY_CHECK(set(iVal));
        }
        else {
            SANITY_CHECK(set(d));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

const char* OMNode::getTypeOfStr(OMType type)
{
    const int32_t code = static_cast<int32_t>(type);
    // Keeps the index within the 14 entries of the table; a value outside it reads as "error".
    if (code < 1 || code > 14) {
        return "error";
    }
    return TYPE_OF_STRS[code - 1];
}

namespace {

// Relaxed order is enough for a plain tally, because no other data is published through it.
std::atomic<uint64_t> gScriptErrorCount{0};
std::atomic<OMNode::ScriptErrorPlaceFtn> gScriptErrorPlaceFtn{nullptr};
std::atomic<OMNode::ScriptErrorHookFtn> gScriptErrorHookFtn{nullptr};

} // namespace

void OMNode::logScriptError(const char* message)
{
    logScriptErrorPlaced(message, nullptr);
}

void OMNode::logScriptErrorAt(const std::string& place, const char* message)
{
    // An empty place counts as none given, so the registered place function is asked instead.
    logScriptErrorPlaced(message, place.empty() ? nullptr : &place);
}

// Each call is counted, even with a null message. A collector that does not write at once then
// takes the message and ends the call; otherwise the hook gets it, and the log follows if it is
// switched on or the collector writes at once.
void OMNode::logScriptErrorPlaced(const char* message, const std::string* givenPlace)
{
    VTL_TRY
        gScriptErrorCount.fetch_add(1, std::memory_order_relaxed);
        ScriptErrors* errors = ScriptErrors::current();
        if (errors && message && ! errors->isWritten()) {
            // Work done for a requester: the error goes back with its reply.
            errors->add(message);
            break;
        }
        // Loaded once into a local, so that another thread clearing the hook between the test and
        // the call cannot leave a null pointer to call. It comes before the log switch, so the
        // hook sees errors that are not logged.
        if (ScriptErrorHookFtn hookFtn = gScriptErrorHookFtn.load(std::memory_order_relaxed); hookFtn && message) {
            hookFtn(message);
        }
        // A script whose errors are written at once is placed by its own errors' place.
        const bool isWritten = errors && errors->isWritten();
        if ((! fLogScriptErrors && ! isWritten) || ! message) {
            break;
        }
        std::string place;
        // The place comes from the first source that applies: the script's own errors, then the
        // caller's place, then the registered function. With none of them it stays empty.
        if (isWritten) {
            place = errors->place(message);
        }
        else if (givenPlace) {
            place = *givenPlace;
        }
        else if (ScriptErrorPlaceFtn placeFtn = gScriptErrorPlaceFtn.load(std::memory_order_relaxed)) {
            place = placeFtn(message);
        }
        const std::string line = ScriptErrors::line(place, message) + "\n";
        const std::string& path = scriptErrorLogFilePath();
        if (path.empty()) {
            // Past stdio, whose retries would wait again for a reader after a termination signal.
            std::string problem;
            writeStandardError(line, problem);
            break;
        }
        // Private like the other logs: script errors quote the scripts' data.
        const int fd = openLogFile(path);
        if (fd < 0) {
            break;
        }
        writeLogEntry(fd, path, line);
        ::close(fd);
    VTL_CATCH
}

void OMNode::setScriptErrorPlace(ScriptErrorPlaceFtn placeFtn)
{
    gScriptErrorPlaceFtn.store(placeFtn, std::memory_order_relaxed);
}

void OMNode::setScriptErrorHook(ScriptErrorHookFtn hookFtn)
{
    gScriptErrorHookFtn.store(hookFtn, std::memory_order_relaxed);
}

std::string OMNode::getScriptPlace()
{
    std::string retVal;
    VTL_TRY
        if (ScriptErrorPlaceFtn placeFtn = gScriptErrorPlaceFtn.load(std::memory_order_relaxed)) {
            // A null message asks for the place alone, so a registered function must accept null.
            retVal = placeFtn(nullptr);
        }
    VTL_CATCH
    return retVal;
}

// The total covers all threads and is not reset here; comparing two readings shows whether errors
// came in between.
uint64_t OMNode::getScriptErrorCount()
{
    return gScriptErrorCount.load(std::memory_order_relaxed);
}

// An empty path sends the errors to standard error.
void OMNode::setScriptErrorLogFile(const std::string& path)
{
    VTL_TRY
        scriptErrorLogFilePath() = path;
    VTL_CATCH
}

// Refers to the live setting, so the text seen through it changes with the next
// setScriptErrorLogFile.
const std::string& OMNode::getScriptErrorLogFile()
{
    return scriptErrorLogFilePath();
}

// ---------------------------------------------------------------------------------------------
// Data-structure links
// ---------------------------------------------------------------------------------------------

OMNode::DataStructureLink* OMNode::findDataStructureLink() const
{
    SideLinks& side = sideLinks();
    std::lock_guard<std::mutex> lock(side.mutex);
    if (! side.links) {
        return nullptr;
    }
    auto found = side.links->find(this);
    return found != side.links->end() ? found->second.get() : nullptr;
}

OMNode::DataStructureLink& OMNode::dataStructureLink() const
{
    SideLinks& side = sideLinks();
    std::lock_guard<std::mutex> lock(side.mutex);
    if (! side.links) {
        side.links = new std::unordered_map<const OMNode*, std::unique_ptr<DataStructureLink>>();
    }
    auto [position, isNew] = side.links->try_emplace(this);
    // try_emplace leaves an existing link untouched and puts a null pointer in for a new node.
    // That pointer must be filled before the lock is released, as the final line dereferences it.
    if (isNew) {
        position->second = std::make_unique<DataStructureLink>();
        side.count.fetch_add(1, std::memory_order_release);
    }
    return *position->second;
}

void OMNode::forgetDataStructureLink()
{
    SideLinks& side = sideLinks();
    std::lock_guard<std::mutex> lock(side.mutex);
    side.erase(this);
}

IOMNodePtr OMNode::getDataStructureParent() const
{
    const DataStructureLink* link = findDataStructureLink();
    // The parent is held weakly, so a link does not keep its container alive; once the container
    // is gone, the node reads as having no parent.
    return link ? link->parent.lock() : nullptr;
}

bool OMNode::setDataStructureParent(const IOMNodePtr& parent, const std::string& key)
{
    bool retVal = false;
    VTL_TRY
        IOMNodePtr current = getDataStructureParent();
        // Also ends the call when a null parent is given to a node that has no live one.
        if (parent == current) {
            retVal = true;
            break;
        }
        if (parent) {
            // Written before the members are visited: a container reached again through a cycle is
            // then found already linked and is not entered a second time.
            DataStructureLink& link = dataStructureLink();
            link.parent = parent;
            link.key = key;
            SANITY_CHECK(setIsDataStructure(true));
        }
        else {
            // Clearing the flag also resets the parent in the link.
            SANITY_CHECK(setIsDataStructure(false));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Marks or unmarks this node and carries the change to its members. When marking, an unlinked
// member is adopted, one linked here is left alone and one linked elsewhere is replaced by a copy;
// when unmarking, only members linked to this node are followed.
bool OMNode::setIsDataStructure(bool isDataStructure)
{
    bool retVal = false;
    VTL_TRY
        NestingGuard guard;
        const OMType type = getType();
        setDataStructureFlag(isDataStructure);
        // Looked up only when unmarking, and without creating a link just to clear it.
        DataStructureLink* link = isDataStructure ? nullptr : findDataStructureLink();
        if (link) {
            link->parent.reset();
        }
        if (type != OMType::Array && type != OMType::Map) {
            retVal = true;
            break;
        }
        // The node's own flag has been changed by now, but its members are not visited and the
        // result is false.
        if (NestingGuard::isTooDeep()) {
            break;
        }
        IOMNodeIteratorPtr it = getNodeIterator();
        if (! it) {
            break;
        }
        IOMNodePtr thisNode = shared_from_this();
        SANITY_CHECK(thisNode);
        // A member linked to another container is replaced here by a full copy that can carry
        // its own link; the container is written through the stored node that holds it.
        OMStoredPtr thisStored = getOMStoredPtr();
        bool isMemberMissing = false;
        for (size_t idx = 0; ! it->atEnd() && ! NestingGuard::isTooDeep(); ++idx, ++(*it)) {
            // Array members get their position as decimal text, so the first one has the key "0".
            const std::string key = type == OMType::Map ? it->getKey() : std::to_string(idx);
            IOMNodePtr subNode = **it;
            // Raised before the check and lowered after it, so that a check which leaves only the
            // loop is still noticed below and the result stays false.
            isMemberMissing = true;
            SANITY_CHECK(subNode);
            isMemberMissing = false;
            IOMNodePtr p = subNode->getDataStructureParent();
            if (isDataStructure) {
                // In an array whose first member is unlinked and whose second belongs to another
                // container, the first is linked here with key "0" and the second is replaced by a
                // copy with key "1".
                if (! p) {
                    subNode->setDataStructureParent(thisNode, key);
                }
                else if (p != thisNode) {
                    IOMNodePtr copy = subNode->clone(SIZE_MAX);
                    // Without a copy or a stored node to write through, the member stays as it is,
                    // still linked to its other container.
                    if (copy && thisStored) {
                        copy->setDataStructureParent(thisNode, key);
                        if (type == OMType::Map && thisStored->getMap()) {
                            (*thisStored->getMap())[key] = copy;
                            OMStored::noteMemberStored(copy);
                        }
                        else if (type == OMType::Array && thisStored->getArray() &&
                                 idx < thisStored->getArray()->size()) {
                            (*thisStored->getArray())[idx] = copy;
                            OMStored::noteMemberStored(copy);
                        }
                    }
                }
            }
            else if (p == thisNode) {
                // A member with another parent, or with none, is not this container's to unmark.
                subNode->setIsDataStructure(false);
            }
        }
        if (isMemberMissing) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
