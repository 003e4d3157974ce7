// The literal and keyword scanners of OMStored: the character-level work of the parser and the
// conversion of text to numbers.

#include <cmath>
#include <cstdlib>
#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

namespace {

// Tab, line feed, carriage return and space. The negative codes, -1 for the end and -2 for nothing
// yet, are not blanks, so loops that skip blanks stop at them.
bool isBlank(int c)
{
    return c == 9 || c == 10 || c == 13 || c == 32;
}

// Reads one number a character at a time. The radix argument: -1 decimal with fraction and
// exponent; -2 decimal, or hexadecimal after "0x"; -3 both; 16 hexadecimal (an "0x" allowed);
// 2 to 36 digits of that radix; -4 a literal of the script or data text: as -3; -5 such a
// literal after a minus sign that the parser read (its Int is exact down to the most negative
// one); any other negative value plain decimal digits.
class NumScanner {
public:
    // CONSUME asks the caller to advance. LOOK_AGAIN means only the state changed, and the same
    // character must be passed in once more. END leaves the character unread for whoever parses
    // next.
    enum class Step { CONSUME, LOOK_AGAIN, END };

    explicit NumScanner(int radix = 10) { init(radix); }

    void init(int radix);
    // What the number does with the current character.
    Step step(int c);
    // Stores the number read (or the NaN value when no digit came) in the node.
    bool finish(OMStored& node) const;

private:
    enum class State { START, INT_DIGITS, FRACTION_DIGITS, EXPONENT_SIGN, EXPONENT_DIGITS, AFTER_LEADING_ZERO };

    // Significant digits kept for the floating candidate: enough to round any double correctly.
    static constexpr size_t MAX_SIGNIFICANT_DIGITS = 800;
    // Exponents beyond this give 0 or infinity anyway.
    static constexpr int MAX_EXPONENT = 100000;

    // A negative radix is a mode that is not settled yet; until it becomes 10 or 16 the arithmetic
    // is decimal.
    int effectiveRadix() const { return fRadix < 0 ? 10 : fRadix; }
    // The digit's value when it is a digit of the radix in force, else -1.
    int digitValue(int c) const;
    void addDigit(int c, int value, bool isFraction);
    OMFloat floatingCandidate() const;
    bool integerCandidate(OMInt& candidate) const;

