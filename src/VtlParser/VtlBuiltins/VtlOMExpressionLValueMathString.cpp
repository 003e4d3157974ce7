// The math and string built-ins.

#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlValueWork.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlParser/VtlBuiltins/VtlOMExpressionLValueBuiltinHelpers.h"

namespace Vtl {

namespace {

// A whole number that fits a signed 64-bit integer is stored as an Int, everything else as a Float.
void setNumber(const IOMNodePtr& node, OMFloat value)
{
    OMInt whole = 0;
    // sqr of 3 comes here as 9.0 and leaves as Int 9, while sqr of 2.5 gives 6.25 and stays a
    // Float.
    if (OMNode::toExactOMInt(value, whole)) {
        node->set(whole);
    } else {
        node->set(value);
    }
}

// substr's positions: a negative, NaN or too large value counts as past every text.
size_t substrPosition(OMFloat d)
{
    OMInt i = 0;
    // The sign is tested on the converted value, before the cast to size_t, where a negative
    // number would wrap to a huge one. SIZE_MAX suits both uses in ftn_substr: as a start it lies
    // past the end and gives the empty text, as a length it is cut down to what is left. A
    // negative length therefore means "up to the end".
    if (! truncatedOMInt(d, i) || i < 0) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(i);
}

// The built-ins that make a number of their one argument's: NaN stays NaN.
IOMNodePtr numberOfArgument(OMExpressionLValueResolution& resolution, OMFloat (*number)(OMFloat))
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const OMFloat x = OMAccessor(thisNode).getAsNum();
        // NaN is settled before the callback runs, so the functions passed in need no NaN case of
        // their own. The break leaves the VTL_TRY block and goes on to the return, as it does
        // throughout these built-ins.
        if (std::isnan(x)) {
            retVal->setNaN();
            break;
        }
        setNumber(retVal, number(x));
    VTL_CATCH
    return retVal;
}

// The built-ins that make a text of their one argument. A text past maxStringLength is refused
// (the walk of a container's text stops there), and the result stays undefined.
IOMNodePtr textOfArgument(OMExpressionLValueResolution& resolution, std::string (*text)(const IOMNodePtr&))
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        // Has to exist before text() runs and stay in scope until the checks below, which ask the
        // class, not this object, whether the walk was stopped.
        ValueWork work;
        std::string made = text(thisNode);
        // Both tests are needed: a stopped walk can leave a partial text short enough to pass the
        // size test, and a walk that ran to its end can still have made too long a text.
        if (ValueWork::isStopped() || ! ValueWork::isWithinTextBound(made.size())) {
            break;
        }
        retVal->set(made);
    VTL_CATCH
    return retVal;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Math and string built-ins
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueToken::ftn_abs(AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution& resolution) const
{
    // Negative zero is not less than 0, so it takes the second branch, where adding 0.0 turns it
    // into positive zero.
    return numberOfArgument(resolution, [](OMFloat x) { return x < 0 ? -x : x + 0.0; });
}

IOMNodePtr OMExpressionLValueToken::ftn_sqr(AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution& resolution) const
{
    // The product is made in OMFloat even for an Int argument, so a square too large to be exact
    // there is rounded before setNumber chooses the type.
    return numberOfArgument(resolution, [](OMFloat x) { return x * x; });
}

// Does not go through numberOfArgument, because it decides between Int and Float by squaring the
// candidate root back instead of by looking at the root alone.
IOMNodePtr OMExpressionLValueToken::ftn_sqrt(AccessType, const OMScopePtr&,
                                             OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const OMFloat x = OMAccessor(thisNode).getAsNum();
        if (std::isnan(x)) {
            retVal->setNaN();
            break;
        }
        const OMFloat root = std::sqrt(x);
        OMInt nearest = 0;
        // The root is rounded to the nearest whole number and kept as an Int only if its square is
        // the argument again. For 9 the root 3.0 gives trunc(3.5) = 3, and 3 * 3 is 9, so Int 3 is
        // stored. For 2 the root 1.414 gives 1, whose square is not 2, so the Float stays. A
        // negative argument has a NaN root and ends in the else branch, since no square equals it.
        if (OMNode::toExactOMInt(std::trunc(root + 0.5), nearest) &&
            static_cast<OMFloat>(nearest) * static_cast<OMFloat>(nearest) == x) {
            retVal->set(nearest);
        } else {
            retVal->set(root);
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_isNaN(AccessType, const OMScopePtr&,
                                              OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        // Starts as true so that each type without a case below, such as Bool, is reported as not
        // a number.
        bool isNaN = true;
        switch (thisNode->getType()) {
        case OMType::Int:
            isNaN = false;
            // Inside the switch a break leaves only the switch, not the VTL_TRY block, so the
            // result is still stored below.
            break;
        case OMType::Float:
            isNaN = std::isnan(thisNode->getFloat());
            break;
        case OMType::String:
            // A String is judged by the number it converts to, not by its type.
            isNaN = std::isnan(OMAccessor(thisNode).getAsNum());
            break;
        default:
            break;
        }
        retVal->set(isNaN);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parseFloat(AccessType, const OMScopePtr&,
                                                   OMExpressionLValueResolution& resolution) const
{
    // Starts as NaN rather than undefined, so a wrong argument count gives the script NaN along
    // with the logged error. It is held as an OMStoredPtr because parseNum is called on it.
    OMStoredPtr retVal = OMStored::nanFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        // Stricter than ftn_parseInt, which takes a second argument as the radix and ignores
        // further ones.
        if (count > 1) {
            OMNode::logScriptError("too many arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        retVal->parseNum(OMAccessor(thisNode).getAsString(), -1);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parseInt(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    OMStoredPtr retVal = OMStored::nanFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        // Kept when the script gives no radix. A radix from the script is let through only from 2
        // upwards, so this value cannot be mistaken for one, and parseNum can tell "none given"
        // from an explicit 10.
        int radix = -2;
        if (count >= 2) {
            const IOMNodePtr radixNode = resolution.getArgNode(1);
            SANITY_CHECK(radixNode);
            OMInt r = 0;
            // A radix that does not convert, is below 2 or does not fit an int becomes 10: 16
            // stays 16, while 0 and 1 turn into 10. The upper limit only protects the cast; a
            // radix such as 100 is handed to parseNum as it is.
            radix = truncatedOMInt(OMAccessor(radixNode).getAsNum(), r) && r >= 2 && r <= INT32_MAX
                        ? static_cast<int>(r)
                        : 10;
        }
        retVal->parseNum(OMAccessor(thisNode).getAsString(), radix);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_indexOf(AccessType, const OMScopePtr&,
                                                OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count <= 1) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const IOMNodePtr needleNode = resolution.getArgNode(1);
        SANITY_CHECK(needleNode);
        const std::string hay = OMAccessor(thisNode).getAsString();
        const std::string needle = OMAccessor(needleNode).getAsString();
        // Decided before the search because std::string::find reports an empty needle as found at
        // the start position, whereas here it counts as not found.
        if (hay.empty() || needle.empty()) {
            retVal->set(static_cast<OMInt>(-1));
            break;
        }
        size_t start = 0;
        if (count == 3) {
            const IOMNodePtr fromPosNode = resolution.getArgNode(2);
            SANITY_CHECK(fromPosNode);
            OMInt p = 0;
            // A start that is negative, not convertible or past the last byte is dropped, and the
            // search runs from 0. With "abcabc" and "c", start 3 finds 5, but start 6 is not below
            // the size, so the result is 2. The sign is checked before the cast, which would wrap
            // a negative value.
            if (truncatedOMInt(OMAccessor(fromPosNode).getAsNum(), p) && p >= 0 &&
                static_cast<size_t>(p) < hay.size()) {
                start = static_cast<size_t>(p);
            }
        }
        const size_t found = hay.find(needle, start);
        // npos is the largest size_t and is mapped to -1 explicitly. Positions count bytes of the
        // std::string, not characters.
        retVal->set(found == std::string::npos ? static_cast<OMInt>(-1) : static_cast<OMInt>(found));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_substr(AccessType, const OMScopePtr&,
                                               OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const std::string text = OMAccessor(thisNode).getAsString();
        if (count < 2) {
            retVal->set(text);
            break;
        }
        const IOMNodePtr fromNode = resolution.getArgNode(1);
        SANITY_CHECK(fromNode);
        const size_t from = substrPosition(OMAccessor(fromNode).getAsNum());
        // Without a length argument the rest of the text is taken, through the same std::min that
        // trims too large a length.
        size_t length = SIZE_MAX;
        if (count >= 3) {
            const IOMNodePtr lengthNode = resolution.getArgNode(2);
            SANITY_CHECK(lengthNode);
            length = substrPosition(OMAccessor(lengthNode).getAsNum());
        }
        // Has to come before the subtraction below, which would wrap for a start past the end, and
        // before std::string::substr, which throws for one.
        if (from >= text.size()) {
            retVal->set(std::string());
            break;
        }
        // For "hello" from 1, a length of 3 gives "ell", and a length of 10 is cut to the 4 bytes
        // left, giving "ello".
        retVal->set(text.substr(from, std::min(length, text.size() - from)));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_toLowerCase(AccessType, const OMScopePtr&,
                                                    OMExpressionLValueResolution& resolution) const
{
    return textOfArgument(resolution, [](const IOMNodePtr& node) { return Utils::toLowerCase(OMAccessor(node).getAsString()); });
}

IOMNodePtr OMExpressionLValueToken::ftn_toUpperCase(AccessType, const OMScopePtr&,
                                                    OMExpressionLValueResolution& resolution) const
{
    return textOfArgument(resolution, [](const IOMNodePtr& node) { return Utils::toUpperCase(OMAccessor(node).getAsString()); });
}

// Repeats the steps of textOfArgument instead of calling it, because the quote character would
// have to be captured and a capturing lambda does not convert to the plain function pointer taken
// there.
IOMNodePtr OMExpressionLValueToken::ftn_enquote(AccessType, const OMScopePtr&,
                                                OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        char quoteChar = '"';
        if (count >= 2) {
            const IOMNodePtr quoteCharNode = resolution.getArgNode(1);
            SANITY_CHECK(quoteCharNode);
            const std::string quote = OMAccessor(quoteCharNode).getAsString();
            // Only the first byte of the second argument is used; an empty one leaves the double
            // quote in place.
            if (! quote.empty()) {
                quoteChar = quote[0];
            }
        }
        ValueWork work;
        const std::string text = OMAccessor(thisNode).getAsString();
        // Checked before quoting, so that a text cut short by a stopped walk is not quoted and
        // returned as if it were whole.
        if (ValueWork::isStopped()) {
            break;
        }
        std::string quoted = Utils::enquoteString(text, quoteChar);
        // The bound is applied to the quoted text, since quoting adds to the length and can push a
        // text that just fits past it.
        if (! ValueWork::isWithinTextBound(quoted.size())) {
            break;
        }
        retVal->set(quoted);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_toString(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    // Asks the node itself for its text, whereas the case conversions and ftn_stringify go through
    // OMAccessor. As with those, a text past the bound leaves the result undefined.
    return textOfArgument(resolution, [](const IOMNodePtr& node) { return node->toString(); });
}

IOMNodePtr OMExpressionLValueToken::ftn_stringify(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    return textOfArgument(resolution, [](const IOMNodePtr& node) { return OMAccessor(node).stringify(); });
}

} // namespace Vtl
