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
#include "VtlParser/VtlEvaluation/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyResolvedByAttrTask.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyResolvedByIdxTask.h"
#include "VtlTask/VtlAccessOMNodeResolvedByAttrTask.h"
#include "VtlTask/VtlAccessOMNodeResolvedByIdxTask.h"
#include "VtlTask/VtlSetAndAccessTask.h"

namespace Vtl {

bool OMNode::fLogScriptErrors = false;

namespace {

std::string& scriptErrorLogFilePath()
{
    static std::string path;
    return path;
}

// The nesting bound's state and the thread's stack bounds in one thread-local block: a guard,
// made on every step of evaluation, then finds them all with one thread-local address lookup.
struct NestingState {
    enum class Known { NOT_READ, YES, NO };
    unsigned depth = 0;
    bool isTooDeep = false;
    Known stackKnown = Known::NOT_READ;
    uintptr_t stackLow = 0;
    size_t stackSize = 0;
};
thread_local NestingState tNesting;

const char* const TYPE_OF_STRS[] = {"undefined", "object", "boolean", "object", "number",   "number", "string",
                                    "object",    "object", "expression", "error", "function", "number", "GUID"};

const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

size_t stringHash(const std::string& text)
{
    return std::hash<std::string>()(text);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Nesting bound
// ---------------------------------------------------------------------------------------------

OMNode::NestingGuard::NestingGuard()
{
    NestingState& state = tNesting;
    ++state.depth;
    if (state.isTooDeep) {
        return;
    }
    size_t remaining = 0;
    size_t stackSize = 0;
    bool isRemainingKnown = false;
    if (state.stackKnown == NestingState::Known::YES) {
        // As getStackRemaining, without its call.
        const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (here > state.stackLow && here - state.stackLow <= state.stackSize) {
            remaining = here - state.stackLow;
            isRemainingKnown = true;
        }
    } else {
        isRemainingKnown = getStackRemaining(remaining, stackSize);
    }
    if (state.depth > MAX_NESTING_DEPTH || (isRemainingKnown && remaining < NESTING_STACK_RESERVE)) {
        state.isTooDeep = true;
        logScriptError("value nested too deeply");
    }
}

OMNode::NestingGuard::Restart::Restart() : fSavedDepth(tNesting.depth), fSavedIsTooDeep(tNesting.isTooDeep)
{
    tNesting.depth = 0;
    tNesting.isTooDeep = false;
}

OMNode::NestingGuard::Restart::~Restart()
{
    tNesting.depth = fSavedDepth;
    tNesting.isTooDeep = fSavedIsTooDeep;
}

bool OMNode::getStackRemaining(size_t& remaining, size_t& stackSize)
{
    // Read once per thread: for the main thread the C library reads the process's memory map.
    NestingState& state = tNesting;
    if (state.stackKnown == NestingState::Known::NOT_READ) {
        state.stackKnown = NestingState::Known::NO;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &address, &size) == 0 && address && size > 0) {
                state.stackLow = reinterpret_cast<uintptr_t>(address);
                state.stackSize = size;
                state.stackKnown = NestingState::Known::YES;
            }
            pthread_attr_destroy(&attr);
        }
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
    remaining = here - state.stackLow;
    return true;
}

OMNode::NestingGuard::~NestingGuard()
{
    NestingState& state = tNesting;
    --state.depth;
    if (state.depth == 0) {
        state.isTooDeep = false;
    }
}

bool OMNode::NestingGuard::isTooDeep()
{
    return tNesting.isTooDeep;
}

unsigned OMNode::NestingGuard::getDepth()
{
    return tNesting.depth;
}

// ---------------------------------------------------------------------------------------------
// Defaults
// ---------------------------------------------------------------------------------------------

// The link slots of nodes whose class keeps none of its own (none of the runtime's classes do);
// never destroyed, as nodes may outlive the statics.
struct OMNode::SideLinks {
    std::mutex mutex;
    std::unordered_map<const OMNode*, std::unique_ptr<DataStructureLink>> links;
    std::atomic<size_t> count{0};
};

OMNode::SideLinks& OMNode::sideLinks()
{
    static SideLinks* side = new SideLinks;
    return *side;
}

OMNode::~OMNode()
{
    SideLinks& side = sideLinks();
    if (side.count.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> lock(side.mutex);
        if (side.links.erase(this) != 0) {
            side.count.fetch_sub(1, std::memory_order_release);
        }
    }
}

bool OMNode::atEnd(const IOMNodeArray::const_iterator& position) const
{
    return true;
}

bool OMNode::atEnd(const IOMNodeMap::const_iterator& position) const
{
    return true;
}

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
        SANITY_CHECK(paramList.size() >= 1);
        retVal = &paramList[0];
    VTL_CATCH
    return *retVal;
}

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
        default:
            LOG_ERROR("unexpected type");
            break;
        }
    VTL_CATCH
    return retVal;
}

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

