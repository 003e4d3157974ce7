// A script text run statement by statement (an eval text, from the built-in or from a peer):
// parsed whole, it is one tree of every statement (tens of bytes per byte of text) before anything
// runs. After a check that the whole text parses, the statements are parsed again one at a time,
// each evaluated as the whole text's sequence evaluates its elements and dropped before the next.

#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptTasks.h"

namespace Vtl {

namespace {

// Shorter texts are parsed whole, as ever: their tree stays small, and a second parse of each
// statement would cost more than the memory it saves.
constexpr size_t STATEMENT_WISE_TEXT_SIZE = 64 * 1024;

} // namespace

bool OMStored::isEvaluatedStatementWise(const std::string& script, bool& isParsed)
{
    bool retVal = false;
    isParsed = true;
    VTL_TRY
        if (script.size() < STATEMENT_WISE_TEXT_SIZE) {
            break;
        }
        SANITY_CHECK(IScriptTasks::get());
        size_t statementCount = 0;
        isParsed = IScriptTasks::get()->check(script, statementCount);
        retVal = isParsed && statementCount > 1;
    VTL_CATCH
    return retVal;
}

void OMStored::evalStatements_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                                       const std::string& script)
{
    enum Step { START = 0, LOOP = 1, PARSE = 2, ELEMENT = 3, RESULT = 4, WHOLE = 5 };
    struct LocalVariableState : public virtual OMFunctionState {
        InputStreamPtr stream;
        // Parsed into as the statement list parses into its node, and copied as it copies.
        OMStoredPtr parsed;
        size_t statementCount = 0;
        size_t pos = 0;
        bool isParsed = false;
        IOMNodePtr statement;
        IOMNodePtr resolved;
        IOMNodePtr last;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case START:
                SANITY_CHECK(scope);
                frame->stream = InputStreamString::wholeTextFactory(script);
                frame->parsed = undefinedFactory();
                SANITY_CHECK(frame->stream && frame->parsed);
                frame.goTo(LOOP);
                break;
            case LOOP:
                if (frame->stream->atEOF()) {
                    frame.goTo(RESULT);
                    break;
                }
                frame->pos = frame->stream->getPos();
                frame.goTo(PARSE);
                break;
            case PARSE:
                frame->parsed->parseExpression_yielding(task, frame->isParsed, frame->stream, 0,
                                                        ParseType::EXPRESSION);
                frame.returnedFrom(PARSE);
                break;
            case OMFunctionState::finished(PARSE):
                if (!frame->isParsed) {
                    // The check found that every statement parses.
                    LOG_ERROR("a checked statement does not parse");
                    frame.done();
                    break;
                }
                if (!frame->stream->atEOF() && frame->stream->getPos() == frame->pos) {
                    // A character that no statement takes (a stray ')' or '}').
                    frame->stream->advance();
                }
                // The list holds the first statement and every later one that is not empty.
                if (++frame->statementCount > 1 && frame->parsed->getType() == OMType::Undefined) {
                    frame.goTo(LOOP);
                    break;
                }
                frame->statement = cloneFactory(*frame->parsed, 0);
                frame.goTo(ELEMENT);
                break;
            case ELEMENT:
                // A return inside the statement comes back wrapped, so that it ends the list.
                getResolvedNode_yielding(task, frame->resolved, AccessType::GET, frame->statement, scope,
                                         ScriptPhase::RUN, HandleReturnValue::KEEP_WRAPPED);
                frame.returnedFrom(ELEMENT);
                break;
            case OMFunctionState::finished(ELEMENT):
                frame->statement = nullptr;
                if (!frame->resolved || !frame->resolved->isResolved(ScriptPhase::RUN)) {
                    frame.goTo(WHOLE);
                    break;
                }
                frame->last = std::move(frame->resolved);
                frame->resolved = nullptr;
                if (frame->last->isWrappedReturnValue() || frame->last->isKeywordToken(Token::_break)) {
                    frame.goTo(RESULT);
                    break;
                }
                frame.goTo(LOOP);
                break;
            case RESULT: {
                // The list's value is a copy of its last statement's, unwrapped.
                IOMNodePtr value = frame->last;
                if (value && value->isWrappedReturnValue()) {
                    value = value->unwrapReturnValue();
                }
                if (!value) {
                    frame.goTo(WHOLE);
                    break;
                }
                frame.done();
                result = value->clone(0);
                SANITY_CHECK(result);
                result = result->unwrapReturnValue();
                break;
            }
            case WHOLE:
                // A statement that does not resolve leaves the whole text's evaluation with the
                // parsed text itself as its value: so does this one.
                frame.done();
                SANITY_CHECK(IScriptTasks::get());
                SANITY_CHECK(IScriptTasks::get()->parse(std::dynamic_pointer_cast<OMStored>(shared_from_this()), script));
                result = shared_from_this();
                result = result->unwrapReturnValue();
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
