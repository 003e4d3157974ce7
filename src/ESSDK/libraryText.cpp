// Base64 and salted AES encryption of strings for host scripts. Plain texts travel between host
// and library as quoted string literals, Base64 and encrypted texts bare. These functions run on
// the host's thread and touch no runtime object, so they take no lock.

#include "ESSDK/library.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlOutfitter/VtlCrypto.h"
#include "VtlUtils/VtlUtils.h"

using namespace Vtl;

namespace {

// The key and the IV of encryptStr and decryptStr: both quoted; without an IV (or with an empty
// one) the key serves as IV. False (logged) for a wrong argument.
bool readKeyAndIV(TaggedData* argv, long in_argc, std::string& key, std::string& iv)
{
    bool retVal = false;
    VTL_TRY
        const TaggedData& arg1 = argv[1];
        SANITY_CHECK(arg1.type == 4);
        const std::string quotedKey = argString(arg1);
        SANITY_CHECK(! quotedKey.empty());
        key = Utils::dequoteString(quotedKey);
        iv = key;
        if (in_argc == 3) {
            const TaggedData& arg2 = argv[2];
            SANITY_CHECK(arg2.type == 4);
            iv = Utils::dequoteString(argString(arg2));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace

long base64encode(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 1);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        const std::string quotedPlainText = argString(arg0);
        SANITY_CHECK(! quotedPlainText.empty());
        const std::string plainText = Utils::dequoteString(quotedPlainText);
        std::string base64;
        if (!plainText.empty()) {
            Crypto::Result encoded = Crypto::base64Encode(plainText);
            if (!encoded) {
                break;
            }
            base64 = *encoded;
        }
        SANITY_CHECK(! base64.empty());
        if (setResultString(result, base64)) {
            retVal = kESErrOK;
        }
    VTL_CATCH
    return retVal;
}

long base64decode(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 1);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        const std::string base64 = argString(arg0);
        SANITY_CHECK(! base64.empty());
        // A text that does not decode is a failure, which the crypto utilities have logged: not the
        // empty text.
        Crypto::Result decoded = Crypto::base64Decode(base64);
        if (!decoded) {
            break;
        }
        if (setResultString(result, Utils::enquoteString(*decoded, '"'))) {
            retVal = kESErrOK;
        }
    VTL_CATCH
    return retVal;
}

long encryptStr(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 2 || in_argc == 3);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        const std::string quotedPlainText = argString(arg0);
        SANITY_CHECK(! quotedPlainText.empty());
        const std::string plainText = Utils::dequoteString(quotedPlainText);
        std::string key;
        std::string iv;
        if (!readKeyAndIV(argv, in_argc, key, iv)) {
            break;
        }
        Crypto::Result salted = Crypto::encryptAESSalted(plainText, key, iv);
        if (!salted) {
            break;
        }
        const std::string& rawResult = *salted;
        SANITY_CHECK(! rawResult.empty());
        Crypto::Result encoded = Crypto::base64Encode(rawResult);
        SANITY_CHECK_AS("! result.empty()", encoded && ! encoded->empty());
        const std::string& encrypted = *encoded;
        if (setResultString(result, encrypted)) {
            retVal = kESErrOK;
        }
    VTL_CATCH
    return retVal;
}

long decryptStr(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 2 || in_argc == 3);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        const std::string quotedEncryptedBase64 = argString(arg0);
        SANITY_CHECK(! quotedEncryptedBase64.empty());
        const std::string encryptedBase64 = Utils::dequoteString(quotedEncryptedBase64);
        std::string key;
        std::string iv;
        if (!readKeyAndIV(argv, in_argc, key, iv)) {
            break;
        }
        // Failures of the outer Base64 and of the decryption have been logged by the crypto
        // utilities; they are failures, not an empty plain text.
        Crypto::Result rawEncrypted = Crypto::base64Decode(encryptedBase64);
        if (!rawEncrypted) {
            break;
        }
        Crypto::Result decrypted = Crypto::decryptAESSalted(*rawEncrypted, key, iv);
        if (!decrypted) {
            break;
        }
        if (setResultString(result, Utils::enquoteString(*decrypted, '"'))) {
            retVal = kESErrOK;
        }
    VTL_CATCH
    return retVal;
}