IOMNodePtr OMNode::set(const IOMNode& other)
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr thisNode = shared_from_this();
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

bool OMNode::toExactOMInt(OMFloat d, OMInt& i)
{
    // The range test comes first: converting NaN or an out-of-range double is undefined.
    // -2^63 is exact as a double; 2^63 is the first value above the range.
    if (! (d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return false;
    }
    const OMInt truncated = static_cast<OMInt>(d);
    if (static_cast<OMFloat>(truncated) != d) {
        return false;
    }
    i = truncated;
    return true;
}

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
    if (code < 1 || code > 14) {
        return "error";
    }
    return TYPE_OF_STRS[code - 1];
}

void OMNode::logScriptError(const char* message)
{
    VTL_TRY
        if (! fLogScriptErrors || ! message) {
            break;
        }
        const std::string& path = scriptErrorLogFilePath();
        if (path.empty()) {
            std::fprintf(stderr, "%s\n", message);
            break;
        }
        FILE* file = std::fopen(path.c_str(), "a");
        if (! file) {
            break;
        }
        std::fprintf(file, "%s\n", message);
        std::fclose(file);
    VTL_CATCH
}

void OMNode::setScriptErrorLogFile(const std::string& path)
{
    VTL_TRY
        scriptErrorLogFilePath() = path;
    VTL_CATCH
}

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
    auto found = side.links.find(this);
    return found != side.links.end() ? found->second.get() : nullptr;
}

OMNode::DataStructureLink& OMNode::dataStructureLink() const
{
    SideLinks& side = sideLinks();
    std::lock_guard<std::mutex> lock(side.mutex);
    auto [position, isNew] = side.links.try_emplace(this);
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
    if (side.links.erase(this) != 0) {
        side.count.fetch_sub(1, std::memory_order_release);
    }
}

IOMNodePtr OMNode::getDataStructureParent() const
{
    const DataStructureLink* link = findDataStructureLink();
    return link ? link->parent.lock() : nullptr;
}

