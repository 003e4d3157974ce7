// The built-in call: which token names a built-in, and the dispatch to its function.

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
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Built-in call
// ---------------------------------------------------------------------------------------------

namespace {

// The keywords, no token and the numbers without text name no built-in function.
bool namesBuiltin(Token token)
{
    // The listed tokens are refused by name even where they have a text; whatever else has a text
    // in tokenToStr counts as a built-in. A new keyword therefore has to be added to this list,
    // otherwise callResolved would treat a member spelled like that keyword as one named like a
    // built-in.
    switch (token) {
    case Token::_break:
    case Token::_debugger:
    case Token::_do:
    case Token::_else:
    case Token::_false:
    case Token::_for:
    case Token::_function:
    case Token::_if:
    case Token::_NaN:
    case Token::_null:
    case Token::_return:
    case Token::_true:
    case Token::_typeof:
    case Token::_undefined:
    case Token::_var:
    case Token::_while:
    case Token::_none:
        return false;
    default:
        return ! OMStored::tokenToStr(token).empty();
    }
}

} // namespace

// Runs the built-ins that finish within one step and puts what they return into result. The return
// value tells callResolved whether the call is over: true also for the default branch, where an
// error is logged and result keeps what it held, and false for a token that has to be awaited, for
// which nothing has run yet.
bool OMExpressionLValueToken::callPlainBuiltin(IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                                               OMExpressionLValueResolution& resolution) const
{
    bool retVal = true;
    switch (fToken) {
    case Token::_abs:
        result = ftn_abs(accessType, scope, resolution);
        break;
    case Token::_base64decode:
        result = ftn_base64decode(accessType, scope, resolution);
        break;
    case Token::_base64encode:
        result = ftn_base64encode(accessType, scope, resolution);
        break;
    case Token::_createSelfSignedCodeSignCertificate:
        result = ftn_createSelfSignedCodeSignCertificate(accessType, scope, resolution);
        break;
    case Token::_decrypt:
        result = ftn_decrypt(accessType, scope, resolution);
        break;
    case Token::_dirCreate:
        result = ftn_dirCreate(accessType, scope, resolution);
        break;
    case Token::_dirDelete:
        result = ftn_dirDelete(accessType, scope, resolution);
        break;
    case Token::_dirExists:
        result = ftn_dirExists(accessType, scope, resolution);
        break;
    case Token::_dirScan:
        result = ftn_dirScan(accessType, scope, resolution);
        break;
    case Token::_encrypt:
        result = ftn_encrypt(accessType, scope, resolution);
        break;
    case Token::_enquote:
        result = ftn_enquote(accessType, scope, resolution);
        break;
    case Token::_fileClose:
        result = ftn_fileClose(accessType, scope, resolution);
        break;
    case Token::_fileDelete:
        result = ftn_fileDelete(accessType, scope, resolution);
        break;
    case Token::_fileExists:
        result = ftn_fileExists(accessType, scope, resolution);
        break;
    case Token::_fileOpen:
        result = ftn_fileOpen(accessType, scope, resolution);
        break;
    case Token::_fileRead:
        result = ftn_fileRead(accessType, scope, resolution);
        break;
    case Token::_fileWrite:
        result = ftn_fileWrite(accessType, scope, resolution);
        break;
    case Token::_getEnv:
        result = ftn_getEnv(accessType, scope, resolution);
        break;
    case Token::_indexOf:
        result = ftn_indexOf(accessType, scope, resolution);
        break;
    case Token::_isNaN:
        result = ftn_isNaN(accessType, scope, resolution);
        break;
    case Token::_keys:
        result = ftn_keys(accessType, scope, resolution);
        break;
    case Token::_logError:
        result = ftn_logError(accessType, scope, resolution);
        break;
    case Token::_logMessage:
        result = ftn_logMessage(accessType, scope, resolution);
        break;
    case Token::_logNote:
        result = ftn_logNote(accessType, scope, resolution);
        break;
    case Token::_logTrace:
        result = ftn_logTrace(accessType, scope, resolution);
        break;
    case Token::_logWarning:
        result = ftn_logWarning(accessType, scope, resolution);
        break;
    case Token::_parentPath:
        result = ftn_parentPath(accessType, scope, resolution);
        break;
    case Token::_parseFloat:
        result = ftn_parseFloat(accessType, scope, resolution);
        break;
    case Token::_parseInt:
        result = ftn_parseInt(accessType, scope, resolution);
        break;
    case Token::_pathSegmentFromLeft:
        result = ftn_pathSegmentFromLeft(accessType, scope, resolution);
        break;
    case Token::_pathSegmentFromRight:
        result = ftn_pathSegmentFromRight(accessType, scope, resolution);
        break;
    case Token::_pop:
        result = ftn_pop(accessType, scope, resolution);
        break;
    case Token::_push:
        result = ftn_push(accessType, scope, resolution);
        break;
    case Token::_quit:
        result = ftn_quit(accessType, scope, resolution);
        break;
    case Token::_readFile:
        result = ftn_readFile(accessType, scope, resolution);
        break;
    case Token::_scriptFilePath:
        result = ftn_scriptFilePath(accessType, scope, resolution);
        break;
    case Token::_setDataRequestCallBack:
        result = ftn_setDataRequestCallBack(accessType, scope, resolution);
        break;
    case Token::_size:
        result = ftn_size(accessType, scope, resolution);
        break;
    case Token::_sqr:
        result = ftn_sqr(accessType, scope, resolution);
        break;
    case Token::_sqrt:
        result = ftn_sqrt(accessType, scope, resolution);
        break;
    case Token::_stringify:
        result = ftn_stringify(accessType, scope, resolution);
        break;
    case Token::_substr:
        result = ftn_substr(accessType, scope, resolution);
        break;
    case Token::_sysInfo:
        result = ftn_sysInfo(accessType, scope, resolution);
        break;
    case Token::_toLowerCase:
        result = ftn_toLowerCase(accessType, scope, resolution);
        break;
    case Token::_toString:
        result = ftn_toString(accessType, scope, resolution);
        break;
    case Token::_toUpperCase:
        result = ftn_toUpperCase(accessType, scope, resolution);
        break;
    case Token::_writeFile:
        result = ftn_writeFile(accessType, scope, resolution);
        break;
    // These twelve tokens are the ones that callBuiltin_yielding has a case for. The two lists
    // have to stay equal: a token answered with false here but without a case there would fall
    // into the empty default, and the call would end with the null result that get_yielding set at
    // its start.
    case Token::_eval:
    case Token::_evalScript:
    case Token::_exit:
    case Token::_length:
    case Token::_sendData:
    case Token::_stdErr:
    case Token::_stdIn:
    case Token::_stdOut:
    case Token::_yield:
    case Token::_parseScript:
    case Token::_output:
    case Token::_reference:
        retVal = false;
        break;
    default:
        // The keywords, no token, the numbers without text and every number above the
        // table.
        LOG_ERROR("unexpected token");
        break;
    }
    return retVal;
}

