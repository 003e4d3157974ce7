// The script parser's statement forms.

#include <set>
#include <string>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlParser/VtlParsing/VtlOMStoredParseMachine.h"

namespace Vtl {

namespace ParseMachine {

// ---------------------------------------------------------------------------------------------
// Statement forms.

Action conditionalStatementState(ParseFrame& f, const InputStreamPtr& stream)
{
    // Where READ is returned without advance(), the next step sees the same character again; the
    // states below rely on this to hand a character on to the next state.
    const int ch = f.ch;
    if (f.state == S_IF || f.state == S_WHILE) {
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch != '(') {
            return fail(f, "expected '('");
        }
        // The '(' is only checked, not consumed, so the nested ITEM parse starts at it and takes
        // the parenthesised condition as one item. Both statement kinds go on at
        // Cont::IF_CONDITION.
        f.state = f.state == S_IF ? S_IF_BODY : S_WHILE_BODY;
        return Action::READ;
    }
    f.condition = OMStored::undefinedFactory();
    return nested(f, f.condition, ParseType::ITEM, Cont::IF_CONDITION);
}

// Skips blanks, then starts the BODY parse with the first other character still in the stream. No
// '{' is demanded here.
Action doState(ParseFrame& f, const InputStreamPtr& stream)
{
    if (isBlank(f.ch)) {
        stream->advance();
        return Action::READ;
    }
    if (f.ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    f.body = OMStored::undefinedFactory();
    return nested(f, f.body, ParseType::BODY, Cont::DO_BODY);
}

// Parses the three header parts one at a time, each ending in Cont::FOR_PART, and then the body.
// This function moves the state only from S_FOR to S_FOR_INIT; the later steps are not made here.
Action forState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
    if (ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    switch (f.state) {
    case S_FOR:
        if (ch != '(') {
            return fail(f, "expected '(' in for");
        }
        stream->advance();
        f.state = S_FOR_INIT;
        return Action::READ;
    case S_FOR_BODY:
        f.body = OMStored::undefinedFactory();
        return nested(f, f.body, ParseType::FOR_BODY, Cont::FOR_BODY);
    default:
        break;
    }
    // The slot gets its node before anything is parsed, so an omitted part leaves an undefined
    // node there. The states that reach this line are the init, condition and iteration parts.
    f.forPart = OMStored::undefinedFactory();
    if (f.state == S_FOR_INIT) {
        f.init = f.forPart;
    } else if (f.state == S_FOR_CONDITION) {
        f.condition = f.forPart;
    } else {
        f.iteration = f.forPart;
    }
    // An empty part counts as parsed: Call::NONE with subSuccess set goes to the same continuation
    // as a real nested parse. In "for (;;)" the first two parts meet ';' at once and the third
    // meets ')'. The separator stays in the stream in each case.
    if (ch == ';' && f.state != S_FOR_ITERATION) {
        f.subSuccess = true;
        f.call = Call::NONE;
        f.cont = Cont::FOR_PART;
        return Action::CALL;
    }
    if (ch == ')' && f.state == S_FOR_ITERATION) {
        f.subSuccess = true;
        f.call = Call::NONE;
        f.cont = Cont::FOR_PART;
        return Action::CALL;
    }
    return nested(f, f.forPart, ParseType::FOR_HEADER, Cont::FOR_PART);
}

Action functionState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (f.state == S_FUNCTION_NAME) {
        // This state comes before the blank skipping below because a blank must end the name. With
        // "fo o(" the name is "fo", and the 'o' then fails the test for '('.
        if (isDigit(ch) || isIdentifierChar(ch, f.identifier.size())) {
            f.identifier += (char)ch;
            stream->advance();
            return Action::READ;
        }
        f.state = S_FUNCTION_PARAMS;
        return Action::READ;
    }
    if (f.state == S_PARAM_AFTER) {
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == ')' || ch == ',') {
            stream->advance();
            // After a comma the state is S_PARAM again, which also takes ')', so "(a,)" is
            // accepted.
            f.state = ch == ')' ? S_FUNCTION_OPEN : S_PARAM;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        return fail(f, "expected ')' or ',' in parameter list");
    }
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
    if (ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    switch (f.state) {
    case S_FUNCTION:
        if (isIdentifierChar(ch, 0)) {
            f.identifier.assign(1, (char)ch);
            stream->advance();
            f.state = S_FUNCTION_NAME;
            return Action::READ;
        }
        // A function without a name: the '(' is left for S_FUNCTION_PARAMS to consume.
        if (ch == '(') {
            f.state = S_FUNCTION_PARAMS;
            return Action::READ;
        }
        return fail(f, "expected function name or parameter list");
    case S_FUNCTION_PARAMS:
        if (ch != '(') {
            return fail(f, "expected '(' for parameter list");
        }
        // The body ends in a return, so the lines after the loop run only when a SANITY_CHECK
        // leaves it early. They report DONE with isEnd false.
        do {
            const FunctionSignaturePtr& functionSignature = f.functionSignature;
            // A frame builds one signature at a time; the pointer must have been given up, as the
            // empty-body case below does, before another function starts.
            SANITY_CHECK(! functionSignature);
            f.functionSignature = FunctionSignature::factory();
            SANITY_CHECK(f.functionSignature);
            // The function's name goes in first, ahead of the listed parameters, so entries are
            // shifted by one against the list.
            f.functionSignature->addParameter(f.identifier);
            f.identifier.clear();
            stream->advance();
            f.state = S_PARAM;
            return Action::READ;
        } while (false);
        f.isEnd = false;
        return Action::DONE;
    case S_PARAM:
        if (ch == ')') {
            stream->advance();
            f.state = S_FUNCTION_OPEN;
            return Action::READ;
        }
        f.operand = OMStored::undefinedFactory();
        return nested(f, f.operand, ParseType::PARAMETER, Cont::PARAMETER);
    case S_FUNCTION_OPEN:
        if (ch != '{') {
            return fail(f, "no function scope '{'");
        }
        f.openedLine = stream->getLine();
        stream->advance();
        f.state = S_FUNCTION_BODY;
        return Action::READ;
    case S_FUNCTION_BODY:
    default:
        // An empty body still needs an expression, so an undefined value wrapped as a return value
        // serves as one. The finished function becomes f.primary and parsing goes on in S_NAME, as
        // after other primaries.
        if (ch == '}') {
            OMStoredPtr block = OMStored::undefinedFactory()->wrapReturnValue();
            OMExpressionPtr expression = block ? block->getExpression() : nullptr;
            do {
                SANITY_CHECK(expression);
                f.primary = OMStored::factory(f.functionSignature, expression);
                f.functionSignature = nullptr;
                stream->advance();
                f.state = S_NAME;
                return Action::READ;
            } while (false);
            f.isEnd = false;
            return Action::DONE;
        }
        // The line is noted before the nested parse moves the stream past the first statement.
        f.firstItemLine = readLine(stream);
        f.block = OMStored::undefinedFactory();
        return nested(f, f.block, ParseType::BODY, Cont::FUNCTION_FIRST_STATEMENT);
    }
}

} // namespace ParseMachine

} // namespace Vtl
