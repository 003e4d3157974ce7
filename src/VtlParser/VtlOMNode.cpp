/*
 * Gives dynamically typed value nodes their default behaviour and their conversions to bool,
 * number, bits, GUID, text and hash. Conversions switch on getType and read the value through the
 * matching getter, while the typed setters refuse by default, so a node type accepts only what it
 * overrides. Text, hashing and container linking walk members through the node iterator and call
 * back into the same methods on each member. Those walks open a NestingGuard, which shares one
 * per-thread depth count and one too-deep flag, so they must test the flag before descending and
 * before trusting their result. Containers and members are joined by a weak parent link and a key,
 * which setDataStructureParent and setIsDataStructure spread down the tree by calling each other.
 */
#include "VtlParser/VtlOMNode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlOMExpression.h"
#include "VtlParser/VtlOMStored.h"

namespace Vtl {

// Off by default; while it is off, logScriptError drops its messages, including the one about
// nesting.
bool OMNode::fLogScriptErrors = false;

namespace {

// The string is a function-local static, so it is constructed on first use and is ready even if
// another static initializer asks for it early.
std::string& scriptErrorLogFilePath()
{
    static std::string path;
    return path;
}

// Both values are per thread, so walks running on different threads do not add to each other's
// depth or stop one another.
thread_local unsigned tNestingDepth = 0;
thread_local bool tIsTooDeep = false;

// Indexed by the numeric value of OMType minus one, so the order must follow the enum: code 1
// gives "undefined", 3 gives "boolean" and 14 gives "GUID". Adding or moving an enum value means
// changing this table and the range test in getTypeOfStr together.
const char* const TYPE_OF_STRS[] = {"undefined", "object", "boolean", "object", "number",   "number", "string",
                                    "object",    "object", "expression", "error", "function", "number", "GUID"};

// Fixed English names, so date text does not depend on the locale. The order matches struct tm,
// where tm_wday 0 is Sunday and tm_mon 0 is January.
const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Shared by string values, map keys and function names. The standard only promises the same
// std::hash result within one run of a program, so these hashes must not be stored or compared
// across runs.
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
    // The count goes up even when the limit is passed, because the destructor lowers it
    // unconditionally.
    ++tNestingDepth;
    // Testing the flag as well as the depth means one outermost walk logs the message once,
    // however many branches run too deep.
    if (tNestingDepth > MAX_NESTING_DEPTH && ! tIsTooDeep) {
        tIsTooDeep = true;
        logScriptError("value nested too deeply");
    }
}

OMNode::NestingGuard::~NestingGuard()
{
    --tNestingDepth;
    // The flag survives until the outermost guard on the thread goes away. Clearing it earlier
    // would let the callers higher up the recursion take a cut-off result for a complete one.
    if (tNestingDepth == 0) {
        tIsTooDeep = false;
    }
}

bool OMNode::NestingGuard::isTooDeep()
{
    return tIsTooDeep;
}

// ---------------------------------------------------------------------------------------------
// Defaults
// ---------------------------------------------------------------------------------------------

OMNode::~OMNode() = default;

// With no members to visit, any position counts as the end, so a loop over such a node stops at
// once.
bool OMNode::atEnd(const IOMNodeArray::const_iterator& position) const
{
    return true;
}

bool OMNode::atEnd(const IOMNodeMap::const_iterator& position) const
{
    return true;
}

// There is no general way to copy a node here, so the default logs an error and returns null;
// callers must be ready for a null copy.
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
    // Starting from the shared empty string means there is always something valid to refer to, and
    // a node without a signature reports an empty name.
    const std::string* retVal = &Utils::EMPTY_STR;
    VTL_TRY
        // The signature lives as long as the node holds it, and so does the returned name.
        FunctionSignaturePtr functionSignature = getFunctionSignature();
        if (! functionSignature) {
            break;
        }
        const StringList& paramList = functionSignature->getParameterList();
        // Entry 0 of the parameter list is the function's own name and the real parameters start
        // at 1; functionText relies on the same layout.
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
        // The text is tested before it is converted, so a string that is not in GUID form yields
        // null from here. getAsGUID differs for String nodes: it hands the text straight to the
        // factory.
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

// Null means there is no stored node to write through; setIsDataStructure then leaves a member
// that is linked elsewhere in place.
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
    // Date, NaN, Null and Undefined are not scalars by this test, while Error and GUID are. Code
    // that needs "not a container" must compare the type itself.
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

// This and the other typed setters that return false are refusals: a node that does not override
// one reports failure and stays unchanged. setNum and the node-to-node set build on them and pass
// that failure on.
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
        // Assigning a node to itself succeeds without calling setTo. When setTo refuses, the
        // result stays null, which is how callers learn of the failure.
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

// The default can only "become" itself; copying from a different node needs an override.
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
    // Converting back reveals a lost fraction: 3.0 truncates to 3 and compares equal, while 2.5
    // truncates to 2 and does not. On failure i keeps its earlier value.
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
        // Whole numbers are stored as Int and the rest as Float: 4.0 becomes Int 4, while 4.5,
        // 1e300 and the infinities stay Float. Negative zero becomes Int 0 and loses its sign.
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
    // Codes outside 1 to 14 would index past the table, so they read as "error".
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
        // An empty path sends messages to stderr.
        if (path.empty()) {
            std::fprintf(stderr, "%s\n", message);
            break;
        }
        // The file is opened for appending and closed again for each message, so a changed path
        // takes effect with the next one. If it cannot be opened the message is dropped, and the
        // script goes on.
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
    // The caller gets a reference to the live string, so a later setScriptErrorLogFile changes
    // what it reads.
    return scriptErrorLogFilePath();
}