bool OMNode::setDataStructureParent(const IOMNodePtr& parent, const std::string& key)
{
    bool retVal = false;
    VTL_TRY
        IOMNodePtr current = getDataStructureParent();
        if (parent == current) {
            retVal = true;
            break;
        }
        if (parent) {
            DataStructureLink& link = dataStructureLink();
            link.parent = parent;
            link.key = key;
            SANITY_CHECK(setIsDataStructure(true));
        }
        else {
            SANITY_CHECK(setIsDataStructure(false));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::setIsDataStructure(bool isDataStructure)
{
    bool retVal = false;
    VTL_TRY
        NestingGuard guard;
        const OMType type = getType();
        setDataStructureFlag(isDataStructure);
        DataStructureLink* link = isDataStructure ? nullptr : findDataStructureLink();
        if (link) {
            link->parent.reset();
        }
        if (type != OMType::Array && type != OMType::Map) {
            retVal = true;
            break;
        }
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
            const std::string key = type == OMType::Map ? it->getKey() : std::to_string(idx);
            IOMNodePtr subNode = **it;
            isMemberMissing = true;
            SANITY_CHECK(subNode);
            isMemberMissing = false;
            IOMNodePtr p = subNode->getDataStructureParent();
            if (isDataStructure) {
                if (! p) {
                    subNode->setDataStructureParent(thisNode, key);
                }
                else if (p != thisNode) {
                    IOMNodePtr copy = subNode->clone(SIZE_MAX);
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

// ---------------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------------

bool OMNode::getAsBool() const
{
    bool retVal = false;
    VTL_TRY
        switch (getType()) {
        case OMType::Undefined:
        case OMType::Null:
        case OMType::Error:
        case OMType::NaN:
            break;
        case OMType::Bool:
            retVal = getBool();
            break;
        case OMType::Int:
            retVal = getInt() != 0;
            break;
        case OMType::Float:
            // A NaN held in a Float counts as true.
            retVal = getFloat() != 0.0;
            break;
        case OMType::String:
            retVal = ! getString().empty();
            break;
        case OMType::Date:
        case OMType::Array:
        case OMType::Map:
        case OMType::Expression:
        case OMType::Function:
        case OMType::GUID:
            retVal = true;
            break;
        default:
            LOG_ERROR("unexpected type");
            break;
        }
    VTL_CATCH
    return retVal;
}

OMFloat OMNode::getAsNum() const
{
    OMFloat retVal = NAN;
    VTL_TRY
        switch (getType()) {
        case OMType::Bool:
            retVal = getBool() ? 1.0 : 0.0;
            break;
        case OMType::Date:
            retVal = static_cast<OMFloat>(getDate());
            break;
        case OMType::Int:
            retVal = static_cast<OMFloat>(getInt());
            break;
        case OMType::Float:
            retVal = getFloat();
            break;
        case OMType::String: {
            OMStoredPtr tempNode = OMStored::undefinedFactory();
            SANITY_CHECK(tempNode);
            SANITY_CHECK(tempNode->parseNum(getString(), -3));
            retVal = tempNode->getAsNum();
            break;
        }
        case OMType::Undefined:
        case OMType::Null:
        case OMType::Array:
        case OMType::Map:
        case OMType::Expression:
        case OMType::Error:
        case OMType::Function:
        case OMType::NaN:
        case OMType::GUID:
            break;
        default:
            LOG_ERROR("unexpected type");
            break;
        }
    VTL_CATCH
    return retVal;
}

OMInt OMNode::getAsBits() const
{
    OMInt retVal = -1;
    VTL_TRY
        OMInt i = 0;
        if (toExactOMInt(getAsNum(), i)) {
            retVal = i;
        }
    VTL_CATCH
    return retVal;
}

GUID OMNode::getAsGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        switch (getType()) {
        case OMType::Int:
        case OMType::Float:
            retVal = GUIDClass::factory(TRawGUID{0, static_cast<uint64_t>(getAsBits())});
            break;
        case OMType::String:
            retVal = GUIDClass::factory(getAsString());
            break;
        case OMType::GUID:
            retVal = getGUID();
            SANITY_CHECK(retVal);
            break;
        case OMType::Undefined:
        case OMType::Null:
        case OMType::Bool:
        case OMType::Date:
        case OMType::Array:
        case OMType::Map:
        case OMType::Expression:
        case OMType::Error:
        case OMType::Function:
        case OMType::NaN:
            break;
        default:
            LOG_ERROR("unexpected type");
            break;
        }
    VTL_CATCH
    return retVal;
}

std::string OMNode::getAsString() const
{
    std::string retVal;
    VTL_TRY
        NestingGuard guard;
        if (NestingGuard::isTooDeep()) {
            break;
        }
        const OMType type = getType();
        if (type == OMType::Array) {
            retVal = arrayAsString();
        }
        else if (type == OMType::Map) {
            retVal = mapToString();
        }
        else {
            retVal = scalarAsString();
        }
        if (NestingGuard::isTooDeep()) {
            retVal.clear();
        }
    VTL_CATCH
    return retVal;
}

std::string OMNode::scalarAsString() const
{
    std::string retVal;
    VTL_TRY
        switch (getType()) {
        case OMType::Undefined:
            retVal = "undefined";
            break;
        case OMType::Null:
            retVal = "null";
            break;
        case OMType::Bool:
            retVal = getBool() ? "true" : "false";
            break;
        case OMType::Int:
            retVal = std::to_string(getInt());
            break;
        case OMType::Float: {
            const OMFloat d = getFloat();
            retVal = std::isnan(d) ? "NaN" : Utils::stringWithFormat("%f", d);
            break;
        }
        case OMType::String:
            retVal = getString();
            break;
        case OMType::Date:
            retVal = dateToString();
            break;
        case OMType::Expression: {
            OMExpressionPtr expression = getExpression();
            SANITY_CHECK(expression);
            retVal = expression->toString();
            break;
        }
        case OMType::Error:
            retVal = "error";
            break;
        case OMType::Function:
            retVal = functionText();
            break;
        case OMType::NaN:
            retVal = "NaN";
            break;
        case OMType::GUID: {
            GUID guid = getGUID();
            SANITY_CHECK(guid);
            retVal = guid->toString(GUIDStringFormat::UPPERCASE_DASHED);
            break;
        }
        default:
            LOG_ERROR("unexpected type");
            break;
        }
    VTL_CATCH
    return retVal;
}

// The elements' plain texts joined by commas; nested arrays flatten into the same list.
std::string OMNode::arrayAsString() const
{
    std::string retVal;
    VTL_TRY
        IOMNodeIteratorPtr it = getNodeIterator();
        if (! it) {
            break;
        }
        bool isFirst = true;
        for (; ! it->atEnd() && ! NestingGuard::isTooDeep(); ++(*it)) {
            IOMNodePtr element = **it;
            if (! isFirst) {
                retVal += ',';
            }
            isFirst = false;
            if (element) {
                retVal += element->getAsString();
            }
        }
    VTL_CATCH
    return retVal;
}

std::string OMNode::functionText() const
{
    std::string retVal;
    VTL_TRY
        FunctionSignaturePtr functionSignature = getFunctionSignature();
        SANITY_CHECK(functionSignature);
        OMExpressionPtr expression = getExpression();
        SANITY_CHECK(expression);
        const StringList& paramList = functionSignature->getParameterList();
        std::string text = "function";
        if (! paramList.empty() && ! paramList[0].empty()) {
            text += ' ';
            text += paramList[0];
        }
        text += '(';
        for (size_t i = 1; i < paramList.size(); ++i) {
            if (i > 1) {
                text += ", ";
            }
            text += paramList[i];
        }
        text += "){";
        text += expression->toString();
        text += '}';
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

// Containers recurse; everything else is written by scalarToString, whose locals stay off the
// recursion's frames.
std::string OMNode::toString() const
{
    std::string retVal;
    VTL_TRY
        NestingGuard guard;
        if (NestingGuard::isTooDeep()) {
            break;
        }
        const OMType type = getType();
        if (type == OMType::Array) {
            retVal = arrayToString();
        }
        else if (type == OMType::Map) {
            retVal = mapToString();
        }
        else {
            retVal = scalarToString();
        }
        if (NestingGuard::isTooDeep()) {
            retVal.clear();
        }
    VTL_CATCH
    return retVal;
}

std::string OMNode::scalarToString() const
{
    std::string retVal;
    VTL_TRY
        switch (getType()) {
        case OMType::Undefined:
        case OMType::Null:
        case OMType::Bool:
        case OMType::Error:
        case OMType::NaN:
        case OMType::Int:
            retVal = scalarAsString();
            break;
        case OMType::Float:
            retVal = Utils::stringWithFormat("%f", getFloat());
            break;
        case OMType::Date:
            retVal = dateToString();
            break;
        case OMType::String:
            retVal = Utils::enquoteString(getString(), '"');
            break;
        case OMType::Expression: {
            OMExpressionPtr expression = getExpression();
            SANITY_CHECK(expression);
            // An operand's text is quoted again at every level of an expression, so its length
            // doubles with the depth: forty nested operators from a peer would make gigabytes.
            const std::string text = expression->toString();
            if (text.size() > MAX_EXPRESSION_TEXT) {
                logScriptError("expression text too long");
                break;
            }
            retVal = Utils::enquoteString(text, '"');
            break;
        }
        case OMType::Function:
            retVal = Utils::enquoteString(functionText(), '"');
            break;
        case OMType::GUID: {
            GUID guid = getGUID();
            SANITY_CHECK(guid);
            retVal = Utils::enquoteString(guid->toString(GUIDStringFormat::UPPERCASE_DASHED), '"');
            break;
        }
        default:
            LOG_ERROR("unexpected type");
            retVal = "unexpected";
            break;
        }
    VTL_CATCH
    return retVal;
}

// The asctime form, built here: asctime and its shared buffer are not safe beside the host thread.
std::string OMNode::dateToString() const
{
    std::string retVal;
    VTL_TRY
        const OMDate date = getDate();
        const time_t time = static_cast<time_t>(date);
        SANITY_CHECK(static_cast<OMDate>(time) == date);
        struct tm tm = {};
        SANITY_CHECK(::gmtime_r(&time, &tm));
        SANITY_CHECK(tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_mon >= 0 && tm.tm_mon < 12);
        const std::string text =
            Utils::stringWithFormat("%.3s %.3s%3d %.2d:%.2d:%.2d %lld", WEEKDAYS[tm.tm_wday], MONTHS[tm.tm_mon],
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                    static_cast<long long>(tm.tm_year) + 1900);
        retVal = Utils::enquoteString(Utils::trim(text), '"');
    VTL_CATCH
    return retVal;
}

std::string OMNode::arrayToString() const
{
    std::string retVal;
    VTL_TRY
        IOMNodeIteratorPtr it = getNodeIterator();
        if (! it) {
            break;
        }
        retVal = "[";
        bool isFirst = true;
        for (; ! it->atEnd() && ! NestingGuard::isTooDeep(); ++(*it)) {
            IOMNodePtr element = **it;
            if (! isFirst) {
                retVal += ", ";
            }
            isFirst = false;
            if (element) {
                retVal += element->toString();
            }
        }
        retVal += ']';
    VTL_CATCH
    return retVal;
}

std::string OMNode::mapToString() const
{
    std::string retVal;
    VTL_TRY
        IOMNodeIteratorPtr it = getNodeIterator();
        if (! it) {
            break;
        }
        // Keys and values come from one walk; the entries are then written in key order.
        std::vector<std::pair<std::string, IOMNodePtr>> entries;
        entries.reserve(getSize());
        for (; ! it->atEnd(); ++(*it)) {
            entries.emplace_back(it->getKey(), **it);
        }
        // Sorting positions moves no strings.
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(),
                  [&entries](size_t a, size_t b) { return entries[a].first < entries[b].first; });
        retVal = "{ ";
        bool isFirst = true;
        bool isCut = false;
        for (size_t position : order) {
            const auto& entry = entries[position];
            if (NestingGuard::isTooDeep()) {
                break;
            }
            if (! isFirst) {
                retVal += ", ";
            }
            isFirst = false;
            retVal += Utils::enquoteString(entry.first, '"');
            retVal += ": ";
            const IOMNodePtr& attrValue = entry.second;
            isCut = true;
            SANITY_CHECK(attrValue);
            isCut = false;
            retVal += attrValue->toString();
        }
        if (isCut) {
            break;  // the text ends after the key whose value is missing
        }
        retVal += " }";
    VTL_CATCH
    return retVal;
}

size_t OMNode::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        NestingGuard guard;
        if (NestingGuard::isTooDeep()) {
            break;
        }
        const OMType type = getType();
        retVal = (type == OMType::Array || type == OMType::Map) ? containerHash() : scalarHash();
        if (NestingGuard::isTooDeep()) {
            retVal = 0;
        }
    VTL_CATCH
    return retVal;
}

size_t OMNode::scalarHash() const
{
    size_t retVal = 0;
    VTL_TRY
        switch (getType()) {
        case OMType::Undefined:
            retVal = 9999;
            break;
        case OMType::Null:
            retVal = 9998;
            break;
        case OMType::Bool:
            retVal = getBool() ? 12345 : 98765;
            break;
        case OMType::Date:
            retVal = static_cast<size_t>(static_cast<uint64_t>(getDate()));
            break;
        case OMType::Int:
            retVal = static_cast<size_t>(static_cast<uint64_t>(getInt()));
            break;
        case OMType::Float: {
            const OMFloat d = getFloat();
            if (d != 0.0) {
                uint64_t bits = 0;
                std::memcpy(&bits, &d, sizeof(bits));
                retVal = static_cast<size_t>(bits);
            }
            break;
        }
        case OMType::String:
            retVal = stringHash(getString());
            break;
        case OMType::Expression: {
            OMExpressionPtr expression = getExpression();
            SANITY_CHECK(expression);
            retVal = expression->hash() + 12121;
            break;
        }
        case OMType::Error:
            retVal = 1232532227;
            break;
        case OMType::Function: {
            OMExpressionPtr expression = getExpression();
            SANITY_CHECK(expression);
            retVal = expression->hash() + stringHash(getFunctionName()) + 81871;
            break;
        }
        case OMType::NaN:
            retVal = 8998;
            break;
        case OMType::GUID: {
            GUID guid = getGUID();
            SANITY_CHECK(guid);
            retVal = GUIDHash()(guid->get());
            break;
        }
        default:
            LOG_ERROR("unexpected type");
            break;
        }
    VTL_CATCH
    return retVal;
}

// Arrays combine position and element; maps combine key and value in any order.
size_t OMNode::containerHash() const
{
    const bool isMap = getType() == OMType::Map;
    size_t retVal = isMap ? 9996 : 9997;
    VTL_TRY
        IOMNodeIteratorPtr it = getNodeIterator();
        if (! it) {
            break;
        }
        for (size_t idx = 0; ! it->atEnd() && ! NestingGuard::isTooDeep(); ++idx, ++(*it)) {
            IOMNodePtr element = **it;
            if (isMap) {
                const size_t keyHash = stringHash(it->getKey());
                retVal ^= element ? keyHash + element->hash() : keyHash;
            }
            else {
                retVal ^= element ? idx + element->hash() : idx;
            }
        }
    VTL_CATCH
    return retVal;
}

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
        SANITY_CHECK(omNode->setError());
    VTL_CATCH
}

} // namespace

template <typename Key>
void OMNode::accessResolvedDefault_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                            const ResolvedArgumentListPtr& resolvedArgumentList,
                                            AccessType accessType, const Key& key, IOMNodePtr& omNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool isRead = false;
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
                success = frame->isRead;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

template <typename Key>
void OMNode::accessUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const UnresolvedArgumentListPtr& unresolvedArgumentList, AccessType accessType,
                                       const Key& key, IOMNodePtr& omNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        ResolvedArgumentListPtr resolvedArgumentList;
        bool isAllResolved = false;
    };
    VTL_TRY
        // Without arguments it is the resolved access itself: the callee keeps the frame (and
        // is called the same way again on every resume).
        if (! unresolvedArgumentList) {
            accessOMNodeResolved_yielding(task, success, scope, nullptr, accessType, key, omNode);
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
                OMNode::resolveArgumentList_yielding(task, frame->resolvedArgumentList, AccessType::GET,
                                                     unresolvedArgumentList, frame->isAllResolved, scope,
                                                     ScriptPhase::RUN);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                if (!frame->isAllResolved) {
                    frame.done();
                    break;
                }
                frame.goTo(2);
                break;
            case 2:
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
                SANITY_CHECK(! unresolvedArgumentList);
                frame.goTo(1);
                break;
            case 1:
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
                SANITY_CHECK(this != fromOMNode.get());
                frame.goTo(1);
                break;
            case 1:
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
                result = fromOMNode->clone(0);
                frame.goTo(1);
                break;
            case 1:
                setAndAccess_yielding(task, frame->isSet, key, result);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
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
    return typeid(node) == typeid(OMStored) ? node.asStored() : nullptr;
}

