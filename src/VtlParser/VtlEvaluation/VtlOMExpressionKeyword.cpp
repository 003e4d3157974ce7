/*
 * Evaluates, prints, hashes and compares a script expression that consists of one keyword token.
 * Evaluation gives a null result for each token, and its one side effect is a logged note for
 * `debugger` in the run phase. Assigning to such an expression reports failure. Equality, ordering
 * and hash all rest on fToken alone, so equal keywords hash alike.
 */
#include "VtlParser/VtlEvaluation/VtlOMExpressionKeyword.h"

#include <cstdint>

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

OMExpressionKeywordPtr OMExpressionKeyword::factory(Token token)
{
    // Stays null unless make_shared completes; the token itself is not checked.
    OMExpressionKeywordPtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionKeyword>(ConstructionKey(), token);
    VTL_CATCH
    return retVal;
}

OMExpressionKeyword::~OMExpressionKeyword() = default;

void OMExpressionKeyword::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                       const OMScopePtr& scope, ScriptPhase scriptPhase) const
{
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // Clears the result on first entry only, so a resumed frame would not reset it.
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // Only at run time: parsing a script never triggers it.
                if (scriptPhase == ScriptPhase::RUN && fToken == Token::_debugger) {
                    noteDebugger();
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMExpressionKeyword::noteDebugger()
{
    LOG_NOTE("debugger triggered");
}

// Leaves `value` untouched and reports failure through `success` and an error in the log.
void OMExpressionKeyword::set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                                       ScriptPhase scriptPhase)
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
                LOG_ERROR("setting value on keyword");
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

bool OMExpressionKeyword::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                                bool& inLocalSequence) const
{
    // Neither argument is touched, so inLocalSequence keeps the caller's setting.
    return true;
}

std::string OMExpressionKeyword::toString() const
{
    std::string retVal;
    VTL_TRY
        retVal = OMStored::tokenToStr(fToken);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionKeyword::hash() const
{
    // Zero marks a hash not yet computed; the result is then kept in fHashValue.
    if (fHashValue == 0) {
        // Widening through signed types keeps a negative token's sign before the unsigned
        // arithmetic, which wraps without undefined behaviour. Token 1 gives 327831919 + 232322 =
        // 328064241.
        const uint64_t token = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(fToken)));
        fHashValue = static_cast<size_t>(token * 327831919u + 232322u);
    }
    return fHashValue;
}

bool OMExpressionKeyword::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != EXPRESSION_TYPE_KEYWORD) {
            // Leaves the block opened by VTL_TRY with retVal still false.
            break;
        }
        const OMExpressionKeyword* otherKeyword = dynamic_cast<const OMExpressionKeyword*>(&other);
        SANITY_CHECK(otherKeyword);
        retVal = fToken == otherKeyword->fToken;
    VTL_CATCH
    return retVal;
}

bool OMExpressionKeyword::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != EXPRESSION_TYPE_KEYWORD) {
            // Across kinds, the lower type number sorts first, so tokens are compared only between
            // two keywords.
            retVal = otherType > EXPRESSION_TYPE_KEYWORD;
            break;
        }
        const OMExpressionKeyword* otherKeyword = dynamic_cast<const OMExpressionKeyword*>(&other);
        SANITY_CHECK(otherKeyword);
        retVal = static_cast<int32_t>(fToken) < static_cast<int32_t>(otherKeyword->fToken);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