// ---------------------------------------------------------------------------------------------
// Data-structure links
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMNode::getDataStructureParent() const
{
    // The link is weak, so a member does not keep its container alive, and the result is null once
    // the container is gone.
    return fDataStructureParent.lock();
}

bool OMNode::setDataStructureParent(const IOMNodePtr& parent, const std::string& key)
{
    bool retVal = false;
    VTL_TRY
        IOMNodePtr current = fDataStructureParent.lock();
        // Besides saving work, this ends the recursion when a container is reached again under the
        // parent it is already linked to.
        if (parent == current) {
            retVal = true;
            break;
        }
        if (parent) {
            // The link is stored before setIsDataStructure walks the members; the early return
            // above depends on that order when the walk comes back to this node.
            fDataStructureParent = parent;
            fDataStructureKey = key;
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
        fIsDataStructure = isDataStructure;
        // Leaving a data structure drops the parent link here, which is why setDataStructureParent
        // only needs to call this method for a null parent.
        if (! isDataStructure) {
            fDataStructureParent.reset();
        }
        if (type != OMType::Array && type != OMType::Map) {
            retVal = true;
            break;
        }
        // By this point the node's own flag and link have been changed; only the descent into its
        // members is refused.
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
        // Raised before each member check and lowered after it, so a check that leaves only the
        // loop is still noticed below and the method reports failure.
        bool isMemberMissing = false;
        for (size_t idx = 0; ! it->atEnd() && ! NestingGuard::isTooDeep(); ++idx, ++(*it)) {
            // Array members use their position as decimal text for a key, so the third element is
            // linked under "2".
            const std::string key = type == OMType::Map ? it->getKey() : std::to_string(idx);
            IOMNodePtr subNode = **it;
            isMemberMissing = true;
            SANITY_CHECK(subNode);
            isMemberMissing = false;
            IOMNodePtr p = subNode->getDataStructureParent();
            if (isDataStructure) {
                // An unlinked member, or one whose former container has gone, is adopted as it is.
                // That call comes back into setIsDataStructure for the member, which links its own
                // members in turn.
                if (! p) {
                    subNode->setDataStructureParent(thisNode, key);
                }
                else if (p != thisNode) {
                    IOMNodePtr copy = subNode->clone(SIZE_MAX);
                    if (copy && thisStored) {
                        copy->setDataStructureParent(thisNode, key);
                        // The key is already in the map, so the assignment replaces a value
                        // without adding an entry to the container being walked. The array branch
                        // likewise overwrites an existing slot after checking the index.
                        if (type == OMType::Map && thisStored->getMap()) {
                            (*thisStored->getMap())[key] = copy;
                        }
                        else if (type == OMType::Array && thisStored->getArray() &&
                                 idx < thisStored->getArray()->size()) {
                            (*thisStored->getArray())[idx] = copy;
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
            // Only the length matters, so the strings "false" and "0" both count as true.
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
    // NaN is the answer for whatever has no number, including Null, Undefined, containers and text
    // that does not parse.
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
            // The text is parsed into a temporary node, which leaves this node untouched and lets
            // the numeric cases above produce the value.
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
    // Fractions, NaN and values outside the 64-bit range all give -1, the same as a real -1, so
    // the result alone cannot tell a caller that the conversion failed.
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
            // The number goes into the second half of the raw GUID: Int 5 gives {0, 5}. A Float
            // such as 2.5 has no exact integer, so getAsBits returns -1 and that half has every
            // bit set.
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
            // Plain text and literal text differ mainly here: the array [1, [2, 3]] gives "1,2,3"
            // from this method but "[1, 2, 3]" with inner brackets, "[1, [2, 3]]", from toString.
            // Maps have one form and use mapToString for both.
            retVal = arrayAsString();
        }
        else if (type == OMType::Map) {
            retVal = mapToString();
        }
        else {
            retVal = scalarAsString();
        }
        // Tested again after the walk because the limit may have been passed further down. A
        // partial text is discarded, so the result is either whole or empty.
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
            // The %f format writes six decimals, so 2.5 reads "2.500000". NaN is handled apart to
            // give the same text as the NaN type.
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
            // A null element adds no text but keeps its comma, so the positions of the others can
            // still be counted.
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
        // Built in a local and moved out at the end, so a failure on the way returns an empty
        // string. The list {"f", "a", "b"} gives "function f(a, b){", then the body and "}"; with
        // an empty name it starts "function(a, b){".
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
        // Since the flag stays set until the outermost guard is gone, each level on the way up
        // clears its text too.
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
            // These types read the same as a literal and as plain text, so both forms share one
            // writer. String, Expression, Function and GUID need quotes and are handled below.
            retVal = scalarAsString();
            break;
        case OMType::Float:
            retVal = Utils::stringWithFormat("%f", getFloat());
            break;
        case OMType::Date:
            // No quoting here, because dateToString already puts its result in quotes.
            retVal = dateToString();
            break;
        case OMType::String:
            retVal = Utils::enquoteString(getString(), '"');
            break;
        case OMType::Expression: {
            OMExpressionPtr expression = getExpression();
            SANITY_CHECK(expression);
            retVal = Utils::enquoteString(expression->toString(), '"');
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
        // Where time_t is narrower than OMDate the cast could change the value; a date that does
        // not survive the round trip yields empty text.
        SANITY_CHECK(static_cast<OMDate>(time) == date);
        struct tm tm = {};
        // The fields are in UTC. gmtime_r returns null when the year does not fit, and it fills
        // the caller's own struct.
        SANITY_CHECK(::gmtime_r(&time, &tm));
        // Both fields index the name tables, so their ranges are checked before use.
        SANITY_CHECK(tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_mon >= 0 && tm.tm_mon < 12);
        // Date 0 gives "Thu Jan  1 00:00:00 1970", with the day padded to three columns. The year
        // is widened before 1900 is added, so a very large tm_year cannot overflow an int.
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
            // Cleared for a null element too, so that the next one still gets its separator; an
            // empty array comes out as "[]".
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
        // Sorting makes the text independent of the order in which the iterator delivers entries:
        // b=1 and a=2 always give { "a": 2, "b": 1 }.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        retVal = "{ ";
        bool isFirst = true;
        bool isCut = false;
        for (const auto& entry : entries) {
            // Leaving here yields an incomplete text, which getAsString and toString clear once
            // they see the same flag.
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
            // Set around the check so that leaving the loop at a null value can be told apart from
            // finishing it; only a finished map gets its closing brace.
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
        // Containers and scalars use separate helpers, and container members come back through
        // this method, so each level is counted by its own guard.
        retVal = (type == OMType::Array || type == OMType::Map) ? containerHash() : scalarHash();
        if (NestingGuard::isTooDeep()) {
            // A partial hash would depend on where the walk stopped, so a value nested too deeply
            // hashes to 0 as a whole.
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
            // Types without content of their own hash to fixed numbers that differ from one
            // another.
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
            // Zero and negative zero compare equal but have different bits, so both keep the hash
            // 0, which is also the hash of Int 0.
            if (d != 0.0) {
                uint64_t bits = 0;
                // memcpy reads the bit pattern without breaking the aliasing rules, as a pointer
                // cast would.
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
            // The body and the name take part but the parameter names are not added, so different
            // functions can share a hash and equality must be checked separately.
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
    // Different seeds keep an empty map and an empty array apart.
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
                // The key is added to its value's hash before the XOR. If the two were XORed in
                // separately, swapping the values of two keys would leave the hash unchanged.
                retVal ^= element ? keyHash + element->hash() : keyHash;
            }
            else {
                // Adding the position makes order count: the Ints [5, 7] contribute 5 and 8 and
                // give 9984, while [7, 5] contribute 7 and 6 and give 9996. A null element
                // contributes its position alone.
                retVal ^= element ? idx + element->hash() : idx;
            }
        }
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
