#include "VtlParser/VtlValues/VtlOMStored.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlBlockPool.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlValueWork.h"

namespace Vtl {

std::atomic<OMInt> OMStored::fOMStoredCount{0};

namespace {

// Starts at 1 so that a node's 0 never matches.
std::atomic<uint64_t> gShapeEpoch{1};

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
    if (OMNode::NestingGuard::isTooDeep() || OMNode::NestingGuard::getDepth() + levels > OMNode::maxNestingDepth()) {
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
        if (stored->fType == OMType::Array || stored->fType == OMType::Map) {
            noteCycleCandidate(*stored);
        }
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
        if ((stored->fType == OMType::Array || stored->fType == OMType::Map) && ! container.holdsVariables()) {
            noteCycleCandidate(*stored);
            // A scope held by a container (a reference to a call's variables) holds its parents
            // too: a cycle through them passes this container, which no store of a variable notes.
            if (stored->fType == OMType::Map && stored->holdsVariables()) {
                noteCycleCandidate(container);
            }
        }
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
    return fType == OMType::Array ? ownArray() && payload().use_count() == 1
                                  : fType == OMType::Map && ownMap() && payload().use_count() == 1;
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

namespace {

// The containers whose resolved state is being scanned on this thread, outermost first.
thread_local std::vector<const void*> tContainersScanned;

} // namespace

bool OMStored::isResolved(ScriptPhase scriptPhase) const
{
    // A scalar is resolved; the general test's guard only matters near the nesting bound, where
    // it reports. (The test of anything else is a call of its own: this stays a leaf.)
    if (isScalarType(fType) && NestingGuard::isClear(1)) {
        return true;
    }
    return isResolvedByScan(scriptPhase);
}

bool OMStored::isResolvedByScan(ScriptPhase scriptPhase) const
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
    // A container met again inside its own scan (one that holds itself, directly or through
    // others) adds nothing unresolved: what it holds is being checked already.
    std::vector<const void*>& scanned = tContainersScanned;
    if (std::find(scanned.begin(), scanned.end(), payload().get()) != scanned.end()) {
        return true;
    }
    scanned.push_back(payload().get());
    bool retVal = false;
    try {
        retVal = OMNode::isResolved(scriptPhase);
    }
    catch (...) {
        scanned.pop_back();
        throw;
    }
    scanned.pop_back();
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
constexpr size_t SHORT_STRING_MAX = 11;
static_assert(SHORT_STRING_MAX == OMStored::SHORT_TEXT_MAX, "a Scalar holds what a node keeps inline");

// What a slot without extras points to.
using Payload = std::shared_ptr<void>;

#ifndef _WIN32
// A node and the count block made with it fit a 64-byte block (see fUnion).
static_assert(sizeof(void*) != 8 || sizeof(OMStored) <= 48, "a node takes 48 bytes");
#endif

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
    payloadToStore() = std::move(made);
}

void OMStored::releaseSharedText()
{
    if (fType == OMType::String && fSlot) {
        payloadToStore().reset();
        dropEmptySlot();
    }
}

void OMStored::appendString(std::string_view tail)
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
        payloadToStore() = std::move(made);
    }
    else if (shared->text.size() != fUnion.fSharedLength) {
        // A copy appended past this value: its characters stay, this value goes on alone.
        if (payload().use_count() == 1) {
            shared->text.resize(fUnion.fSharedLength);
        }
        else {
            auto own = std::make_shared<SharedText>();
            own->text.reserve(2 * (fUnion.fSharedLength + tail.size()));
            own->text.assign(shared->text.data(), fUnion.fSharedLength);
            shared = own.get();
            payloadToStore() = std::move(own);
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
        // A key such as 'k' + i: the other's text read in place, no node or string made for it.
        // (Not this value's own text, which the append may move.)
        const uint64_t maxLength = static_cast<uint64_t>(Limits::get(Limit::MAX_STRING_LENGTH));
        std::string_view tail;
        Digits digits;
        std::string text;
        const OMStored* otherStored = other.asStored();
        if (! otherStored || otherStored == this || ! otherStored->viewPlainText(tail, digits)) {
            OMStoredPtr otherNode = rewrapFactory(other);
            SANITY_CHECK(otherNode);
            // A container's text may be far longer than its value: its walk stops at the bound
            // (and says so), and the sum is not made.
            ValueWork work;
            text = otherNode->getAsString();
            if (ValueWork::isStopped()) {
                break;
            }
            tail = text;
        }
        if (stringView().size() + tail.size() > maxLength) {
            logScriptError(Limits::exceededText(Limit::MAX_STRING_LENGTH).c_str());
            break;
        }
        appendString(tail);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::appendPlainText(const IOMNodePtr& target, const IOMNode& other)
{
    const OMStored* otherStored = other.asStored();
    if (! otherStored || ! isOwnCopy(target) || target->getType() != OMType::String ||
        otherStored == target->asStored()) {
        return false;
    }
    std::string_view tail;
    Digits digits;
    OMStored* stored = const_cast<OMStored*>(target->asStored());
    if (! otherStored->viewPlainText(tail, digits) ||
        stored->stringView().size() + tail.size() > static_cast<uint64_t>(Limits::get(Limit::MAX_STRING_LENGTH))) {
        return false;
    }
    stored->appendString(tail);
    return true;
}

namespace {

// The text of an Int as getAsString writes it, into [first, last): its end; null when it does not
// fit.
char* writeIntText(OMInt i, char* first, char* last)
{
    const auto written = std::to_chars(first, last, i);
    return written.ec == std::errc() ? written.ptr : nullptr;
}

std::string_view intText(OMInt i, OMStored::Digits& digits)
{
    const char* end = writeIntText(i, digits.text, digits.text + sizeof digits.text);
    return std::string_view(digits.text, static_cast<size_t>(end - digits.text));
}

// `text` (a short String held as plain data) takes `tail` appended, where the whole stays a short
// text within the bound of a string's length: true; else false.
bool appendShortText(OMStored::Scalar& text, std::string_view tail)
{
    const size_t length = text.shortLength + tail.size();
    if (length > OMStored::SHORT_TEXT_MAX || length > static_cast<uint64_t>(Limits::get(Limit::MAX_STRING_LENGTH))) {
        return false;
    }
    if (! tail.empty()) {
        std::memcpy(text.text() + text.shortLength, tail.data(), tail.size());
    }
    text.shortLength = static_cast<uint8_t>(length);
    return true;
}

// As appendShortText of the Int's text, written in place.
bool appendShortInt(OMStored::Scalar& text, OMInt i)
{
    char* const first = text.text();
    const char* end = writeIntText(i, first + text.shortLength, first + OMStored::SHORT_TEXT_MAX);
    if (! end || static_cast<uint64_t>(end - first) > static_cast<uint64_t>(Limits::get(Limit::MAX_STRING_LENGTH))) {
        return false;
    }
    text.shortLength = static_cast<uint8_t>(end - first);
    return true;
}

} // namespace

bool OMStored::viewPlainText(std::string_view& text, Digits& digits) const
{
    if (typeid(*this) != typeid(OMStored) || (fType != OMType::String && fType != OMType::Int) ||
        ! NestingGuard::isClear(1)) {
        return false;
    }
    if (fType == OMType::String) {
        text = stringView();
        return true;
    }
    text = intText(fUnion.fInt, digits);
    return true;
}

bool OMStored::viewPlainText(const Scalar& value, std::string_view& text, Digits& digits)
{
    if ((value.type != OMType::String && value.type != OMType::Int) || ! NestingGuard::isClear(1)) {
        return false;
    }
    if (value.type == OMType::String) {
        text = value.shortText();
        return true;
    }
    OMInt i = 0;
    std::memcpy(&i, &value.bits, sizeof i);
    text = intText(i, digits);
    return true;
}

bool OMStored::appendPlainTextTo(Scalar& text) const
{
    // viewPlainText's conditions.
    if (typeid(*this) != typeid(OMStored) || (fType != OMType::String && fType != OMType::Int) ||
        ! NestingGuard::isClear(1)) {
        return false;
    }
    return fType == OMType::Int ? appendShortInt(text, fUnion.fInt) : appendShortText(text, stringView());
}

bool OMStored::appendPlainTextTo(Scalar& text, const Scalar& value)
{
    if ((value.type != OMType::String && value.type != OMType::Int) || ! NestingGuard::isClear(1)) {
        return false;
    }
    if (value.type == OMType::String) {
        return appendShortText(text, value.shortText());
    }
    OMInt i = 0;
    std::memcpy(&i, &value.bits, sizeof i);
    return appendShortInt(text, i);
}

void OMStored::setShortText(const Scalar& scalar)
{
    // As setText of a short text into the cleared value.
    std::memcpy(fUnion.fShortText, scalar.text(), SHORT_TEXT_MAX);
    fShortLength = scalar.shortLength;
}

// ---------------------------------------------------------------------------------------------
// Construction and factories
// ---------------------------------------------------------------------------------------------

OMStored::OMStored(ConstructionKey)
{
    std::memset(&fUnion, 0, sizeof fUnion);
    fOMStoredCount.store(fOMStoredCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

OMStored::~OMStored()
{
    releaseSharedText();
    fOMStoredCount.store(fOMStoredCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (fHasExtras) {
        delete static_cast<Extras*>(fSlot);
    }
    else if (fSlot) {
        // (Released here, not through a helper: releasing a deep structure recurses through here
        // once per level.)
        auto* slot = static_cast<Payload*>(fSlot);
        slot->~Payload();
        SmallObjectAllocator<Payload>().deallocate(slot, 1);
    }
}

const std::shared_ptr<void> OMStored::fNoPayload;

std::shared_ptr<void>& OMStored::payloadToStore() const
{
    if (fHasExtras) {
        return static_cast<Extras*>(fSlot)->payload;
    }
    if (! fSlot) {
        fSlot = new (SmallObjectAllocator<Payload>().allocate(1)) Payload();
    }
    return *static_cast<Payload*>(fSlot);
}

void OMStored::dropEmptySlot() const
{
    if (fHasExtras || ! fSlot) {
        return;
    }
    auto* slot = static_cast<Payload*>(fSlot);
    if (*slot) {
        return;
    }
    fSlot = nullptr;
    slot->~Payload();
    SmallObjectAllocator<Payload>().deallocate(slot, 1);
}

OMStored::Extras& OMStored::extras() const
{
    if (! fHasExtras) {
        // The payload moves into the extras, which take its place in the slot.
        auto made = std::make_unique<Extras>();
        if (fSlot) {
            made->payload = std::move(payloadToStore());
            dropEmptySlot();
        }
        fSlot = made.release();
        fHasExtras = true;
    }
    return *extrasIfAny();
}

OMStoredPtr OMStored::undefinedFactory()
{
    OMStoredPtr retVal;
    VTL_TRY
        // Values are made by the hundred thousand (a node per array element): their blocks come
        // from the pool of their size, without malloc's header and rounding.
        retVal = std::allocate_shared<OMStored>(SmallObjectAllocator<OMStored>(), ConstructionKey());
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
        // Most copies are of a plain scalar (every computed value): a new node takes its value as
        // setTo would, when setTo's guard would pass.
        const OMStored* storedSource = fromOMNode.asStored();
        if (storedSource && isScalarType(storedSource->fType) && ! storedSource->fHasExtras &&
            NestingGuard::isClear(1)) {
            retVal = undefinedFactory();
            SANITY_CHECK(retVal);
            retVal->copyScalar(*storedSource);
            break;
        }
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        SANITY_CHECK(retVal->setTo(fromOMNode, cloneNestLevel));
    VTL_CATCH
    return retVal;
}

bool OMStored::copyInto(const IOMNodePtr& spare, const IOMNode& source)
{
    // The conditions of cloneFactory's own fast path.
    const OMStored* storedSource = source.asStored();
    if (! storedSource || ! isScalarType(storedSource->fType) || storedSource->fHasExtras || ! isOwnCopy(spare) ||
        ! NestingGuard::isClear(1)) {
        return false;
    }
    const_cast<OMStored*>(spare->asStored())->copyScalar(*storedSource);
    return true;
}

bool OMStored::takesNumberInPlace(const IOMNodePtr& variable, const IOMNodePtr& value)
{
    auto* target = variable ? const_cast<OMStored*>(variable->asStored()) : nullptr;
    const OMStored* source = value ? value->asStored() : nullptr;
    if (! target || ! source || target == source || ! source->isNumber() || source->fHasExtras ||
        typeid(*source) != typeid(OMStored) || ! isScalarType(target->fType) || target->fHasExtras ||
        typeid(*target) != typeid(OMStored)) {
        return false;
    }
    target->copyNumber(*source);
    return true;
}

bool OMStored::takesNumberInPlace(const IOMNodePtr& variable, const Scalar& value)
{
    auto* target = variable ? const_cast<OMStored*>(variable->asStored()) : nullptr;
    if (! target || (value.type != OMType::Int && value.type != OMType::Float) || ! isScalarType(target->fType) ||
        target->fHasExtras || typeid(*target) != typeid(OMStored)) {
        return false;
    }
    target->setNumberScalar(value);
    return true;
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
            ! (storedSource->fHasExtras && ! storedSource->extrasIfAny()->permissions.empty())) {
            copyScalar(*storedSource);
            retVal = true;
            break;
        }
        // The source may live only in a container of this node, which setUndefined releases.
        ConstIOMNodePtr keepSourceAlive = fromOMNode.weak_from_this().lock();
        SANITY_CHECK(setUndefined());
        setDataStructureFlag(fromOMNode.isDataStructure());
        if (storedSource) {
            const bool hasPermissions = storedSource->fHasExtras && ! storedSource->extrasIfAny()->permissions.empty();
            if (hasPermissions) {
                extras().permissions = storedSource->extrasIfAny()->permissions;
            }
            else if (fHasExtras) {
                extrasIfAny()->permissions.clear();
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
                if (storedSource->sharedText()) {
                    changeValue(OMType::String, storedSource->payload());
                }
                else {
                    changeValue(OMType::String);
                }
                fUnion = storedSource->fUnion;
                fShortLength = storedSource->fShortLength;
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
                changeValue(OMType::Array, storedSource->payload());
            }
            else if (success) {
                success = rebuildArray(fromOMNode, childNestLevel);
            }
            break;
        case OMType::Map:
            success = setEmptyMap();
            if (success && storedSource && cloneNestLevel == 0 && ! dataStructureFlag() && storedSource->ownMap()) {
                changeValue(OMType::Map, storedSource->payload());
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
    // A shared text or a GUID's holder is shared again.
    if ((source.fType == OMType::String && source.sharedText()) || source.fType == OMType::GUID) {
        changeValue(source.fType, source.payload());
    }
    else {
        changeValue(source.fType);
    }
    if (fHasExtras) {
        extrasIfAny()->permissions.clear();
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
        fUnion.fGUID = source.fUnion.fGUID;
        break;
    case OMType::String:
        // A shared text is shared again, not copied.
        fUnion = source.fUnion;
        fShortLength = source.fShortLength;
        break;
    default:
        // Undefined, Null, Error and NaN carry no value.
        break;
    }
}

bool OMStored::takeScalarCopy(const IOMNodePtr& value, ScalarCopy& copy)
{
    // The conditions of cloneFactory's own fast path (the copy copyScalar makes), for a value
    // that holds nothing apart from its node.
    const OMStored* source = value ? value->asStored() : nullptr;
    if (! source || typeid(*source) != typeid(OMStored) || ! isScalarType(source->fType) || source->fHasExtras ||
        source->fSlot || ! NestingGuard::isClear(1)) {
        return false;
    }
    static_assert(sizeof copy.value == sizeof source->fUnion, "a copy holds a node's scalar");
    copy = ScalarCopy();
    copy.type = source->fType;
    // As copyScalar copies each type's value into a cleared one.
    switch (source->fType) {
    case OMType::Bool:
        std::memcpy(copy.value, &source->fUnion, sizeof source->fUnion.fBool);
        break;
    case OMType::Date:
        std::memcpy(copy.value, &source->fUnion, sizeof(OMDate));
        break;
    case OMType::Int:
        std::memcpy(copy.value, &source->fUnion, sizeof(OMInt));
        break;
    case OMType::Float:
        std::memcpy(copy.value, &source->fUnion, sizeof(OMFloat));
        break;
    case OMType::String:
        std::memcpy(copy.value, &source->fUnion, sizeof source->fUnion);
        copy.shortLength = source->fShortLength;
        break;
    case OMType::GUID:
        return false;
    default:
        // Undefined, Null, Error and NaN carry no value.
        break;
    }
    return true;
}

bool OMStored::takeScalarCopy(const Scalar& value, ScalarCopy& copy)
{
    if (! NestingGuard::isClear(1)) {
        return false;
    }
    copy = ScalarCopy();
    copy.type = value.type;
    // As the node's: each type's bytes of its value (a NaN carries none).
    if (value.type == OMType::Bool) {
        const bool b = (value.bits & 0xffu) != 0;
        std::memcpy(copy.value, &b, sizeof b);
    }
    else if (value.type == OMType::Int || value.type == OMType::Float) {
        std::memcpy(copy.value, &value.bits, sizeof value.bits);
    }
    else if (value.type == OMType::String) {
        std::memcpy(copy.value, value.text(), SHORT_TEXT_MAX);
        copy.shortLength = value.shortLength;
    }
    return true;
}

OMStoredPtr OMStored::scalarCopyFactory(const ScalarCopy& copy)
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = undefinedFactory();
        SANITY_CHECK(retVal);
        retVal->changeValue(copy.type);
        std::memcpy(&retVal->fUnion, copy.value, sizeof retVal->fUnion);
        retVal->fShortLength = copy.shortLength;
    VTL_CATCH
    return retVal;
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
            SANITY_CHECK_AS("*(*arrayIterator)", copyFrom);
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

} // namespace Vtl
