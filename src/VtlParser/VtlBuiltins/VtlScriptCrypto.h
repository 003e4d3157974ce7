#ifndef VTL_SCRIPT_CRYPTO_H
#define VTL_SCRIPT_CRYPTO_H

#include <optional>
#include <string>

namespace Vtl {

// The cryptographic utilities that the built-ins hand to scripts. They live with HTTP and the host
// face, far above the built-ins, and install themselves when the runtime is loaded; without them
// (a program of the lower layers alone) there are none. Each answer is the utility's text, or
// nothing when it failed (logged by the utility).
class IScriptCrypto {
public:
    typedef std::optional<std::string> Result;

    virtual ~IScriptCrypto() = default;

    // The installed utilities; null when there are none.
    static IScriptCrypto* get() { return fInstalled; }
    static void install(IScriptCrypto* crypto) { fInstalled = crypto; }

    virtual Result base64Encode(const std::string& plainText) = 0;
    virtual Result base64Decode(const std::string& encoded) = 0;
    virtual Result encryptAESSalted(const std::string& plainText, const std::string& aesKey,
                                    const std::string& iv) = 0;
    virtual Result decryptAESSalted(const std::string& encrypted, const std::string& aesKey,
                                    const std::string& iv) = 0;
    virtual Result createSelfSignedCodeSignCertificate(const std::string& organization, const std::string& commonName,
                                                       const std::string& countryCode, const std::string& password,
                                                       double lifeTimeSeconds) = 0;

private:
    static inline IScriptCrypto* fInstalled = nullptr;
};

} // namespace Vtl

#endif
