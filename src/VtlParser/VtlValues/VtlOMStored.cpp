#include "VtlParser/VtlValues/VtlOMStored.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpression.h"

namespace Vtl {

OMInt OMStored::fOMStoredCount = 0;

namespace {

// Starts at 1 so that a node's 0 never matches.
std::atomic<uint64_t> gShapeEpoch{1};

bool isScalarType(OMType type)
{
    return type != OMType::Array && type != OMType::Map && type != OMType::Expression && type != OMType::Function;
}

// A recorded plain container is no deeper than this many nesting levels.
constexpr unsigned MAX_PLAIN_LEVELS = 64;
// Storing a container not yet known plain records it only up to this many members; a larger one
// starts a new epoch as any other container does.
constexpr size_t MAX_MEMBERS_RECORDED_ON_STORE = 256;
// The stack one nesting level of a scan takes at most, with room to spare.
constexpr size_t SCAN_STACK_PER_LEVEL = 2048;

// A scan entering that many levels from here would stay within the nesting bound (and so answer
// true for a plain container, with no script error).
bool isScanWithinBound(unsigned levels)
{
    if (OMNode::NestingGuard::isTooDeep() || OMNode::NestingGuard::getDepth() + levels > OMNode::MAX_NESTING_DEPTH) {
        return false;
    }
    size_t remaining = 0;
    size_t stackSize = 0;
    return ! OMNode::getStackRemaining(remaining, stackSize) ||
           remaining >= OMNode::NESTING_STACK_RESERVE + levels * SCAN_STACK_PER_LEVEL;
}

} // namespace

void OMStored::noteShapeChange()
{
    gShapeEpoch.fetch_add(1, std::memory_order_relaxed);
}

void OMStored::noteMemberStored(const IOMNodePtr& member)
{
    auto* stored = member ? const_cast<OMStored*>(member->asStored()) : nullptr;
    if (stored) {
        stored->fIsMember = true;
    }
    if (member && ! (stored && isScalarType(stored->fType))) {
        noteShapeChange();
    }
}

void OMStored::noteMemberStored(const IOMNodePtr& member, OMStored& container)
{
    auto* stored = member ? const_cast<OMStored*>(member->asStored()) : nullptr;
    if (stored) {
        stored->fIsMember = true;
    }
    if (! member || (stored && isScalarType(stored->fType))) {
        return;
    }
    // A plain container stored where no other node sees the change keeps every record true as
    // long as none becomes too shallow: the holder's, when some container holds it; else the
    // holder's own, which is deepened.
    const uint64_t epoch = gShapeEpoch.load(std::memory_order_relaxed);
    const bool isPlainMember =
        stored && (stored->ownArray() || stored->ownMap()) &&
        (stored->fUnion.fPlainEpoch == epoch || stored->recordPlain(epoch, MAX_MEMBERS_RECORDED_ON_STORE));
    if (isPlainMember && container.isContainerUnshared()) {
        const unsigned levels = 1u + stored->fPlainLevels;
        const bool isRecorded = container.fUnion.fPlainEpoch == epoch;
        if (! container.fIsMember) {
            if (isRecorded && container.fPlainLevels < levels) {
                container.fPlainLevels = static_cast<uint16_t>(levels);
                if (levels > MAX_PLAIN_LEVELS) {
                    container.fUnion.fPlainEpoch = 0;
                }
            }
            return;
        }
        if (isRecorded && container.fPlainLevels >= levels) {
            return;
        }
    }
    noteShapeChange();
}

void OMStored::noteTypeChange() const
{
    // A node no container holds changes no container's shape; storing it later is noted then.
    if (fIsMember) {
        noteShapeChange();
    }
}

bool OMStored::isContainerUnshared() const
{
    return fType == OMType::Array ? ownArray() && fPayload.use_count() == 1
                                  : fType == OMType::Map && ownMap() && fPayload.use_count() == 1;
}

bool OMStored::recordPlain(uint64_t epoch, size_t maxMembers) const
{
    // The container's level and its scalars' level, counted even when it has none: too many
    // levels only sends a check to the scan.
    unsigned levels = 2;
    auto isPlain = [epoch, &levels](const IOMNodePtr& member) {
        if (! member) {
            return true;
        }
        const auto* stored = member->asStored();
        if (! stored) {
            return false;
        }
        if (isScalarType(stored->fType)) {
            return true;
        }
        if (stored->fUnion.fPlainEpoch != epoch || ! (stored->ownArray() || stored->ownMap())) {
            return false;
        }
        levels = std::max(levels, 1u + stored->fPlainLevels);
        return true;
    };
    bool isAllPlain = false;
    if (fType == OMType::Array && ownArray()) {
        isAllPlain = ownArray()->size() <= maxMembers && std::all_of(ownArray()->begin(), ownArray()->end(), isPlain);
    }
    else if (fType == OMType::Map && ownMap()) {
        isAllPlain = ownMap()->size() <= maxMembers &&
                     std::all_of(ownMap()->begin(), ownMap()->end(),
                                 [&isPlain](const IOMNodeMap::value_type& entry) { return isPlain(entry.second); });
    }
    if (! isAllPlain || levels > MAX_PLAIN_LEVELS) {
        return false;
    }
    fUnion.fPlainEpoch = epoch;
    fPlainLevels = static_cast<uint16_t>(levels);
    return true;
}

bool OMStored::isRecordedAllScalars() const
{
    // A record counts the container's level and its scalars' level: any member container adds one.
    const bool isContainer = (fType == OMType::Array && ownArray()) || (fType == OMType::Map && ownMap());
    return isContainer && fUnion.fPlainEpoch == gShapeEpoch.load(std::memory_order_relaxed) && fPlainLevels <= 2;
}

bool OMStored::isResolved(ScriptPhase scriptPhase) const
{
    const bool isContainer = (fType == OMType::Array && ownArray()) || (fType == OMType::Map && ownMap());
    if (! isContainer) {
        return OMNode::isResolved(scriptPhase);
    }
    const uint64_t epoch = gShapeEpoch.load(std::memory_order_relaxed);
    // Still plain: only the nesting bound could make the scan answer otherwise, and near it the
    // scan runs.
    if (fUnion.fPlainEpoch == epoch && isScanWithinBound(fPlainLevels)) {
        return true;
    }
    const bool retVal = OMNode::isResolved(scriptPhase);
    // The scan checked the member containers first: their records are current.
    recordPlain(epoch, SIZE_MAX);
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// String storage
// ---------------------------------------------------------------------------------------------

// A string that grew by appending: copies of the value share it and each sees its own first
// fSharedLength bytes. The characters a copy sees are never written again; only the copy whose
// value reaches the end of the text appends there, so a string built step by step (s += 'x',
// where every step copies the value) is not copied at each step.
struct OMStored::SharedText {
    std::string text;
};

namespace {

// Up to this length a String value stays in the node (no allocation of its own).
constexpr size_t SHORT_STRING_MAX = 16;

} // namespace

std::string_view OMStored::stringView() const
{
    if (const SharedText* shared = sharedText()) {
        return std::string_view(shared->text.data(), fUnion.fSharedLength);
    }
    return std::string_view(fUnion.fShortText, fShortLength);
}

void OMStored::setText(std::string_view text)
{
    static_assert(sizeof fUnion.fShortText >= SHORT_STRING_MAX, "short strings fit the node");
    if (text.size() <= SHORT_STRING_MAX) {
        if (! text.empty()) {
            std::memcpy(fUnion.fShortText, text.data(), text.size());
        }
        fShortLength = static_cast<uint8_t>(text.size());
        return;
    }
    // Copies share the text; an append past a copy's end never changes what that copy sees.
    auto made = std::make_shared<SharedText>();
    made->text.assign(text);
    fUnion.fSharedLength = text.size();
    fShortLength = 0;
    fPayload = std::move(made);
}

void OMStored::releaseSharedText()
{
    if (fType == OMType::String) {
        fPayload.reset();
    }
}

void OMStored::appendString(const std::string& tail)
{
    SharedText* shared = sharedText();
    if (! shared) {
        if (fShortLength + tail.size() <= SHORT_STRING_MAX) {
            if (! tail.empty()) {
                std::memcpy(fUnion.fShortText + fShortLength, tail.data(), tail.size());
            }
            fShortLength = static_cast<uint8_t>(fShortLength + tail.size());
            return;
        }
        auto made = std::make_shared<SharedText>();
        made->text.reserve(2 * (fShortLength + tail.size()));
        made->text.assign(fUnion.fShortText, fShortLength);
        fUnion.fSharedLength = fShortLength;
        fShortLength = 0;
        shared = made.get();
        fPayload = std::move(made);
    }
    else if (shared->text.size() != fUnion.fSharedLength) {
        // A copy appended past this value: its characters stay, this value goes on alone.
        if (fPayload.use_count() == 1) {
            shared->text.resize(fUnion.fSharedLength);
        }
        else {
            auto own = std::make_shared<SharedText>();
            own->text.reserve(2 * (fUnion.fSharedLength + tail.size()));
            own->text.assign(shared->text.data(), fUnion.fSharedLength);
            shared = own.get();
            fPayload = std::move(own);
        }
    }
    shared->text += tail;
    fUnion.fSharedLength = shared->text.size();
}

bool OMStored::binop_add(const IOMNodePtr& result, IOMNode& other)
{
    if (fType != OMType::String || result.get() != static_cast<IOMNode*>(this) || NestingGuard::isTooDeep()) {
        return OMNode::binop_add(result, other);
    }
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = rewrapFactory(other);
        SANITY_CHECK(otherNode);
        appendString(otherNode->getAsString());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Construction and factories
// ---------------------------------------------------------------------------------------------

OMStored::OMStored(ConstructionKey)
{
    fUnion.fBits = 0;
    ++fOMStoredCount;
}

OMStored::~OMStored()
{
    releaseSharedText();
    --fOMStoredCount;
}

OMStored::Extras& OMStored::extras() const
{
    if (! fExtras) {
        fExtras = std::make_unique<Extras>();
    }
    return *fExtras;
}

OMStoredPtr OMStored::undefinedFactory()
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMStored>(ConstructionKey());
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::nullFactory()
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setNull());
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::nanFactory()
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setNaN());
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::errorFactory()
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setError());
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::arrayFactory()
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setEmptyArray());
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::mapFactory()
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setEmptyMap());
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::dateFactory(OMDate d)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setDate(d));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(bool b)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(b));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(OMInt i)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(i));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(OMFloat d)
{
    OMStoredPtr retVal;
    VTL_TRY
        if (std::isnan(d)) {
            retVal = nanFactory();
            break;
        }
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(d));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(const std::string& str)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(str));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(const char* str)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(str));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(const OMExpressionPtr& expression)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(expression));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(const FunctionSignaturePtr& functionSignature, const OMExpressionPtr& expression)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(functionSignature, expression));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(const IOMNodeArrayPtr& array)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(array));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(const IOMNodeMapPtr& map)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(map));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::factory(const IOMNode& fromOMNode)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(fromOMNode));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::cloneFactory(const IOMNode& fromOMNode, size_t cloneNestLevel)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setTo(fromOMNode, cloneNestLevel));
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::cloneFactory(const IOMNodePtr& fromOMNode, size_t cloneNestLevel)
{
    OMStoredPtr retVal;
    VTL_TRY
        SANITY_CHECK(fromOMNode);
        retVal = cloneFactory(*fromOMNode, cloneNestLevel);
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::rewrapFactory(IOMNode& fromOMNode)
{
    OMStoredPtr retVal;
    VTL_TRY
        if (OMStored* stored = const_cast<OMStored*>(fromOMNode.asStored())) {
            retVal = OMStoredPtr(stored->shared_from_this(), stored);
            break;
        }
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->set(fromOMNode));
    VTL_CATCH
    return retVal;
}