    State fState = State::START;
    int fRadix = 10;
    bool fIsPrefixAllowed = false;
    bool fIsFractionAllowed = false;
    bool fIsPrefixRead = false;
    // Set by a digit in INT_DIGITS. It tells "0x1" from a bare "0x".
    bool fIsDigitAfterPrefix = false;
    // First letters that are no longer digits, so 'a' and 'A' mean no letter digits, and radix 16
    // gives 'g' and 'G'.
    int fLowerLimit = 'a';
    int fUpperLimit = 'A';
    int fSign = 1;
    // The Int read so far, with its sign (a negative number accumulates downwards, so that the
    // most negative Int has room).
    OMInt fIntAccumulator = 0;
    // A literal (radix -4 or -5).
    bool fIsLiteral = false;
    // An integer accumulator that left the 64-bit range: the number is no Int.
    bool fIsIntOverflow = false;
    // The floating accumulator, used only for radices other than 10 and 16 past the 64-bit range.
    OMFloat fFloatAccumulator = 0.0;
    // Set for "0x" without a digit after it.
    bool fIsFloatNaN = false;
    // Digits as written, without leading zeros and without the decimal point.
    std::string fDigits;
    // Power of the radix that scales fDigits back to the number read, before the written exponent
    // is applied.
    long long fFloatExponentShift = 0;
    bool fIsNonZeroDropped = false;
    // Counts exponent digits as well. Zero at the end means no number was read.
    long long fDigitCount = 0;
    long long fFractionCount = 0;
    int fExponentValue = 0;
    int fExponentSign = 1;
};

// Sets up the scanner completely, so one object can be used for a new number. The yielding parser
// depends on this: its scanner is default-constructed with the frame and gets the real radix
// later.
void NumScanner::init(int radix)
{
    fState = State::START;
    fRadix = radix;
    fIsPrefixRead = false;
    fIsDigitAfterPrefix = false;
    fLowerLimit = 'a';
    fUpperLimit = 'A';
    fSign = 1;
    fIntAccumulator = 0;
    fIsIntOverflow = false;
    fFloatAccumulator = 0.0;
    fIsFloatNaN = false;
    fDigits.clear();
    fFloatExponentShift = 0;
    fIsNonZeroDropped = false;
    fDigitCount = 0;
    fFractionCount = 0;
    fExponentValue = 0;
    fExponentSign = 1;
    fIsPrefixAllowed = radix == -2 || radix == -3 || radix == 16;
    fIsLiteral = radix == -4 || radix == -5;
    fIsFractionAllowed = radix == -1 || radix == -3 || fIsLiteral;
    // A literal runs as mode -3. The only thing kept from -5 is the sign, set before the first
    // digit so that the accumulator counts downwards from the start.
    if (fIsLiteral) {
        fRadix = -3;
        fIsPrefixAllowed = true;
        fSign = radix == -5 ? -1 : 1;
    }
    if (radix > 10) {
        // Limits past the signed 8-bit range give no letter digits.
        fLowerLimit = 'a' + radix - 10 > 127 ? 'a' : 'a' + radix - 10;
        fUpperLimit = 'A' + radix - 10 > 127 ? 'A' : 'A' + radix - 10;
    }
}

// For radix 16 'f' gives 15 and 'g' gives -1; for radix 2 the character '2' already gives -1.
int NumScanner::digitValue(int c) const
{
    const int radix = effectiveRadix();
    if (c >= '0' && c <= '9') {
        return c - '0' < radix ? c - '0' : -1;
    }
    if (radix > 10) {
        if (c >= 'a' && c < fLowerLimit) {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c < fUpperLimit) {
            return c - 'A' + 10;
        }
    }
    return -1;
}

// Feeds the integer accumulator, the floating accumulator and the digit text side by side, because
// which one is needed is known only at the end. The integer accumulator ignores the decimal point:
// "1.5" leaves 15 in it with fFractionCount 1.
void NumScanner::addDigit(int c, int value, bool isFraction)
{
    ++fDigitCount;
    const int radix = effectiveRadix();
    // With a minus sign "12" goes 0, -1, -12. The builtins store a wrapped value on overflow, so
    // once the flag is set the accumulator is meaningless and is not touched again.
    if (! fIsIntOverflow &&
        (__builtin_mul_overflow(fIntAccumulator, static_cast<OMInt>(radix), &fIntAccumulator) ||
         __builtin_add_overflow(fIntAccumulator, static_cast<OMInt>(fSign < 0 ? -value : value), &fIntAccumulator))) {
        fIsIntOverflow = true;
    }
    fFloatAccumulator = fFloatAccumulator * radix + value;
    if (isFraction) {
        ++fFractionCount;
    }
    // The digits for the correctly rounded floating candidate: leading zeros only shift it.
    if (fDigits.empty() && value == 0) {
        // For "0.05" the digit text is "5" and the shift is -2: one for the skipped zero, one for
        // the 5.
        if (isFraction) {
            --fFloatExponentShift;
        }
        return;
    }
    if (fDigits.size() < MAX_SIGNIFICANT_DIGITS) {
        fDigits += static_cast<char>(c);
        if (isFraction) {
            --fFloatExponentShift;
        }
        return;
    }
    // A digit past the limit is not stored. In the integer part it still makes the number larger
    // by one place; in the fraction it matters only for the flag below.
    if (! isFraction) {
        ++fFloatExponentShift;
    }
    if (value != 0) {
        fIsNonZeroDropped = true;
    }
}

// Takes one character through the state machine. A negative code in START ends the number, so a
// caller whose stream can report "nothing yet" has to filter that out first.
NumScanner::Step NumScanner::step(int c)
{
    switch (fState) {
    case State::START: {
        if (c < 0) {
            return Step::END;
        }
        if (isBlank(c)) {
            return Step::CONSUME;
        }
        // After a sign the scan goes directly to INT_DIGITS, where a blank ends the number and no
        // "0x" is looked for.
        if (c == '+' || c == '-') {
            fSign = c == '-' ? -1 : 1;
            fState = State::INT_DIGITS;
            return Step::CONSUME;
        }
        // The zero is counted at once, so "0" alone is a number. Whether it opens a prefix is
        // decided by the next character.
        if (c == '0' && fIsPrefixAllowed) {
            addDigit(c, 0, false);
            fState = State::AFTER_LEADING_ZERO;
            return Step::CONSUME;
        }
        const int value = digitValue(c);
        if (value >= 0) {
            addDigit(c, value, false);
            fState = State::INT_DIGITS;
            return Step::CONSUME;
        }
        // ".5" is accepted; a lone "." ends with no digit counted and becomes NaN.
        if (c == '.' && fIsFractionAllowed) {
            fState = State::FRACTION_DIGITS;
            return Step::CONSUME;
        }
        return Step::END;
    }
    case State::AFTER_LEADING_ZERO:
        // Set before the test, so that a character other than 'x' is examined again as an ordinary
        // one: the '.' of "0.5" or the second digit of "07".
        fState = State::INT_DIGITS;
        if (c == 'x' || c == 'X') {
            fRadix = 16;
            fLowerLimit = 'g';
            fUpperLimit = 'G';
            // With fractions off, 'e' after "0x" is a digit and not an exponent, and '.' ends the
            // number.
            fIsFractionAllowed = false;
            fIsPrefixRead = true;
            return Step::CONSUME;
        }
        return Step::LOOK_AGAIN;
    case State::INT_DIGITS: {
        // No prefix can follow any more, so an undecided mode becomes decimal.
        if (fRadix < 0) {
            fRadix = 10;
        }
        const int value = digitValue(c);
        if (value >= 0) {
            addDigit(c, value, false);
            fIsDigitAfterPrefix = true;
            return Step::CONSUME;
        }
        // The zero of the prefix has been counted as a digit, so finish() would not see an empty
        // number; the flag makes the result NaN instead.
        if (fIsPrefixRead && ! fIsDigitAfterPrefix) {
            fIsFloatNaN = true;
            return Step::END;
        }
        if (fIsFractionAllowed && c == '.') {
            fState = State::FRACTION_DIGITS;
            return Step::CONSUME;
        }
        // The 'e' is consumed before a digit is known to follow. Without one the exponent stays 0,
        // so "1e" reads as 1.
        if (fIsFractionAllowed && (c == 'e' || c == 'E')) {
            fState = State::EXPONENT_SIGN;
            return Step::CONSUME;
        }
        return Step::END;
    }
    case State::FRACTION_DIGITS:
        if (fRadix < 0) {
            fRadix = 10;
        }
        if (c >= '0' && c <= '9') {
            addDigit(c, c - '0', true);
            return Step::CONSUME;
        }
        if (c == 'e' || c == 'E') {
            fState = State::EXPONENT_SIGN;
            return Step::CONSUME;
        }
        return Step::END;
    case State::EXPONENT_SIGN:
        fState = State::EXPONENT_DIGITS;
        if (c == '-' || c == '+') {
            fExponentSign = c == '-' ? -1 : 1;
            return Step::CONSUME;
        }
        // There was no sign, so this character is looked at again as the first exponent digit.
        return Step::LOOK_AGAIN;
    case State::EXPONENT_DIGITS:
        if (fRadix < 0) {
            fRadix = 10;
        }
        if (c >= '0' && c <= '9') {
            ++fDigitCount;
            // Bounded: a longer run of digits no longer changes the value.
            if (fExponentValue <= MAX_EXPONENT) {
                fExponentValue = fExponentValue * 10 + (c - '0');
            }
            return Step::CONSUME;
        }
        return Step::END;
    }
    return Step::END;
}

// Rebuilds the number as text and converts it once, which avoids the rounding error of adding
// digit by digit. For "12.5e3" the digits are "125", the shift is -1 and the exponent 3, so strtod
// gets "125e2" and returns 12500. The text has no decimal point, so the locale's choice of one has
// no effect.
OMFloat NumScanner::floatingCandidate() const
{
    if (fIsFloatNaN) {
        return NAN;
    }
    const int radix = effectiveRadix();
    OMFloat magnitude = 0.0;
    if (radix == 10 || radix == 16) {
        // Correctly rounded: strtod reads the digits as they were written.
        std::string text = radix == 16 ? "0x" : "";
        text += fDigits.empty() ? "0" : fDigits;
        long long exponent = fFloatExponentShift;
        // One extra '1' stands for the dropped tail, so a number just above the midpoint of two
        // doubles is not taken for an exact tie. It adds a place, hence the exponent falls by one.
        if (fIsNonZeroDropped) {
            text += '1';
            exponent -= 1;
        }
        if (radix == 10) {
            exponent += static_cast<long long>(fExponentValue) * fExponentSign;
            text += 'e';
            text += std::to_string(exponent);
        }
        else if (exponent != 0) {
            // Hexadecimal digits scale by 16 = 2^4.
            text += 'p';
            text += std::to_string(exponent * 4);
        }
        magnitude = std::strtod(text.c_str(), nullptr);
    }
    else {
        // For other radices an accumulator that still fits is converted in one step; past that
        // range the running floating sum is all there is. The accumulator has its sign already, so
        // fabs() removes it and the last line puts it back.
        magnitude = fIsIntOverflow ? fFloatAccumulator : std::fabs(static_cast<OMFloat>(fIntAccumulator));
    }
    return fSign < 0 ? -magnitude : magnitude;
}

// Applies the exponent to the integer accumulator. "1.50e1" has 150 with two fraction digits and
// exponent 1, so e is -1 and the candidate 15. "1.5" gives 1, a truncated value that finish() must
// reject by comparing it with the floating candidate.
bool NumScanner::integerCandidate(OMInt& candidate) const
{
    if (fIsIntOverflow) {
        return false;
    }
    const long long e = static_cast<long long>(fExponentValue) * fExponentSign - fFractionCount;
    OMInt value = fIntAccumulator;
    if (e < 0) {
        // 10^19 and more exceed every accumulator: the quotient is 0.
        for (long long i = 0; i < -e && value != 0; ++i) {
            value /= 10;
        }
    }
    else {
        // The loop is short even for a huge exponent: zero stops it at once, and other values
        // overflow within 19 rounds. "1e19" overflows on the last of its 19 multiplications and
        // stays floating.
        for (long long i = 0; i < e && value != 0; ++i) {
            if (__builtin_mul_overflow(value, static_cast<OMInt>(10), &value)) {
                return false;
            }
        }
    }
    candidate = value;
    return true;
}

// Prefers an Int when it stands for the same number: "1.50e1" is stored as 15, "1.5" as floating.
// The comparison is made in floating point, so "9007199254740993", which a double cannot hold,
// still matches its rounded value and keeps its exact digits as an Int. A negative zero also
// compares equal and is stored as Int 0.
bool NumScanner::finish(OMStored& node) const
{
    if (fDigitCount == 0) {
        return node.setNaN();
    }
    const OMFloat floating = floatingCandidate();
    OMInt integer = 0;
    if (! std::isnan(floating) && integerCandidate(integer) && static_cast<OMFloat>(integer) == floating) {
        return node.set(integer);
    }
    return node.set(floating);
}

// x^n for a magnitude n, so that the most negative exponent has a positive counterpart.
OMFloat powMagnitude(OMFloat x, unsigned long long n)
{
    // Squares its way up, so the recursion depth grows with the number of bits in n. For n = 5
    // half is x^2, and x^2 * x^2 * x gives x^5. Halving stops at 1, so the zero case below serves
    // only a direct call with 0.
    if (n == 1) {
        return x;
    }
    if (n == 0) {
        return 1.0;
    }
    const OMFloat half = powMagnitude(x, n / 2);
    return (n % 2) ? half * half * x : half * half;
}

} // namespace

