/*
 * Keeps two static maps that mirror each other, from a token to its spelling and from a spelling
 * to its token, and answers lookups in both directions. The maps are filled on first use:
 * strToToken and tokenToStr each call initTokens when the map they read is empty, and initTokens
 * enters its fixed list through defineToken. Because defineToken writes both maps, whichever
 * lookup comes first prepares the other one too. A lookup that finds nothing gives a fallback
 * value and does not report a failure.
 */
#include "VtlParser/VtlValues/VtlOMStored.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

std::map<Token, std::string> OMStored::fTokenToStrMap;
// The inverse of fTokenToStrMap. An entry added to one map alone would make the two lookups
// disagree, so additions go through defineToken.
std::unordered_map<std::string, Token> OMStored::fStrToTokenMap;

// Enters one pair and returns true only when both its token and its spelling are new: a token has
// one spelling, and a spelling belongs to one token.
bool OMStored::defineToken(Token token, const std::string& tokenStr)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fTokenToStrMap.find(token) == fTokenToStrMap.end());
        // Tested before either map is written, so that a pair refused for its spelling alone does
        // not leave its token behind in fTokenToStrMap.
        SANITY_CHECK(fStrToTokenMap.find(tokenStr) == fStrToTokenMap.end());
        fTokenToStrMap[token] = tokenStr;
        fStrToTokenMap[tokenStr] = token;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Keywords and literal names first (with length and quit), then the other built-ins.
