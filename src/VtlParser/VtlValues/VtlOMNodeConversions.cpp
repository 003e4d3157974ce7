// The conversions of a node: to a boolean, a number, a GUID, a text, its written form, and its hash.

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
#include "VtlParser/VtlValues/VtlValueWork.h"

namespace Vtl {

namespace {

// Indexed by tm_wday, where 0 is Sunday, and the month table below by tm_mon, where 0 is January,
// so the order of the entries must not change. The names are fixed English and do not follow the
// locale.
const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// std::hash promises the same result for equal strings only within one run of the program, so
// hashes built on this must not be stored or compared between runs.
size_t stringHash(const std::string& text)
{
    return std::hash<std::string>()(text);
}

} // namespace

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
        // A type added to OMType without a case here is logged and reads as false.
        default:
            LOG_ERROR("unexpected type");
            break;
        }
    VTL_CATCH
    return retVal;
}

// NAN is the starting value and stays for types with no number. Null and Undefined therefore give
// NaN, not 0, while a Bool gives 1 or 0.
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
            // The text is parsed into a scratch node, which is then asked for its own number.
            // retVal is assigned only after parseNum has succeeded, so text that does not parse
            // cannot leave a half-read number behind.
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

// The value goes through getAsNum first, so strings, booleans and dates are accepted too. The
// result is -1 when toExactOMInt refuses the number, which a caller cannot tell apart from a real
// -1.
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

// Types with no GUID form return a null GUID, so the result has to be tested before use.
GUID OMNode::getAsGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        switch (getType()) {
        case OMType::Int:
        case OMType::Float:
            // The number fills the second 64-bit half and the first half is 0, so Int 5 becomes
            // {0, 5}. The cast to unsigned wraps negatives: -1 turns into 64 one bits.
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

// Gives the plain text, in which a string has no quotes; toString gives the written form. Both
// meter their output through ValueWork and both return an empty string when nesting or work runs
// over its limit.
std::string OMNode::getAsString() const
{
    std::string retVal;
    VTL_TRY
        NestingGuard guard;
        if (NestingGuard::isTooDeep()) {
            // Here break leaves the VTL_TRY block, not a loop, and the method returns the empty
            // string.
            break;
        }
        const OMType type = getType();
        if (type == OMType::Array || type == OMType::Map) {
            // Opened before the walk starts, because the container writers below call
            // ValueWork::step and addText as they go, and isStopped is asked while this object is
            // still alive.
            ValueWork work;
            retVal = type == OMType::Array ? arrayAsString() : mapToString();
            if (ValueWork::isStopped()) {
                // A stopped walk leaves a text that ends early. It is dropped whole so that a
                // caller never takes a shortened list for the full one.
                retVal.clear();
            }
        }
        else {
            retVal = scalarAsString();
            // A scalar counts its full text here. Containers count only what they add themselves,
            // such as separators and keys, since their elements come back through this method or
            // toString and are counted there.
            ValueWork::addText(retVal.size());
        }
        // Asked a second time because the limit may have been met further down, where a nested
        // call returned an empty string and left a gap in this text.
        if (NestingGuard::isTooDeep()) {
            retVal.clear();
        }
    VTL_CATCH
    return retVal;
}

namespace {

// Expression texts being written on this thread, one inside the other.
thread_local unsigned tExpressionTextDepth = 0;

// An expression's text, in which its operands' texts stand as written (a value's text quotes an
// expression only when it is not inside another expression's text).
std::string expressionText(const OMExpression& expression)
{
    // scalarToString reads this counter to tell an outermost expression from an operand, so it has
    // to be raised before toString starts on the operands.
    ++tExpressionTextDepth;
    std::string text;
    try {
        text = expression.toString();
    }
    catch (...) {
        // Without this step a throw would leave the counter raised, and later expression values on
        // this thread would be taken for operands and lose their quotes.
        --tExpressionTextDepth;
        throw;
    }
    --tExpressionTextDepth;
    return text;
}

} // namespace

// Arrays and maps have no case here and would be logged as unexpected, so the caller has to branch
// on them first, as getAsString does.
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
            // %f writes six decimals, so 2.5 becomes 2.500000. NaN is handled apart to give the
            // same text as the NaN type.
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
            retVal = expressionText(*expression);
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
        // Without an iterator the result is an empty string, the same as for an array with no
        // elements.
        if (! it) {
            break;
        }
        bool isFirst = true;
        // When step refuses, the loop ends with a partial list, which getAsString then clears.
        for (; ! it->atEnd() && ValueWork::step(); ++(*it)) {
            IOMNodePtr element = **it;
            if (! isFirst) {
                retVal += ',';
                ValueWork::addText(1);
            }
            isFirst = false;
            // A null element pointer adds no text but keeps its comma, so 1, a null pointer and 2
            // give "1,,2". A node of type Null is different and writes "null".
            if (element) {
                retVal += element->getAsString();
            }
        }
    VTL_CATCH
    return retVal;
}