// As OMStored::accessOMNodeReadOnlyResolved_yielding by index.
bool readPlainElement(const OMStored& stored, const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                      IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        omNode = nullptr;
        if (resolvedArgumentList || stored.getType() != OMType::Array) {
            break;
        }
        const IOMNodeArrayPtr array = stored.getArray();
        SANITY_CHECK(array);
        if (idx >= array->size()) {
            break;
        }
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
            retVal = readPlainElement(stored, nullptr, Utils::toSize_t(attr), omNode);
            break;
        }
        omNode = nullptr;
        if (resolvedArgumentList || stored.getType() != OMType::Map) {
            break;
        }
        const IOMNodeMapPtr map = stored.getMap();
        SANITY_CHECK(map);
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
            retVal = readPlainMember(*plain, resolvedArgumentList, attr, omNode);
            break;
        }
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

void OMNode::setAndAccess_yielding(const TaskPtr& task, bool& success, IOMNodePtr& omNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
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
                frame.done();
                frame->thisNode = shared_from_this();
                if (omNode.get() == this) {
                    break;
                }
                SANITY_CHECK(omNode);
                setTo(*omNode, 0);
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

IOMNodePtr OMNode::setSync(const std::string& attr, IOMNodePtr& fromOMNode)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(this != fromOMNode.get());
        if (!SetAndAccessTask::call(*this, attr, fromOMNode)) {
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
        if (!SetAndAccessTask::call(*this, idx, fromOMNode)) {
            break;
        }
        // As the form by name: this node on success.
        retVal = shared_from_this();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMNode::setSyncToCloned(const std::string& attr, const IOMNodePtr& fromOMNode)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(this != fromOMNode.get());
        SANITY_CHECK(fromOMNode);
        IOMNodePtr clonedNode = fromOMNode->clone(0);
        if (!SetAndAccessTask::call(*this, attr, clonedNode)) {
            break;
        }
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
        if (!SetAndAccessTask::call(*this, idx, clonedNode)) {
            break;
        }
        retVal = clonedNode;
    VTL_CATCH
    return retVal;
}

bool OMNode::containsKey(const std::string& attr) const
{
    bool retVal = false;
    VTL_TRY
        if (getType() != OMType::Map) {
            break;
        }
        IOMNodePtr scratch;
        retVal = accessOMNodeReadOnlyResolved(nullptr, nullptr, attr, scratch);
    VTL_CATCH
    return retVal;
}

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
        logScriptError(Utils::stringWithFormat("access to idx %ld failed", (long)idx).c_str());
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

size_t OMNode::getDataStructureIdx() const
{
    size_t retVal = SIZE_MAX;
    VTL_TRY
        IOMNodePtr parent = getDataStructureParent();
        if (!parent || parent->getType() != OMType::Array) {
            break;
        }
        std::string& cachedKey = dataStructureLink().key;
        if (!cachedKey.empty()) {
            SANITY_CHECK(Utils::isNumeric(cachedKey));
            const size_t idx = Utils::toSize_t(cachedKey);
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
            const size_t idx = getDataStructureIdx();
            if (idx != SIZE_MAX) {
                retVal = std::to_string(idx);
            }
            break;
        }
        if (parentType != OMType::Map) {
            break;
        }
        std::string& cachedKey = dataStructureLink().key;
        if (!cachedKey.empty() && parent->getOMNode(cachedKey).get() == this) {
            retVal = cachedKey;
            break;
        }
        cachedKey.clear();
        findInParent(parent);
        retVal = cachedKey;
    VTL_CATCH
    return retVal;
}

size_t OMNode::findInParent(const IOMNodePtr& parent) const
{
    size_t retVal = SIZE_MAX;
    VTL_TRY
        bool isFound = false;
        IOMNodeIteratorPtr iterator = parent->getNodeIterator();
        SANITY_CHECK(iterator);
        for (; !iterator->atEnd(); ++(*iterator)) {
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
    VTL_TRY
        retVal = std::make_shared<IOMNodeArray>();
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Resolution and return values
// ---------------------------------------------------------------------------------------------

namespace {

// A rebuilt container owns its scalars: a member that resolved to itself is a literal of the
// parsed script (or a variable's node), which a later change of the element must not reach.
// Containers, functions and expressions stay shared, as assignment shares them.
IOMNodePtr rebuiltMember(const IOMNodePtr& value)
{
    if (! value) {
        return value;
    }
    switch (value->getType()) {
    case OMType::Array:
    case OMType::Map:
    case OMType::Function:
    case OMType::Expression:
        return value;
    default:
        return value->clone(SIZE_MAX);
    }
}

} // namespace

void OMNode::getResolvedNode_yielding(const TaskPtr& task, IOMNodePtr& resolved, AccessType accessType,
                                      const IOMNodePtr& node, const OMScopePtr& scope, ScriptPhase scriptPhase,
                                      HandleReturnValue handleReturnValue)
{
    // Call points: 1 an array element, 2 a map member, 3 storing that member, 4 defining a named
    // function, 5 an expression's value, 6 an expression's evaluation. Steps 10 and 11 head the
    // array and map walks.
    struct LocalVariableState : public virtual OMFunctionState {
        OMExpressionPtr expression;
        std::string functionName;
        std::string key;
        IOMNodeIteratorPtr iterator;
        IOMNodePtr member;
        IOMNodePtr value;
        IOMNodePtr setRetVal;
    };
    VTL_TRY
        // Containers nested in containers recurse here: bounded like every value recursion.
        NestingGuard guard;
        // The common cases need no frame of their own: a scalar resolves to itself at once, and
        // an expression run at run time is its evaluation (whose own frame then waits here when
        // it suspends). A frame of this function already waiting takes the full path.
        if (task && scope && node && !NestingGuard::isTooDeep() &&
            !ResumableFrame<LocalVariableState>::isWaiting(*task)) {
            const OMType type = node->getType();
            if (type == OMType::Expression && scriptPhase == ScriptPhase::RUN &&
                accessType != AccessType::GET_CREATE) {
                node->eval_yielding(task, resolved, scope, handleReturnValue);
                break;
            }
            // A read for writing whose work cannot wait runs at once (see OMExpression::getAtOnce).
            if (type == OMType::Expression && scriptPhase == ScriptPhase::RUN && accessType == AccessType::GET_CREATE) {
                IOMNodePtr value;
                if (OMExpression::tryGetAtOnce(task, *node, accessType, scope, value)) {
                    resolved = value ? value : node;
                    break;
                }
            }
            if (type != OMType::Array && type != OMType::Map && type != OMType::Function &&
                type != OMType::Expression) {
                resolved = node;
                break;
            }
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            resolved = nullptr;
        }
        while (frame.nextStep()) {
            if (NestingGuard::isTooDeep()) {
                frame.done();
                break;
            }
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                resolved = node;
                const IOMNodePtr& retVal = resolved;
                SANITY_CHECK(retVal);
                if (!scope) {
                    break;
                }
                switch (node->getType()) {
                case OMType::Array:
                    resolved = OMStored::arrayFactory();
                    frame->iterator = node->getNodeIterator();
                    if (frame->iterator) {
                        frame.goTo(10);
                    }
                    break;
                case OMType::Map:
                    resolved = OMStored::mapFactory();
                    frame->iterator = node->getNodeIterator();
                    if (frame->iterator) {
                        frame.goTo(11);
                    }
                    break;
                case OMType::Function:
                    // Resolving a named function defines it in the scope.
                    frame->functionName = node->getFunctionName();
                    if (!frame->functionName.empty()) {
                        frame.goTo(4);
                    }
                    break;
                case OMType::Expression: {
                    if (scriptPhase == ScriptPhase::RUN && accessType != AccessType::GET_CREATE) {
                        frame.goTo(6);
                        break;
                    }
                    frame->expression = node->getExpression();
                    const OMExpressionPtr& expression = frame->expression;
                    SANITY_CHECK(expression);
                    frame.goTo(5);
                    break;
                }
                default:
                    break;
                }
                break;
            }
            case 10:
                if (frame->iterator->atEnd()) {
                    frame.done();
                    break;
                }
                frame->member = **frame->iterator;
                frame.goTo(1);
                break;
            case 1:
                getResolvedNode_yielding(task, frame->value, accessType, frame->member, scope, scriptPhase,
                                         HandleReturnValue::UNWRAP);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                resolved->push(rebuiltMember(frame->value));
                ++(*frame->iterator);
                frame.goTo(10);
                break;
            case 11:
                if (frame->iterator->atEnd()) {
                    frame.done();
                    break;
                }
                frame->member = **frame->iterator;
                frame->key = frame->iterator->getKey();
                frame.goTo(2);
                break;
            case 2:
                getResolvedNode_yielding(task, frame->value, accessType, frame->member, scope, scriptPhase,
                                         HandleReturnValue::UNWRAP);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                frame.goTo(3);
                break;
            case 3:
                frame->value = rebuiltMember(frame->value);
                resolved->set_yielding(task, frame->setRetVal, frame->key, frame->value);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                ++(*frame->iterator);
                frame.goTo(11);
                break;
            case 4:
                scope->set_yielding(task, frame->setRetVal, frame->functionName, node);
                frame.returnedFrom(4);
                break;
            case OMFunctionState::finished(4): {
                frame.done();
                const IOMNodePtr& setRetVal = frame->setRetVal;
                SANITY_CHECK(setRetVal);
                break;
            }
            case 5:
                frame->expression->get_yielding(task, frame->value, accessType, scope, scriptPhase);
                frame.returnedFrom(5);
                break;
            case OMFunctionState::finished(5):
                frame.done();
                // No value: the expression cannot be resolved yet and stays.
                if (frame->value) {
                    resolved = frame->value;
                }
                break;
            case 6:
                node->eval_yielding(task, frame->value, scope, handleReturnValue);
                frame.returnedFrom(6);
                break;
            case OMFunctionState::finished(6): {
                frame.done();
                resolved = frame->value;
                const IOMNodePtr& retVal = resolved;
                SANITY_CHECK(retVal);
                break;
            }
            }
        }
    VTL_CATCH
}

void OMNode::resolveArgumentList_yielding(const TaskPtr& task, ResolvedArgumentListPtr& resolvedArgumentList,
                                          AccessType accessType,
                                          const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                          bool& isAllResolved, const OMScopePtr& scope, ScriptPhase scriptPhase)
{
    struct LocalVariableState : public virtual OMFunctionState {
        size_t position = 0;
        IOMNodePtr value;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            isAllResolved = true;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.done();
                if (!unresolvedArgumentList) {
                    break;
                }
                resolvedArgumentList = resolvedArgumentListFactory();
                SANITY_CHECK(resolvedArgumentList);
                resolvedArgumentList->reserve(unresolvedArgumentList->size());
                frame.goTo(10);
                // Each argument is one step: its evaluation starts in the step that reaches it.
                [[fallthrough]];
            case 10:
                if (frame->position >= unresolvedArgumentList->size()) {
                    frame.done();
                    break;
                }
                frame.goTo(1);
                [[fallthrough]];
            case 1:
                getResolvedNode_yielding(task, frame->value, accessType, (*unresolvedArgumentList)[frame->position],
                                         scope, scriptPhase, HandleReturnValue::UNWRAP);
                frame.returnedFrom(1);
                if (frame.resumePoint() != OMFunctionState::finished(1)) {
                    break;
                }
                [[fallthrough]];
            case OMFunctionState::finished(1): {
                frame.done();
                const IOMNodePtr& value = frame->value;
                SANITY_CHECK(value);
                isAllResolved = isAllResolved && value->isResolved(scriptPhase);
                resolvedArgumentList->push_back(value);
                ++frame->position;
                frame.goTo(10);
                break;
            }
            }
        }
    VTL_CATCH
}

