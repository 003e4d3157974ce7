// The cryptographic utilities go to the built-ins that scripts call, when the runtime is loaded.

#include "VtlOutfitter/VtlCrypto.h"
#include "VtlParser/VtlBuiltins/VtlScriptCrypto.h"

namespace Vtl {

namespace {

class ScriptCrypto : public IScriptCrypto {
public:
    Result base64Encode(const std::string& plainText) override { return Crypto::base64Encode(plainText); }
    Result base64Decode(const std::string& encoded) override { return Crypto::base64Decode(encoded); }
    Result encryptAESSalted(const std::string& plainText, const std::string& aesKey, const std::string& iv) override
    {
        return Crypto::encryptAESSalted(plainText, aesKey, iv);
    }
    Result decryptAESSalted(const std::string& encrypted, const std::string& aesKey, const std::string& iv) override
    {
        return Crypto::decryptAESSalted(encrypted, aesKey, iv);
    }
    Result createSelfSignedCodeSignCertificate(const std::string& organization, const std::string& commonName,
                                               const std::string& countryCode, const std::string& password,
                                               double lifeTimeSeconds) override
    {
        return Crypto::createSelfSignedCodeSignCertificate(organization, commonName, countryCode, password,
                                                           lifeTimeSeconds);
    }
};

bool installScriptCrypto()
{
    // Never deleted: scripts may still run while the process exits.
    IScriptCrypto::install(new ScriptCrypto());
    return true;
}

const bool fIsScriptCryptoInstalled = installScriptCrypto();

} // namespace

} // namespace Vtl