// The first entry of the parameter list is the function's name and the parameters follow from
// index 1. The list {"add", "a", "b"} with the body text a + b gives function add(a, b){a + b}.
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
        // An empty name is left out together with its space, giving function(a, b){...}.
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
        // The text is handed over only once complete, so a failed check above returns an empty
        // string rather than half a function.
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
        if (type == OMType::Array || type == OMType::Map) {
            ValueWork work;
            retVal = type == OMType::Array ? arrayToString() : mapToString();
            if (ValueWork::isStopped()) {
                retVal.clear();
            }
        }
        else {
            retVal = scalarToString();
            ValueWork::addText(retVal.size());
        }
        if (NestingGuard::isTooDeep()) {
            retVal.clear();
        }
    VTL_CATCH
    return retVal;
}

// The counterpart of scalarAsString for the written form: strings, expressions, functions and
// GUIDs gain quotes here. Arrays and maps must be handled by the caller, as toString does.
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
            // These types need no quoting, so their written form is the plain text.
            retVal = scalarAsString();
            break;
        case OMType::Float:
            retVal = Utils::stringWithFormat("%f", getFloat());
            break;
        case OMType::Date:
            // dateToString adds the quotes itself, so a date reads the same in plain and in
            // written form.
            retVal = dateToString();
            break;
        case OMType::String:
            retVal = Utils::enquoteString(getString(), '"');
            break;
        case OMType::Expression: {
            OMExpressionPtr expression = getExpression();
            SANITY_CHECK(expression);
            // An expression value reads as its quoted text; an operand inside that text is part
            // of the code and stays unquoted, so the text grows with the expression, not with
            // the quoting of every level.
            const bool isOutermost = tExpressionTextDepth == 0;
            std::string text = expressionText(*expression);
            // Measured before quoting, so an oversized text is not copied once more. The script
            // error is logged and the result stays empty.
            if (text.size() > static_cast<uint64_t>(Limits::get(Limit::MAX_EXPRESSION_TEXT))) {
                logScriptError(Limits::exceededText(Limit::MAX_EXPRESSION_TEXT).c_str());
                break;
            }
            // At depth 0 the text a + b comes back in double quotes; inside another expression's
            // text it is passed on as it stands.
            retVal = isOutermost ? Utils::enquoteString(text, '"') : std::move(text);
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
        // Casting back and comparing catches a date that time_t cannot hold, which would otherwise
        // be written as a different day.
        SANITY_CHECK(static_cast<OMDate>(time) == date);
        struct tm tm = {};
        // The result is in UTC, whatever the host's time zone. gmtime_r returns null when the year
        // does not fit, and the check catches that.
        SANITY_CHECK(::gmtime_r(&time, &tm));
        // Guards the two table lookups below against an index out of range.
        SANITY_CHECK(tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_mon >= 0 && tm.tm_mon < 12);
        // %3d pads the day with spaces and supplies the gap after the month, so time 0 reads Thu
        // Jan  1 00:00:00 1970. The year is widened before 1900 is added, so the sum cannot
        // overflow an int.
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
        // No iterator gives an empty string, whereas an array with no elements gives [].
        if (! it) {
            break;
        }
        retVal.assign(1, '[');
        bool isFirst = true;
        for (; ! it->atEnd() && ValueWork::step(); ++(*it)) {
            IOMNodePtr element = **it;
            if (! isFirst) {
                retVal += ", ";
                ValueWork::addText(2);
            }
            isFirst = false;
            // A null pointer leaves an empty place between its separators: 1, a null pointer and 2
            // give [1, , 2].
            if (element) {
                retVal += element->toString();
            }
        }
        retVal += ']';
        // Counts both brackets at once, the opening one included.
        ValueWork::addText(2);
    VTL_CATCH
    return retVal;
}