void OMNode::eval_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                           HandleReturnValue handleReturnValue)
{
    VTL_TRY
        // A plain value evaluates to itself.
        result = nullptr;
        result = shared_from_this();
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// Predicates of the resolution
// ---------------------------------------------------------------------------------------------

bool OMNode::isKeyword() const
{
    bool retVal = false;
    VTL_TRY
        if (getType() != OMType::Expression) {
            break;
        }
        OMExpressionPtr expression = getExpression();
        SANITY_CHECK(expression);
        retVal = expression->getExpressionType() == OMExpression::EXPRESSION_TYPE_KEYWORD;
    VTL_CATCH
    return retVal;
}

std::string OMNode::getAsIdentifier() const
{
    std::string retVal;
    VTL_TRY
        if (getType() != OMType::Expression) {
            break;
        }
        OMExpressionPtr expression = getExpression();
        SANITY_CHECK(expression);
        const OMExpressionLValueStr* identifier = dynamic_cast<const OMExpressionLValueStr*>(expression.get());
        if (! identifier || identifier->getParent()) {
            break;
        }
        retVal = identifier->getIdentifier();
    VTL_CATCH
    return retVal;
}

bool OMNode::isLValue() const
{
    bool retVal = false;
    VTL_TRY
        if (getType() != OMType::Expression) {
            break;
        }
        OMExpressionPtr expression = getExpression();
        SANITY_CHECK(expression);
        const int expressionType = expression->getExpressionType();
        retVal = expressionType >= OMExpression::EXPRESSION_TYPE_LVALUE_FIRST &&
                 expressionType <= OMExpression::EXPRESSION_TYPE_LVALUE_LAST;
    VTL_CATCH
    return retVal;
}

bool OMNode::isResolved(ScriptPhase scriptPhase) const
{
    bool retVal = true;
    VTL_TRY
        NestingGuard guard;
        switch (getType()) {
        case OMType::Array:
        case OMType::Map: {
            if (NestingGuard::isTooDeep()) {
                retVal = false;
                break;
            }
            IOMNodeIteratorPtr iter = getNodeIterator();
            SANITY_CHECK(iter);
            for (; !iter->atEnd(); ++(*iter)) {
                IOMNodePtr member = **iter;
                if (member && !member->isResolved(scriptPhase)) {
                    retVal = false;
                    break;
                }
            }
            break;
        }
        case OMType::Function:
            retVal = scriptPhase == ScriptPhase::RUN;
            break;
        case OMType::Expression:
            // A returned value travels wrapped in an expression; it counts as resolved too once
            // the return node exists.
            retVal = scriptPhase == ScriptPhase::RUN && (isKeyword() || isWrappedReturnValue() || isLValue());
            break;
        default:
            break;
        }
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
