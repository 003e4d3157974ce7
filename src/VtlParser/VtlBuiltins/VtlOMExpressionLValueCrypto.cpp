/*
 * Gives scripts Base64 coding, salted AES encryption and decryption, and self-signed code-signing
 * certificates, all by way of the installed IScriptCrypto object. Each built-in starts from an
 * undefined result, converts its arguments to text or numbers, and hands the utility's optional
 * text to setCryptoResult. Leaving the VTL_TRY block early with a break therefore gives the script
 * undefined. The two Base64 built-ins share base64Coded and the two AES ones share cryptAESSalted,
 * so a change in either helper affects both directions.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlValueWork.h"
#include "VtlParser/VtlBuiltins/VtlScriptCrypto.h"

namespace Vtl {

namespace {

// A utility's text becomes the String result (an empty text included); a failure of the utility,
// already logged there, is a script error and leaves the result undefined.
void setCryptoResult(const OMStoredPtr& retVal, const IScriptCrypto::Result& text, const char* failure)
{
    if (! text) {
        OMNode::logScriptError(failure);
        return;
    }
    // A text beyond the bound is dropped and the result stays undefined; no message is logged from
    // here. The test has to follow the one above, because text can be dereferenced only once it is
    // known to hold a value.
    if (! ValueWork::isWithinTextBound(text->size())) {
        return;
    }
    retVal->set(*text);
}

// The installed utilities; without them every call fails (logged here once per call).
IScriptCrypto& crypto()
{
    // The overrides all end in none(), whose nullopt sends setCryptoResult down its failure path,
    // so the built-ins need no null check of their own.
    struct NoCrypto : public IScriptCrypto {
        Result none()
        {
            LOG_ERROR("no cryptographic utilities in this program");
            return std::nullopt;
        }
        Result base64Encode(const std::string&) override { return none(); }
        Result base64Decode(const std::string&) override { return none(); }
        Result encryptAESSalted(const std::string&, const std::string&, const std::string&) override { return none(); }
        Result decryptAESSalted(const std::string&, const std::string&, const std::string&) override { return none(); }
        Result createSelfSignedCodeSignCertificate(const std::string&, const std::string&, const std::string&,
                                                   const std::string&, double) override
        {
            return none();
        }
    };
    // Static because a reference to it leaves the function. The installed pointer is fetched again
    // on each call, so utilities installed later are used from the next call on.
    static NoCrypto fNoCrypto;
    IScriptCrypto* installed = IScriptCrypto::get();
    return installed ? *installed : fNoCrypto;
}

// The text of the one argument Base64 encoded or decoded. The coding of no bytes is no text; the
// utilities refuse an empty input.
IOMNodePtr base64Coded(OMExpressionLValueResolution& resolution,
                       IScriptCrypto::Result (IScriptCrypto::*code)(const std::string&), const char* failure)
{
    OMStoredPtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        ValueWork work;
        const std::string text = OMAccessor(thisNode).getAsString();
        // Tested right after the conversion: once work is stopped, the text is neither returned as
        // the empty result nor passed to the utility.
        if (ValueWork::isStopped()) {
            break;
        }
        if (text.empty()) {
            retVal->set(text);
            break;
        }
        // The member pointer names a virtual function, so this one line reaches the installed
        // object's own encoder or decoder, whichever the caller chose.
        setCryptoResult(retVal, (crypto().*code)(text), failure);
    VTL_CATCH
    return retVal;
}

} // namespace

IOMNodePtr OMExpressionLValueToken::ftn_base64encode(AccessType, const OMScopePtr&,
                                                     OMExpressionLValueResolution& resolution) const
{
    return base64Coded(resolution, &IScriptCrypto::base64Encode, "base64encode failed");
}

IOMNodePtr OMExpressionLValueToken::ftn_base64decode(AccessType, const OMScopePtr&,
                                                     OMExpressionLValueResolution& resolution) const
{
    return base64Coded(resolution, &IScriptCrypto::base64Decode, "invalid Base64 text");
}

// Argument 0 is the text, argument 1 the required aesKey and argument 2 an optional further key.
// isEncrypt selects the utility and the wording of the script errors; the argument rules are the
// same in both directions.
IOMNodePtr OMExpressionLValueToken::cryptAESSalted(OMExpressionLValueResolution& resolution, bool isEncrypt) const
{
    OMStoredPtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        // Without a key the text of the undefined value would serve as one, a key everyone knows.
        if (resolution.getArgumentCount() < 2) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        IOMNodePtr aesKeyNode = resolution.getArgNode(1);
        SANITY_CHECK(aesKeyNode);
        IOMNodePtr keyNode = resolution.getArgNode(2);
        SANITY_CHECK(keyNode);
        const std::string text = OMAccessor(thisNode).getAsString();
        const std::string aesKey = OMAccessor(aesKeyNode).getAsString();
        // An undefined third argument falls back to aesKey. Arguments "t" and "k" pass "t", "k",
        // "k" to the utility, while "t", "k" and "s" pass "t", "k", "s". The test is on the type,
        // so an empty string given as third argument does not fall back.
        const std::string key = keyNode->getType() == OMType::Undefined ? aesKey : OMAccessor(keyNode).getAsString();
        // An empty key is a key everyone knows as well.
        if (aesKey.empty()) {
            OMNode::logScriptError(isEncrypt ? "encrypt refused: the key is empty" : "decrypt refused: the key is empty");
            break;
        }
        if (isEncrypt) {
            setCryptoResult(retVal, crypto().encryptAESSalted(text, aesKey, key), "encrypt failed");
        } else {
            setCryptoResult(retVal, crypto().decryptAESSalted(text, aesKey, key), "decrypt failed");
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_encrypt(AccessType, const OMScopePtr&,
                                                OMExpressionLValueResolution& resolution) const
{
    return cryptAESSalted(resolution, true);
}

IOMNodePtr OMExpressionLValueToken::ftn_decrypt(AccessType, const OMScopePtr&,
                                                OMExpressionLValueResolution& resolution) const
{
    return cryptAESSalted(resolution, false);
}

// Arguments 0 to 4 are organisation, common name, country code, password and lifetime. The first
// four go to the utility as plain text; the lifetime alone is checked here.
IOMNodePtr OMExpressionLValueToken::ftn_createSelfSignedCodeSignCertificate(
    AccessType, const OMScopePtr&, OMExpressionLValueResolution& resolution) const
{
    OMStoredPtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const std::string organisation = OMAccessor(thisNode).getAsString();
        IOMNodePtr commonNameNode = resolution.getArgNode(1);
        SANITY_CHECK(commonNameNode);
        const std::string commonName = OMAccessor(commonNameNode).getAsString();
        IOMNodePtr countryCodeNode = resolution.getArgNode(2);
        SANITY_CHECK(countryCodeNode);
        const std::string countryCode = OMAccessor(countryCodeNode).getAsString();
        IOMNodePtr passwordNode = resolution.getArgNode(3);
        SANITY_CHECK(passwordNode);
        const std::string password = OMAccessor(passwordNode).getAsString();
        IOMNodePtr lifeTimeNode = resolution.getArgNode(4);
        SANITY_CHECK(lifeTimeNode);
        // Whole seconds; a lifetime without a 32-bit integral part has no meaning.
        const double lifeTime = std::trunc(OMAccessor(lifeTimeNode).getAsNum());
        // The fraction is cut off before the range test, so 3600.9 becomes 3600 and 2147483647.5
        // still passes as 2147483647, while 2147483648 is refused. isfinite is needed for NaN,
        // which would slip through both comparisons because each is false for it.
        if (! std::isfinite(lifeTime) || lifeTime < std::numeric_limits<int32_t>::min() ||
            lifeTime > std::numeric_limits<int32_t>::max()) {
            OMNode::logScriptError("invalid lifeTime");
            break;
        }
        setCryptoResult(retVal,
                        crypto().createSelfSignedCodeSignCertificate(organisation, commonName, countryCode,
                                                                     password, lifeTime),
                        "createSelfSignedCodeSignCertificate failed");
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