// Holds no state of its own, so get_yielding can enter it again after a suspension; resolution
// lives in the caller's frame across the wait. Of these built-ins reference alone is handed
// optionalNewValue; the others are called without it even when a value to store was given.
void OMExpressionLValueToken::callBuiltin_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                                   const OMScopePtr& scope, OMExpressionLValueResolution& resolution,
                                                   IOMNodePtr& optionalNewValue) const
{
    switch (fToken) {
    case Token::_eval:
        ftn_eval_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_evalScript:
        ftn_evalScript_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_exit:
        ftn_exit_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_length:
        ftn_length_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_sendData:
        ftn_sendData_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_stdErr:
        ftn_stdErr_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_stdIn:
        ftn_stdIn_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_stdOut:
        ftn_stdOut_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_yield:
        ftn_yield_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_parseScript:
        ftn_parseScript_yielding(task, result, accessType, scope, resolution);
        break;
    case Token::_output:
        ftn_output_yielding(task, result, accessType, scope, resolution, nullptr);
        break;
    case Token::_reference:
        ftn_reference_yielding(task, result, accessType, scope, resolution, optionalNewValue);
        break;
    default:
        break;
    }
}

// Tries the ways to finish the call without waiting, in this order: the member read, then the
// plain built-in. False means that neither applied and the caller has to go on to
// callBuiltin_yielding; true ends the call, even where result was left null. The resolution must
// be complete, since fThisNode is read from it.
bool OMExpressionLValueToken::callResolved(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                           const OMScopePtr& scope, OMExpressionLValueResolution& resolution,
                                           const IOMNodePtr& optionalNewValue) const
{
    // A member written without parentheses on a Map that holds that key reads the member, so
    // that data keys named like built-ins stay readable (m.keys, data.exit).
    if (! fUnresolvedArgumentList && ! optionalNewValue && fParent && resolution.fThisNode &&
        resolution.fThisNode->getType() == OMType::Map && namesBuiltin(fToken)) {
        // The token's text serves as the key. With m holding the value 5 under the key keys,
        // m.keys gives 5, while m.keys() has an argument list and calls the built-in. When the Map
        // lacks the key, control falls through to the built-in below.
        const std::string key = OMStored::tokenToStr(fToken);
        if (resolution.fThisNode->containsKey(key)) {
            result = readElement(resolution.fThisNode, scope, false, 0, key);
            return true;
        }
    }
    // A plain built-in runs within this step; a yielding one is awaited, and since the token is
    // fixed the same built-in is called again on every resumption.
    if (! callPlainBuiltin(result, accessType, scope, resolution)) {
        return false;
    }
    // The mark is set after the built-in has run and needs a result from it, a task without a
    // parent, and this exact name. A nested task just gets what quit returned. The name is
    // compared as text, so a change to what getName returns would switch the mark off without any
    // error.
    if (fToken == Token::_quit && result && task && !task->getParentTask() &&
        task->getName() == "ParseAndEvalStreamTask") {
        // The statements after quit() in a script or on the console do not run (a request
        // served for a peer still answers).
        task->setIsExitRequested(true);
    }
    return true;
}