// The order of the tests decides the special cases: a zero base is handled before a zero exponent,
// so 0 to the power 0 is NaN, as is 0 to a negative power, while any other base to the power 0
// gives 1.
OMFloat OMStored::pow(OMFloat x, int n)
{
    if (n == 1) {
        return x;
    }
    if (x == 0) {
        return n > 0 ? 0.0 : NAN;
    }
    if (n == 0) {
        return 1.0;
    }
    // Negating the most negative int would overflow, so the negation is done in unsigned 64-bit
    // arithmetic: -2147483648 becomes 2147483648.
    const unsigned long long magnitude = n < 0 ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(n))
                                               : static_cast<unsigned long long>(n);
    const OMFloat power = powMagnitude(x, magnitude);
    return n < 0 ? 1.0 / power : power;
}

// Skips blanks and then matches the text, all or nothing: on a mismatch or an early end of input
// the stream goes back to where it stood. What must outlast a yielding read is kept in the frame,
// and matched is reset only when the frame is fresh.
void OMStored::parseChars_yielding(const TaskPtr& task, bool& matched, const InputStreamPtr& stream,
                                   const std::string& chars)
{
    struct LocalVariableState : public virtual OMFunctionState {
        std::string chars;
        size_t cursor = 0;
        size_t startPos = 0;
        int c = -2;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            matched = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(stream);
                // The later steps compare against this copy and not against the argument.
                frame->chars = chars;
                frame->startPos = stream->getPos();
                frame.goTo(1);
                break;
            case 1:  // skip blanks
                if (stream->atEOF()) {
                    frame.goTo(2);
                    break;
                }
                stream->getChar_yielding(task, frame->c);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                if (isBlank(frame->c)) {
                    stream->advance();
                    frame.goTo(1);
                }
                else {
                    frame.goTo(2);
                }
                break;
            case 2:  // match
                if (frame->cursor >= frame->chars.size() || stream->atEOF()) {
                    frame.goTo(3);
                    break;
                }
                stream->getChar_yielding(task, frame->c);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                if (frame->c == static_cast<signed char>(frame->chars[frame->cursor])) {
                    stream->advance();
                    ++frame->cursor;
                    frame.goTo(2);
                }
                else {
                    frame.goTo(3);
                }
                break;
            case 3:
                // An empty text matches at once, and the blanks skipped before it stay consumed.
                if (frame->cursor == frame->chars.size()) {
                    matched = true;
                }
                else {
                    // The skipped blanks are given back too.
                    stream->setPos(frame->startPos);
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Matches the text through parseChars_yielding and then looks at the following character, so that
// "in" is not found at the start of "int". That character is not consumed. When the text itself
// does not match, the inner call has already put the stream back.
void OMStored::parseKeyword_yielding(const TaskPtr& task, bool& matched, const InputStreamPtr& stream,
                                     const std::string& keyword)
{
    struct LocalVariableState : public virtual OMFunctionState {
        size_t startPos = 0;
        bool isMatched = false;
        int c = -2;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            matched = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(stream);
                frame->startPos = stream->getPos();
                frame.goTo(1);
                break;
            case 1:
                parseChars_yielding(task, frame->isMatched, stream, keyword);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                if (! frame->isMatched) {
                    frame.done();
                }
                else if (stream->atEOF()) {
                    matched = true;
                    frame.done();
                }
                else {
                    frame.goTo(2);
                }
                break;
            case 2:
                stream->getChar_yielding(task, frame->c);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                // End of input and nothing-yet both end the keyword.
                if (frame->c >= 0 && Utils::isScriptIdentifierChar(static_cast<char>(frame->c), 1)) {
                    // The keyword was only the beginning of a longer name, so the text and the
                    // blanks before it are given back.
                    stream->setPos(frame->startPos);
                }
                else {
                    matched = true;
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Returns true when a value was stored, and NaN is such a value: text without a number is not a
// failure. The stream is left at the first character that does not belong to the number.
bool OMStored::parseNum(const InputStreamPtr& stream, int radix)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(stream);
        if (stream->atEOF()) {
            SANITY_CHECK(setNaN());
            retVal = true;
            // Leaves the VTL_TRY block; the break inside the reading loop below leaves only that
            // loop.
            break;
        }
        NumScanner scanner(radix);
        for (;;) {
            // After LOOK_AGAIN the stream has not advanced, so the next round reads the same
            // character. A negative code of either kind ends the number here, unlike in the
            // yielding form.
            const NumScanner::Step step = scanner.step(stream->getChar());
            if (step == NumScanner::Step::END) {
                break;
            }
            if (step == NumScanner::Step::CONSUME) {
                stream->advance();
            }
        }
        SANITY_CHECK(scanner.finish(*this));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The same scan as parseNum, with the scanner in the frame so that a half-read number survives a
// yield. done turns true only once a value, possibly NaN, has been stored.
void OMStored::parseNum_yielding(const TaskPtr& task, bool& done, const InputStreamPtr& stream, int radix)
{
    struct LocalVariableState : public virtual OMFunctionState {
        NumScanner scanner;
        int c = -2;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            done = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(stream);
                if (stream->atEOF()) {
                    SANITY_CHECK(setNaN());
                    done = true;
                    frame.done();
                    break;
                }
                frame->scanner.init(radix);
                frame.goTo(1);
                break;
            case 1:
                stream->getChar_yielding(task, frame->c);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                if (frame->c == -2) {
                    // Nothing yet (an asynchronous reader): the number may go on in the next
                    // piece of input, so read again after the timeslice the read has given up.
                    frame.goTo(1);
                    break;
                }
                const NumScanner::Step step = frame->scanner.step(frame->c);
                if (step == NumScanner::Step::CONSUME) {
                    stream->advance();
                    frame.goTo(1);
                }
                else if (step == NumScanner::Step::LOOK_AGAIN) {
                    // frame->c still holds the character, so it goes to the scanner again without
                    // another read.
                    frame.stay();
                }
                else {
                    SANITY_CHECK(frame->scanner.finish(*this));
                    done = true;
                    frame.done();
                }
                break;
            }
            }
        }
    VTL_CATCH
}

// Reads a literal straight from a string and leaves position at the first character after it. With
// isNegative the minus sign has been read already, so position must stand behind it; the stored
// value is negative.
bool OMStored::scanNumberLiteral(const std::string& text, size_t& position, bool isNegative)
{
    NumScanner scanner(isNegative ? -5 : -4);
    for (;;) {
        // The cast keeps bytes from 128 up positive, so none of them can look like the end code
        // -1.
        const int c = position < text.size() ? static_cast<unsigned char>(text[position]) : -1;
        const NumScanner::Step step = scanner.step(c);
        if (step == NumScanner::Step::END) {
            break;
        }
        if (step == NumScanner::Step::CONSUME) {
            ++position;
        }
    }
    return scanner.finish(*this);
}

// Runs the stream form over the text. What follows the number is not checked: "12abc" with radix
// 10 gives 12 and returns true.
bool OMStored::parseNum(const std::string& text, int radix)
{
    bool retVal = false;
    VTL_TRY
        InputStreamPtr stream = InputStreamString::factory(text);
        SANITY_CHECK(stream);
        retVal = parseNum(stream, radix);
        if (! retVal) {
            OMNode::logScriptError("parseNum failed");
        }
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