ConstOMStoredPtr OMStored::rewrapFactory(const IOMNode& fromOMNode)
{
    ConstOMStoredPtr retVal;
    VTL_TRY
        if (const OMStored* stored = fromOMNode.asStored()) {
            retVal = ConstOMStoredPtr(stored->shared_from_this(), stored);
            break;
        }
        OMStoredPtr clone = undefinedFactory();
        SANITY_CHECK(clone);
        SANITY_CHECK(clone->set(fromOMNode));
        retVal = clone;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------------------------

bool OMStored::setUndefined()
{
    bool retVal = false;
    VTL_TRY
        if (fType == OMType::Map) {
            SANITY_CHECK(ownMap());
            fPayload.reset();
        }
        else if (fType == OMType::Array) {
            SANITY_CHECK(ownArray());
            fPayload.reset();
        }
        if (fExtras) {
            fExtras->functionSignature.reset();
        }
        fShortLength = 0;
        releaseSharedText();
        fUnion.fBits = 0;
        fType = OMType::Undefined;
        // A container made later has other members.
        fUnion.fPlainEpoch = 0;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(bool b)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fUnion.fBool = b;
        fType = OMType::Bool;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(OMFloat d)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fUnion.fFloat = d;
        fType = OMType::Float;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(OMInt i)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fUnion.fInt = i;
        fType = OMType::Int;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setDate(OMDate d)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fUnion.fDate = d;
        fType = OMType::Date;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const std::string& str)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        setText(str);
        fType = OMType::String;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const char* str)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        setText(str ? std::string_view(str) : std::string_view());
        fType = OMType::String;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const OMExpressionPtr& expression)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        extras().expression = expression;
        fType = OMType::Expression;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const FunctionSignaturePtr& functionSignature, const OMExpressionPtr& expression)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        Extras& code = extras();
        code.functionSignature = functionSignature;
        code.expression = expression;
        fType = OMType::Function;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const IOMNodeArrayPtr& array)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(array);
        SANITY_CHECK(setUndefined());
        fPayload = array;
        fType = OMType::Array;
        noteShapeChange();
        for (const IOMNodePtr& element : *ownArray()) {
            noteMemberStored(element);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const IOMNodeMapPtr& map)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(map);
        SANITY_CHECK(setUndefined());
        fPayload = map;
        fType = OMType::Map;
        noteShapeChange();
        for (const auto& entry : *ownMap()) {
            noteMemberStored(entry.second);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMStored::set(const IOMNode& other)
{
    return OMNode::set(other);
}

IOMNodePtr OMStored::set(const IOMNodePtr& other)
{
    return OMNode::set(other);
}

bool OMStored::setEmptyArray()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fPayload = std::make_shared<IOMNodeArray>();
        fType = OMType::Array;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setEmptyMap()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fPayload = std::make_shared<IOMNodeMap>();
        fType = OMType::Map;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setError()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fType = OMType::Error;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setNaN()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fType = OMType::NaN;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setNull()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fType = OMType::Null;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setGUID(GUID guid)
{
    bool retVal = false;
    VTL_TRY
        // The other payload members stay as they are; a GUID value never reads them.
        fUnion.fGUID = guid ? guid : &GUIDClass::GUID_NULL;
        fType = OMType::GUID;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------------------------

bool OMStored::getBool() const
{
    return fType == OMType::Bool ? fUnion.fBool : false;
}

OMInt OMStored::getInt() const
{
    return fType == OMType::Int ? fUnion.fInt : 0;
}

OMFloat OMStored::getFloat() const
{
    return fType == OMType::Float ? fUnion.fFloat : 0.0;
}

OMDate OMStored::getDate() const
{
    return fType == OMType::Date ? fUnion.fDate : 0;
}

std::string OMStored::getString() const
{
    return fType == OMType::String ? std::string(stringView()) : std::string();
}

GUID OMStored::getGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        if (fType != OMType::GUID) {
            retVal = OMNode::getGUID();
            break;
        }
        EXPECTED(fUnion.fGUID);
        retVal = fUnion.fGUID ? fUnion.fGUID : &GUIDClass::GUID_NULL;
    VTL_CATCH
    return retVal;
}

OMExpressionPtr OMStored::getExpression() const
{
    OMExpressionPtr retVal;
    VTL_TRY
        if (fType != OMType::Expression && fType != OMType::Function) {
            break;
        }
        SANITY_CHECK(fExtras && fExtras->expression);
        retVal = fExtras->expression;
    VTL_CATCH
    return retVal;
}

size_t OMStored::getSize() const
{
    if (ownArray()) {
        return ownArray()->size();
    }
    if (ownMap()) {
        return ownMap()->size();
    }
    return 0;
}

StringList OMStored::getMapKeys() const
{
    StringList retVal;
    VTL_TRY
        if (fType != OMType::Map || ! ownMap()) {
            break;
        }
        StringList keys;
        keys.reserve(ownMap()->size());
        for (const auto& entry : *ownMap()) {
            keys.push_back(entry.first);
        }
        std::sort(keys.begin(), keys.end());
        retVal = std::move(keys);
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::getOMStoredPtr()
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = OMStoredPtr(shared_from_this(), this);
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMStored::clone(size_t cloneNestLevel) const
{
    return cloneFactory(*this, cloneNestLevel);
}

bool OMStored::setTo(const IOMNode& fromOMNode, size_t cloneNestLevel)
{
    bool retVal = false;
    VTL_TRY
        if (&fromOMNode == this) {
            retVal = true;
            break;
        }
        NestingGuard guard;
        if (NestingGuard::isTooDeep()) {
            break;
        }
        const OMStored* storedSource = fromOMNode.asStored();
        // Most copies are of one scalar over another (every assigned or computed value): that
        // needs none of the general steps below.
        if (storedSource && isScalarType(storedSource->fType) && isScalarType(fType) &&
            ! (storedSource->fExtras && ! storedSource->fExtras->permissions.empty())) {
            copyScalar(*storedSource);
            retVal = true;
            break;
        }
        // The source may live only in a container of this node, which setUndefined releases.
        ConstIOMNodePtr keepSourceAlive = fromOMNode.weak_from_this().lock();
        SANITY_CHECK(setUndefined());
        setDataStructureFlag(fromOMNode.isDataStructure());
        if (storedSource) {
            const bool hasPermissions = storedSource->fExtras && ! storedSource->fExtras->permissions.empty();
            if (hasPermissions) {
                extras().permissions = storedSource->fExtras->permissions;
            }
            else if (fExtras) {
                fExtras->permissions.clear();
            }
        }
        const size_t childNestLevel =
            (cloneNestLevel == 0 || cloneNestLevel == SIZE_MAX) ? cloneNestLevel : cloneNestLevel - 1;
        bool success = false;
        switch (fromOMNode.getType()) {
        case OMType::Undefined:
            success = setUndefined();
            break;
        case OMType::Null:
            success = setNull();
            break;
        case OMType::Bool:
            success = set(fromOMNode.getBool());
            break;
        case OMType::Date:
            success = setDate(fromOMNode.getDate());
            break;
        case OMType::Int:
            success = set(fromOMNode.getInt());
            break;
        case OMType::Float:
            success = set(fromOMNode.getFloat());
            break;
        case OMType::String:
            if (storedSource) {
                // A shared text is shared again, not copied.
                fUnion = storedSource->fUnion;
                fShortLength = storedSource->fShortLength;
                if (storedSource->sharedText()) {
                    fPayload = storedSource->fPayload;
                }
                fType = OMType::String;
                success = true;
            }
            else {
                success = set(fromOMNode.getString());
            }
            break;
        case OMType::Error:
            success = setError();
            break;
        case OMType::NaN:
            success = setNaN();
            break;
        case OMType::Expression:
            success = set(fromOMNode.getExpression());
            break;
        case OMType::Function:
            success = set(fromOMNode.getFunctionSignature(), fromOMNode.getExpression());
            break;
        case OMType::GUID:
            // A GUID is a scalar: copied like the others.
            success = setGUID(fromOMNode.getGUID());
            break;
        case OMType::Array:
            success = setEmptyArray();
            if (success && storedSource && cloneNestLevel == 0 && ! dataStructureFlag() && storedSource->ownArray()) {
                fPayload = storedSource->fPayload;
                fUnion.fPlainEpoch = 0;
            }
            else if (success) {
                success = rebuildArray(fromOMNode, childNestLevel);
            }
            break;
        case OMType::Map:
            success = setEmptyMap();
            if (success && storedSource && cloneNestLevel == 0 && ! dataStructureFlag() && storedSource->ownMap()) {
                fPayload = storedSource->fPayload;
                fUnion.fPlainEpoch = 0;
            }
            else if (success) {
                success = rebuildMap(fromOMNode, childNestLevel);
            }
            break;
        default:
            LOG_ERROR("unexpected type");
            break;
        }
        if (NestingGuard::isTooDeep()) {
            // Give up the partial copy: the value is undefined, as after any failed copy.
            setUndefined();
            break;
        }
        SANITY_CHECK(success);
        retVal = true;
    VTL_CATCH
    return retVal;
}

void OMStored::copyScalar(const OMStored& source)
{
    // As setUndefined and the scalar cases of setTo: no container, function or permissions on
    // either side, so nothing is released that the source could live in.
    fShortLength = 0;
    releaseSharedText();
    fUnion.fBits = 0;
    if (fExtras) {
        fExtras->functionSignature.reset();
        fExtras->permissions.clear();
    }
    setDataStructureFlag(source.dataStructureFlag());
    switch (source.fType) {
    case OMType::Bool:
        fUnion.fBool = source.fUnion.fBool;
        break;
    case OMType::Date:
        fUnion.fDate = source.fUnion.fDate;
        break;
    case OMType::Int:
        fUnion.fInt = source.fUnion.fInt;
        break;
    case OMType::Float:
        fUnion.fFloat = source.fUnion.fFloat;
        break;
    case OMType::GUID:
        fUnion.fGUID = source.getGUID();
        break;
    case OMType::String:
        // A shared text is shared again, not copied.
        fUnion = source.fUnion;
        fShortLength = source.fShortLength;
        if (source.sharedText()) {
            fPayload = source.fPayload;
        }
        break;
    default:
        // Undefined, Null, Error and NaN carry no value.
        break;
    }
    fType = source.fType;
}

bool OMStored::rebuildArray(const IOMNode& fromOMNode, size_t childNestLevel)
{
    bool retVal = false;
    VTL_TRY
        IOMNodeIteratorPtr arrayIterator = fromOMNode.getNodeIterator();
        SANITY_CHECK(arrayIterator);
        OMStoredPtr thisNode = rewrapFactory(*this);
        SANITY_CHECK(thisNode);
        bool isElementMissing = false;
        for (size_t idx = 0; ! arrayIterator->atEnd(); ++idx, ++(*arrayIterator)) {
            if (NestingGuard::isTooDeep()) {
                isElementMissing = true;
                break;
            }
            IOMNodePtr copyFrom = **arrayIterator;
            isElementMissing = true;
            SANITY_CHECK(copyFrom);
            isElementMissing = false;
            OMStoredPtr copy = undefinedFactory();
            SANITY_CHECK(copy);
            copy->setTo(*copyFrom, childNestLevel);
            if (dataStructureFlag()) {
                copy->setDataStructureParent(thisNode, std::to_string(idx));
            }
            ownArray()->push_back(copy);
            noteMemberStored(copy, *this);
        }
        if (isElementMissing) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::rebuildMap(const IOMNode& fromOMNode, size_t childNestLevel)
{
    bool retVal = false;
    VTL_TRY
        IOMNodeIteratorPtr mapIterator = fromOMNode.getNodeIterator();
        SANITY_CHECK(mapIterator);
        OMStoredPtr thisNode = rewrapFactory(*this);
        SANITY_CHECK(thisNode);
        bool isEntryMissing = false;
        for (; ! mapIterator->atEnd(); ++(*mapIterator)) {
            if (NestingGuard::isTooDeep()) {
                isEntryMissing = true;
                break;
            }
            const std::string key = mapIterator->getKey();
            if (! (getPermission(key) & PERMISSION_WRITE)) {
                LOG_ERROR("not permitted -- need PERMISSION_WRITE");
                continue;
            }
            IOMNodePtr copyFrom = **mapIterator;
            isEntryMissing = true;
            SANITY_CHECK(copyFrom);
            isEntryMissing = false;
            OMStoredPtr copy = undefinedFactory();
            SANITY_CHECK(copy);
            copy->setTo(*copyFrom, childNestLevel);
            if (dataStructureFlag()) {
                copy->setDataStructureParent(thisNode, key);
            }
            (*ownMap())[key] = copy;
            noteMemberStored(copy, *this);
        }
        if (isEntryMissing) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Permissions
// ---------------------------------------------------------------------------------------------

int OMStored::getPermission(const std::string& key) const
{
    if (! fExtras || fExtras->permissions.empty()) {
        return PERMISSION_ALL;
    }
    auto found = fExtras->permissions.find(key);
    return found == fExtras->permissions.end() ? PERMISSION_ALL : found->second;
}

bool OMStored::setPermission(const std::string& key, int permission)
{
    bool retVal = false;
    VTL_TRY
        if (permission == PERMISSION_ALL) {
            if (fExtras) {
                fExtras->permissions.erase(key);
            }
        }
        else {
            extras().permissions[key] = permission;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Iteration
// ---------------------------------------------------------------------------------------------

bool OMStored::atEnd(const IOMNodeArray::const_iterator& position) const
{
    return fType != OMType::Array || ! ownArray() || position == ownArray()->cend();
}

bool OMStored::atEnd(const IOMNodeMap::const_iterator& position) const
{
    return fType != OMType::Map || ! ownMap() || position == ownMap()->cend();
}

bool OMStored::getArrayIterator(IOMNodeArray::const_iterator& position) const
{
    if (fType != OMType::Array || ! ownArray()) {
        return false;
    }
    position = ownArray()->cbegin();
    return true;
}

bool OMStored::getMapIterator(IOMNodeMap::const_iterator& position) const
{
    if (fType != OMType::Map || ! ownMap()) {
        return false;
    }
    position = ownMap()->cbegin();
    return true;
}

IOMNodeIteratorPtr OMStored::getNodeIterator() const
{
    IOMNodeIteratorPtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMStoredNodeIterator>(ConstOMStoredPtr(shared_from_this(), this));
    VTL_CATCH
    return retVal;
}

OMStoredNodeIterator::OMStoredNodeIterator(const ConstOMStoredPtr& node) : fOMStoredNode(node)
{
    VTL_TRY
        SANITY_CHECK(fOMStoredNode);
        if (fOMStoredNode->getArrayIterator(fArrayPosition)) {
            fArray = fOMStoredNode->getArray();
            fArrayStart = fArrayPosition;
        }
        else if (fOMStoredNode->getMapIterator(fMapPosition)) {
            fMap = fOMStoredNode->getMap();
        }
    VTL_CATCH
}

bool OMStoredNodeIterator::atEnd() const
{
    if (fArray) {
        return fArrayPosition == fArray->cend();
    }
    if (fMap) {
        return fMapPosition == fMap->cend();
    }
    return true;
}

size_t OMStoredNodeIterator::getIdx() const
{
    if (! fArray) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(fArrayPosition - fArrayStart);
}

std::string OMStoredNodeIterator::getKey() const
{
    if (fArray) {
        return std::to_string(getIdx());
    }
    if (fMap && fMapPosition != fMap->cend()) {
        return fMapPosition->first;
    }
    return std::string();
}

IOMNodeIterator& OMStoredNodeIterator::operator++()
{
    if (fArray && fArrayPosition != fArray->cend()) {
        ++fArrayPosition;
    }
    else if (fMap && fMapPosition != fMap->cend()) {
        ++fMapPosition;
    }
    return *this;
}

IOMNodePtr OMStoredNodeIterator::operator*() const
{
    IOMNodePtr retVal;
    VTL_TRY
        if (fArray) {
            if (fArrayPosition != fArray->cend()) {
                retVal = *fArrayPosition;
            }
            break;
        }
        if (! fMap || fMapPosition == fMap->cend()) {
            break;
        }
        if (fOMStoredNode->getPermission(fMapPosition->first) & OMStored::PERMISSION_READ) {
            retVal = fMapPosition->second;
        }
        else {
            retVal = OMStored::errorFactory();
        }
    VTL_CATCH
    return retVal;
}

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
            success = false;
            omNode = nullptr;
            break;
        }
        if (accessType == AccessType::GET) {
            accessOMNodeReadOnlyResolved_yielding(task, success, scope, resolvedArgumentList, attr, omNode);
            break;
        }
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

bool OMStored::storeMember(AccessType accessType, const std::string& attr, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ownMap());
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
        // One lookup finds the slot or makes it; a slot made for a store that then fails is taken
        // out again, so that a failed store leaves the map as it was.
        const auto [slotPosition, isNewSlot] = ownMap()->try_emplace(attr);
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
        success = storeElement(accessType, idx, omNode);
    VTL_CATCH
}

bool OMStored::fillArrayUpTo(size_t idx)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ownArray());
        const size_t size = ownArray()->size();
        if (idx >= size && idx - size >= MAX_ARRAY_GROWTH) {
            // An index from a script or a peer must not decide how much memory a store takes.
            logScriptError(Utils::stringWithFormat("array index %zu too far beyond the end (%zu elements)", idx, size)
                               .c_str());
            break;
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

bool OMStored::storeElement(AccessType accessType, size_t idx, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ownArray());
        if (accessType != AccessType::SET && accessType != AccessType::GET_CREATE) {
            LOG_ERROR("unexpected accessType");
            break;
        }
        IOMNodePtr thisNode;
        if (dataStructureFlag()) {
            thisNode = shared_from_this();
        }
        if (!fillArrayUpTo(idx)) {
            break;
        }
        if (omNode && dataStructureFlag() && omNode->getDataStructureParent() != thisNode) {
            omNode = omNode->clone(0);
        }
        if (!omNode) {
            omNode = (*ownArray())[idx] ? (*ownArray())[idx] : undefinedFactory();
        }
        SANITY_CHECK(omNode);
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
        bool isAccessed = false;
    };
    VTL_TRY
        if (resolvedArgumentList || fType != OMType::Array || ! Utils::isNumeric(attr)) {
            success = false;
            omNode = nullptr;
            if (resolvedArgumentList || fType != OMType::Map) {
                break;
            }
            SANITY_CHECK(ownMap());
            auto found = ownMap()->find(attr);
            if (found == ownMap()->end()) {
                break;
            }
            omNode = found->second;
            SANITY_CHECK(omNode);
            success = true;
            break;
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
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
        SANITY_CHECK(ownArray());
        if (idx >= ownArray()->size()) {
            break;
        }
        omNode = (*ownArray())[idx];
        SANITY_CHECK(omNode);
        success = true;
    VTL_CATCH
}

void OMStored::set_yielding(const TaskPtr& task, IOMNodePtr& omNode, const std::string& attr,
                            const IOMNodePtr& value)
{
    VTL_TRY
        SANITY_CHECK(fType == OMType::Map);
        SANITY_CHECK(ownMap());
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
        SANITY_CHECK(ownArray());
        if (!fillArrayUpTo(idx)) {
            break;
        }
        (*ownArray())[idx] = value;
        noteMemberStored(value, *this);
        omNode = value;
    VTL_CATCH
}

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
                frame.done();
                SANITY_CHECK(success);
                break;
            }
        }
    VTL_CATCH
}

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

bool OMStored::push(const IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        if (fType != OMType::Array) {
            break;
        }
        SANITY_CHECK(ownArray());
        ownArray()->push_back(omNode);
        noteMemberStored(omNode, *this);
        retVal = true;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMStored::pop()
{
    IOMNodePtr retVal;
    VTL_TRY
        if (fType == OMType::Array) {
            SANITY_CHECK(ownArray());
            if (!ownArray()->empty()) {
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
        ownMap()->erase(attr);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