bool OMStored::initTokens()
{
    // Stays false until the last definition has gone through. A second call on filled maps gives
    // false too, because "break" is already entered, so the lookups test for an empty map before
    // they call this.
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(defineToken(Token::_break, "break"));
        SANITY_CHECK(defineToken(Token::_debugger, "debugger"));
        SANITY_CHECK(defineToken(Token::_do, "do"));
        SANITY_CHECK(defineToken(Token::_else, "else"));
        SANITY_CHECK(defineToken(Token::_false, "false"));
        SANITY_CHECK(defineToken(Token::_for, "for"));
        SANITY_CHECK(defineToken(Token::_function, "function"));
        SANITY_CHECK(defineToken(Token::_if, "if"));
        SANITY_CHECK(defineToken(Token::_length, "length"));
        SANITY_CHECK(defineToken(Token::_NaN, "NaN"));
        SANITY_CHECK(defineToken(Token::_null, "null"));
        SANITY_CHECK(defineToken(Token::_quit, "quit"));
        SANITY_CHECK(defineToken(Token::_return, "return"));
        SANITY_CHECK(defineToken(Token::_true, "true"));
        SANITY_CHECK(defineToken(Token::_typeof, "typeof"));
        SANITY_CHECK(defineToken(Token::_undefined, "undefined"));
        SANITY_CHECK(defineToken(Token::_var, "var"));
        SANITY_CHECK(defineToken(Token::_while, "while"));
        SANITY_CHECK(defineToken(Token::_abs, "abs"));
        SANITY_CHECK(defineToken(Token::_base64decode, "base64decode"));
        SANITY_CHECK(defineToken(Token::_base64encode, "base64encode"));
        SANITY_CHECK(defineToken(Token::_createSelfSignedCodeSignCertificate, "createSelfSignedCodeSignCertificate"));
        SANITY_CHECK(defineToken(Token::_decrypt, "decrypt"));
        SANITY_CHECK(defineToken(Token::_dirCreate, "dirCreate"));
        SANITY_CHECK(defineToken(Token::_dirDelete, "dirDelete"));
        SANITY_CHECK(defineToken(Token::_dirExists, "dirExists"));
        SANITY_CHECK(defineToken(Token::_dirScan, "dirScan"));
        SANITY_CHECK(defineToken(Token::_encrypt, "encrypt"));
        SANITY_CHECK(defineToken(Token::_enquote, "enquote"));
        // Lookups compare whole strings, so a spelling may be the beginning of another: "eval" and
        // "evalScript" do not disturb each other, and their order here does not matter.
        SANITY_CHECK(defineToken(Token::_eval, "eval"));
        SANITY_CHECK(defineToken(Token::_evalScript, "evalScript"));
        // A token of its own, not a second spelling of _quit: defineToken would refuse a token
        // that already has a spelling.
        SANITY_CHECK(defineToken(Token::_exit, "exit"));
        SANITY_CHECK(defineToken(Token::_fileClose, "fileClose"));
        SANITY_CHECK(defineToken(Token::_fileDelete, "fileDelete"));
        SANITY_CHECK(defineToken(Token::_fileExists, "fileExists"));
        SANITY_CHECK(defineToken(Token::_fileOpen, "fileOpen"));
        SANITY_CHECK(defineToken(Token::_fileRead, "fileRead"));
        SANITY_CHECK(defineToken(Token::_fileWrite, "fileWrite"));
        SANITY_CHECK(defineToken(Token::_getEnv, "getEnv"));
        SANITY_CHECK(defineToken(Token::_indexOf, "indexOf"));
        SANITY_CHECK(defineToken(Token::_isNaN, "isNaN"));
        SANITY_CHECK(defineToken(Token::_keys, "keys"));
        SANITY_CHECK(defineToken(Token::_logError, "logError"));
        SANITY_CHECK(defineToken(Token::_logMessage, "logMessage"));
        SANITY_CHECK(defineToken(Token::_logNote, "logNote"));
        SANITY_CHECK(defineToken(Token::_logTrace, "logTrace"));
        SANITY_CHECK(defineToken(Token::_logWarning, "logWarning"));
        SANITY_CHECK(defineToken(Token::_output, "output"));
        SANITY_CHECK(defineToken(Token::_parentPath, "parentPath"));
        SANITY_CHECK(defineToken(Token::_parseFloat, "parseFloat"));
        SANITY_CHECK(defineToken(Token::_parseInt, "parseInt"));
        SANITY_CHECK(defineToken(Token::_parseScript, "parseScript"));
        SANITY_CHECK(defineToken( Token::_pathSegmentFromLeft, "pathSegmentFromLeft"));
        SANITY_CHECK(defineToken( Token::_pathSegmentFromRight, "pathSegmentFromRight"));
        SANITY_CHECK(defineToken(Token::_pop, "pop"));
        SANITY_CHECK(defineToken(Token::_push, "push"));
        SANITY_CHECK(defineToken(Token::_readFile, "readFile"));
        SANITY_CHECK(defineToken(Token::_reference, "reference"));
        SANITY_CHECK(defineToken(Token::_scriptFilePath, "scriptFilePath"));
        SANITY_CHECK(defineToken(Token::_sendData, "sendData"));
        SANITY_CHECK(defineToken(Token::_setDataRequestCallBack, "setDataRequestCallBack"));
        SANITY_CHECK(defineToken(Token::_size, "size"));
        SANITY_CHECK(defineToken(Token::_sqr, "sqr"));
        SANITY_CHECK(defineToken(Token::_sqrt, "sqrt"));
        SANITY_CHECK(defineToken(Token::_stdErr, "stdErr"));
        SANITY_CHECK(defineToken(Token::_stdIn, "stdIn"));
        SANITY_CHECK(defineToken(Token::_stdOut, "stdOut"));
        SANITY_CHECK(defineToken(Token::_stringify, "stringify"));
        SANITY_CHECK(defineToken(Token::_substr, "substr"));
        SANITY_CHECK(defineToken(Token::_sysInfo, "sysInfo"));
        SANITY_CHECK(defineToken(Token::_toLowerCase, "toLowerCase"));
        SANITY_CHECK(defineToken(Token::_toString, "toString"));
        SANITY_CHECK(defineToken(Token::_toUpperCase, "toUpperCase"));
        SANITY_CHECK(defineToken(Token::_writeFile, "writeFile"));
        SANITY_CHECK(defineToken(Token::_yield, "yield"));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Gives the token spelled exactly like tokenStr, or Token::_none when there is none, as for a
// script's own variable names. Case counts: "NaN" gives Token::_NaN, while "nan" gives
// Token::_none.
Token OMStored::strToToken(const std::string& tokenStr)
{
    Token retVal = Token::_none;
    VTL_TRY
        if (fStrToTokenMap.empty()) {
            initTokens();
        }
        auto found = fStrToTokenMap.find(tokenStr);
        if (found != fStrToTokenMap.end()) {
            retVal = found->second;
        }
    VTL_CATCH
    return retVal;
}

const std::string& OMStored::tokenToStr(Token token)
{
    // A pointer, because a reference could not be redirected once the entry is found. It starts at
    // a string that outlives the call, so a token without an entry, such as Token::_none, still
    // yields a valid reference.
    const std::string* retVal = &Utils::EMPTY_STR;
    VTL_TRY
        if (fTokenToStrMap.empty()) {
            initTokens();
        }
        auto found = fTokenToStrMap.find(token);
        if (found != fTokenToStrMap.end()) {
            // Points into the map itself, without a copy. Entries of a std::map do not move when
            // others are inserted, so the returned reference stays good as long as this entry is
            // not erased.
            retVal = &found->second;
        }
    VTL_CATCH
    return *retVal;
}

} // namespace Vtl