// At most two steps are awaited: resolve_yielding fills frame->resolution, then callResolved
// either finishes the call or sends it on to BUILTIN. A suspension leaves this function, and a
// later call enters it again at the saved resume point, so whatever is needed after a wait sits in
// LocalVariableState and not in plain locals.
void OMExpressionLValueToken::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                           const OMScopePtr& scope, ScriptPhase scriptPhase,
                                           IOMNodePtr& optionalNewValue) const
{
    // Resume point 0 is the fresh start, so the awaited steps are numbered from 1. The matching
    // finished(...) value is the point where the frame goes on once the awaited call is complete.
    enum { RESOLVE = 1, BUILTIN = 2 };
    struct LocalVariableState : public virtual OMFunctionState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            // Cleared on the first entry alone; a reset on a resumption could wipe what an awaited
            // built-in has already put there.
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // A built-in call is never folded at parse time.
                if (scriptPhase == ScriptPhase::PARSE) {
                    // The null result from the fresh start stays, the same outcome as for a
                    // resolution that fails.
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE):
                // Calling done() first makes the end of the call the default, which goTo(BUILTIN)
                // below replaces. A failed resolution and a call that callResolved has finished
                // both simply leave it in place.
                frame.done();
                if (! frame->resolved) {
                    break;
                }
                if (! callResolved(task, result, accessType, scope, frame->resolution, optionalNewValue)) {
                    frame.goTo(BUILTIN);
                }
                break;
            case BUILTIN:
                callBuiltin_yielding(task, result, accessType, scope, frame->resolution, optionalNewValue);
                frame.returnedFrom(BUILTIN);
                break;
            case OMFunctionState::finished(BUILTIN):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Writes the parent and a dot where there is a parent, then the token's text and the argument
// list, so a token keys under the parent m starts with m.keys. The text is built in a local and
// moved out at the very end; a break on the way gives an empty string and not half an expression.
std::string OMExpressionLValueToken::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        std::string text;
        if (fParent) {
            text = writtenText(fParent);
            text += '.';
        }
        text += OMStored::tokenToStr(fToken);
        text += argumentListToString();
        // Asked a second time because printing the parent and the arguments can nest further; a
        // text cut short down there must not be returned as if it were whole.
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

// Computed on the first call and kept in fHashValue, where 0 stands for not computed yet. The kept
// value is not refreshed, so the token and the arguments must not change once the hash has been
// asked for. A sum that happened to be 0 would just be computed anew on each call.
size_t OMExpressionLValueToken::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue != 0) {
            retVal = fHashValue;
            break;
        }
        SANITY_CHECK(fToken != Token::_none);
        // The product is taken in 32 bits (wrapping) and widened with its sign.
        const uint32_t product = static_cast<uint32_t>(static_cast<int32_t>(fToken)) * 52441u;
        // The detour over int32_t decides the upper half of the sum for large token numbers. Token
        // number 40950 gives 2147458950, which still fits and stays positive; 40951 gives
        // 2147511391, which wraps to -2147455905 and is widened as that negative number. Widening
        // the unsigned product directly would give another hash.
        const uint64_t widened = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(product)));
        fHashValue = static_cast<size_t>(112118899u + uint64_t(argumentListHash()) + widened);
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

// The expression types are compared first, so the cast below is expected to succeed and its check
// guards against a class that reports a type not its own. After that the tokens decide before the
// argument lists, which are compared only when the tokens are equal.
bool OMExpressionLValueToken::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueToken* otherVariable = dynamic_cast<const OMExpressionLValueToken*>(&other);
        SANITY_CHECK(otherVariable);
        retVal = fToken == otherVariable->fToken && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

// Orders first by expression type, then by token number, then by argument list. With types 3 here
// and 5 in other the answer is true, the other way round false. Each level is reached only when
// the one before is equal, which keeps the order consistent for sorted containers.
bool OMExpressionLValueToken::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueToken* otherVariable = dynamic_cast<const OMExpressionLValueToken*>(&other);
        SANITY_CHECK(otherVariable);
        if (fToken != otherVariable->fToken) {
            // Compared as signed 32-bit numbers, the same reading of the token that hash uses. The
            // order thus follows the numbering of the tokens and not their texts, and renumbering
            // them changes it.
            retVal = static_cast<int32_t>(fToken) < static_cast<int32_t>(otherVariable->fToken);
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