// Serves getAsString and toString alike, so values inside a map are in written form in both. A map
// with b as 1 and a as the string x gives { "a": "x", "b": 1 }.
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
        // This walk gathers keys and node pointers without counting steps; the metering starts
        // with the writing loop below.
        for (; ! it->atEnd(); ++(*it)) {
            entries.emplace_back(it->getKey(), **it);
        }
        // Sorting positions moves no strings.
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        // Keys compare as std::string, character by character, so "10" comes before "9" and "Z"
        // before "a". The fixed order makes the text independent of the iterator's order.
        std::sort(order.begin(), order.end(),
                  [&entries](size_t a, size_t b) { return entries[a].first < entries[b].first; });
        // The opening and closing pieces each carry a space, so an empty map is written with two
        // spaces between its braces. The 4 counted next covers both pieces.
        retVal = "{ ";
        ValueWork::addText(4);
        bool isFirst = true;
        bool isCut = false;
        for (size_t position : order) {
            const auto& entry = entries[position];
            if (! ValueWork::step()) {
                break;
            }
            if (! isFirst) {
                retVal += ", ";
            }
            isFirst = false;
            // Past the bound with the key alone: the text is refused, so the key's quoted form (no
            // shorter, up to twice as long) is not built.
            if (! ValueWork::addText(entry.first.size() + 4)) {
                break;
            }
            retVal += Utils::enquoteString(entry.first, '"');
            retVal += ": ";
            const IOMNodePtr& attrValue = entry.second;
            // A failed SANITY_CHECK leaves only the for loop, so the flag is raised before it and
            // lowered after it. If it is still up below the loop, a value was missing and the
            // closing brace is not written.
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

// Hands containers to containerHash and the rest to scalarHash. Values nested past the limit hash
// to 0.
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
        // The limit may have been met in a nested call that returned 0, so the combined number is
        // replaced by 0 as well.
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
            // Types without content get a fixed number each. An Int 9999 lands on this same hash,
            // so equal hashes do not prove equal values.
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
            // 0.0 and -0.0 compare equal but differ in their sign bit, so both keep hash 0 instead
            // of having their bits read.
            if (d != 0.0) {
                uint64_t bits = 0;
                // Copying the bytes reads the bit pattern without breaking the aliasing rules, as
                // a pointer cast would.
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
            // Body and name both count, so two functions with the same body but different names
            // normally hash apart. The sum is unsigned and may wrap.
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

namespace {

// Containers being hashed on this thread, one inside the other.
thread_local unsigned tHashedContainers = 0;
// Below this many, a container's hash is of its size alone: equal values still hash alike, and
// a value that holds the same container many times over (2^n paths in n levels) costs little.
constexpr unsigned HASHED_CONTAINER_LEVELS = 3;

} // namespace

// Arrays combine position and element; maps combine key and value in any order.
size_t OMNode::containerHash() const
{
    const bool isMap = getType() == OMType::Map;
    // Different starting values keep an empty map and an empty array apart.
    size_t retVal = isMap ? 9996 : 9997;
    if (tHashedContainers >= HASHED_CONTAINER_LEVELS) {
        // Three nested containers are walked and a fourth is reduced to this. An array of two
        // elements there gives 9997 ^ 2 = 9999, whatever it holds. The return comes before the
        // counter is raised, so nothing needs undoing.
        return retVal ^ getSize();
    }
    // Raised outside the VTL_TRY block and lowered after it, so that the early break for a missing
    // iterator still passes the decrement. A counter left raised would cut later hashes on this
    // thread short.
    ++tHashedContainers;
    VTL_TRY
        IOMNodeIteratorPtr it = getNodeIterator();
        if (! it) {
            break;
        }
        for (size_t idx = 0; ! it->atEnd() && ! NestingGuard::isTooDeep(); ++idx, ++(*it)) {
            IOMNodePtr element = **it;
            if (isMap) {
                const size_t keyHash = stringHash(it->getKey());
                // XOR gives the same result in any order, so two maps filled differently still
                // match. Adding the key's hash to the value's first ties the pair together, so
                // swapping the values of two keys normally changes the result.
                retVal ^= element ? keyHash + element->hash() : keyHash;
            }
            else {
                // Adding the index makes order count. The Ints 5 and 7 give 9997 ^ 5 ^ 8 = 9984,
                // while 7 and 5 give 9997 ^ 7 ^ 6 = 9996. A null element pointer contributes its
                // index alone.
                retVal ^= element ? idx + element->hash() : idx;
            }
        }
    VTL_CATCH
    --tHashedContainers;
    return retVal;
}

} // namespace Vtl
