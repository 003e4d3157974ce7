/*
 * Encrypts and decrypts strings with AES-256 and RSA, converts to and from Base64, and builds a
 * self-signed certificate, all through OpenSSL. Operations that yield data return a Result that
 * stays empty on failure, so an empty string can still be a success. encrypt combines the parts: a
 * fresh AES key and IV encrypt the text, RSA encrypts the key and IV, and both go out as one
 * Base64 text, which decrypt splits again. The salted methods use the caller's AES key and put
 * random characters before the text. initialize_openssl has to run before other OpenSSL calls, as
 * it loads the provider and empties the thread's error queue.
 */
#include "VtlOutfitter/VtlCrypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "VtlLogger/VtlLogger.h"
#include "VtlOutfitter/VtlOpenSSLOwners.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// Key and IV together make the 48 bytes that encrypt puts into the RSA block and decrypt requires
// there.
constexpr size_t AES_KEY_SIZE = 32;
constexpr size_t AES_IV_SIZE = 16;
// Counts characters, not random bytes: 16 random bytes become 32 hexadecimal digits. The output
// does not record this length, so a change makes existing salted texts unreadable.
constexpr size_t SALT_SIZE = 32;
// The RSA block of a 2048-bit key, which the hybrid format splits off after exactly this many bytes.
constexpr size_t RSA_BLOCK_SIZE = 256;

// OpenSSL counts lengths in int. Every input is bounded well below that, so the casts to int stay
// exact and Base64 of the largest binary input still fits: a clear error instead of an overflow.
constexpr size_t MAX_BINARY_SIZE = (size_t(1) << 30) + 1024;
// Comes to (1073742848 + 2) / 3 * 4 = 1431657132, below the int maximum of 2147483647. The 1024
// bytes above 2^30 leave room for the salt or the RSA block beside a text of 2^30 bytes.
constexpr size_t MAX_BASE64_SIZE = (MAX_BINARY_SIZE + 2) / 3 * 4;

// The provider stays loaded for the life of the process; the pointer keeps it reachable.
OSSL_PROVIDER* gDefaultProvider = nullptr;
std::once_flag gOpenSSLOnce;

// Once this returns, call_once does not run it again, even when the load gave null.
void loadDefaultProvider()
{
    VTL_TRY
        OSSL_PROVIDER* default_prov = OSSL_PROVIDER_load(nullptr, "default");
        gDefaultProvider = default_prov;
        SANITY_CHECK(default_prov);
    VTL_CATCH
}

// Logs the oldest entry of this thread's OpenSSL error queue, if any, for the operation named.
void reportCryptoError(const char* file, int line, const char* function)
{
    try {
        // ERR_get_error also removes the entry it returns, whether or not the log level lets it
        // through. An inner operation that reported its error thus does not leave that entry for
        // the outer one to report again. An empty queue gives 0, so the call is harmless after a
        // success.
        unsigned long errorCode = ERR_get_error();
        if (errorCode != 0 && getLogLevel() >= Logger::LOG_LEVEL_ERROR) {
            char buffer[1024] = {};
            ERR_error_string_n(errorCode, buffer, sizeof buffer);
            logError(file, line, function, Utils::stringWithFormat("crypto error %s", buffer).c_str());
        }
    } catch (const std::exception& exception) {
        logThrows(file, line, function, exception.what());
    }
}

// A macro, so that the file, line and function logged are those of the place of use. It stands
// after VTL_CATCH, where a break out of the block still reaches it.
#define REPORT_CRYPTO_ERROR() reportCryptoError(__FILE__, __LINE__, __PRETTY_FUNCTION__)

// Key and IV strings taken byte for byte, cut or filled up with zero bytes.
void fillKeyMaterial(unsigned char* out, size_t size, const std::string& text)
{
    // A 5-byte key becomes its 5 bytes and 27 zero bytes, and a 40-byte key loses its last 8.
    // Encryption and decryption share this rule, and changing it would make existing texts
    // unreadable.
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), std::min(size, text.size()));
}

// AES-256-CFB128 over the buffer in place: a stream mode writes exactly as many bytes as it reads,
// and the final step writes none. An empty key or IV is refused as decryption refuses it: filled
// up with zero bytes it would be a key that everyone knows.
bool encryptAESInPlace(std::string& encrypted, const std::string& in_aesKey, const std::string& in_iv)
{
    bool retVal = false;
    VTL_TRY
        const std::string& in_plainText = encrypted;
        SANITY_CHECK(! in_aesKey.empty());
        SANITY_CHECK(! in_iv.empty());
        SANITY_CHECK(in_plainText.size() <= MAX_BINARY_SIZE);
        unsigned char aesKey[AES_KEY_SIZE];
        unsigned char iv[AES_IV_SIZE];
        fillKeyMaterial(aesKey, sizeof aesKey, in_aesKey);
        fillKeyMaterial(iv, sizeof iv, in_iv);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        CipherCtxOwner ctxOwner(ctx);
        SANITY_CHECK(ctx);
        SANITY_CHECK(EVP_EncryptInit_ex( ctx, EVP_aes_256_cfb128(), nullptr, aesKey, iv) == 1);
        int encryptedLen = 0;
        int finalLen = 0;
        // in_plainText refers to encrypted itself, so input and output start at the same address,
        // which OpenSSL allows; buffers that overlap only partly are not allowed. An empty text
        // passes the checks above and stays empty.
        SANITY_CHECK(EVP_EncryptUpdate( ctx, reinterpret_cast<unsigned char*>(&encrypted[0]), &encryptedLen, reinterpret_cast<const unsigned char*>(in_plainText.c_str()), (int) in_plainText.length()) == 1);
        // encryptedLen is the full size here, so the address is that of the string's terminating
        // zero. That is acceptable only because a stream mode writes nothing in this step; a
        // padding mode would need a larger buffer.
        SANITY_CHECK(EVP_EncryptFinal_ex( ctx, reinterpret_cast<unsigned char*>(&encrypted[encryptedLen]), &finalLen) == 1);
        // The sizes must agree, since the string is not resized afterwards.
        SANITY_CHECK(encryptedLen + finalLen == (int) encrypted.size());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The decrypting counterpart, with the checks of decryptAES.
bool decryptAESInPlace(std::string& plainText, const std::string& in_aesKey, const std::string& in_iv)
{
    bool retVal = false;
    VTL_TRY
        const std::string& in_encrypted = plainText;
        // Encryption accepts an empty text, decryption does not: callers have to deal with an
        // empty cipher text themselves, as decrypt does.
        SANITY_CHECK(! in_encrypted.empty());
        SANITY_CHECK(! in_aesKey.empty());
        SANITY_CHECK(! in_iv.empty());
        SANITY_CHECK(in_encrypted.size() <= MAX_BINARY_SIZE);
        unsigned char aesKey[AES_KEY_SIZE];
        unsigned char iv[AES_IV_SIZE];
        fillKeyMaterial(aesKey, sizeof aesKey, in_aesKey);
        fillKeyMaterial(iv, sizeof iv, in_iv);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        CipherCtxOwner ctxOwner(ctx);
        SANITY_CHECK(ctx);
        // Decryption uses the same key and IV rules as encryption. CFB has no padding or check
        // value to test, so a wrong key still ends in success, with other bytes of the same
        // length.
        SANITY_CHECK(EVP_DecryptInit_ex( ctx, EVP_aes_256_cfb128(), nullptr, aesKey, iv) == 1);
        int plainTextLen = 0;
        int finalLen = 0;
        SANITY_CHECK(EVP_DecryptUpdate( ctx, reinterpret_cast<unsigned char*>(&plainText[0]), &plainTextLen, reinterpret_cast<const unsigned char*>(in_encrypted.c_str()), (int) in_encrypted.length()) == 1);
        SANITY_CHECK(EVP_DecryptFinal_ex( ctx, reinterpret_cast<unsigned char*>(&plainText[plainTextLen]), &finalLen) == 1);
        SANITY_CHECK(plainTextLen + finalLen == (int) plainText.size());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// "=" may only pad: in the last place, or in the last two.
bool isPaddingOnlyAtEnd(const std::string& encoded)
{
    // In "QQ==" the first "=" is at 2 = size - 2 and the last character is "=" too, so it passes.
    // In "Q=Q=" it is at 1, which fits neither place. Text without "=" passes as well.
    const size_t firstPad = encoded.find('=');
    const size_t size = encoded.size();
    return firstPad == std::string::npos || firstPad == size - 1 || (firstPad == size - 2 && encoded[size - 1] == '=');
}

// A pass phrase is never asked for: an encrypted key fails instead of prompting on a terminal.
int refusePassword(char*, int, int, void*)
{
    // A negative length tells the PEM reader that there is no pass phrase. With a null callback
    // OpenSSL would use its own, which prompts.
    return -1;
}

// Expects PEM text of the kind in_isPublicKey names. Returns null when it cannot be read.
// Otherwise the caller takes over the key: encryptRSA and decryptRSA hand it to a PKeyOwner at
// once. The BIO reads the memory of in_key without copying it, so it must not outlive the string.
EVP_PKEY* readKey(const std::string& in_key, bool in_isPublicKey)
{
    EVP_PKEY* pkey = nullptr;
    VTL_TRY
        // Read up to the first zero byte.
        BIO* bio = BIO_new_mem_buf(in_key.c_str(), -1);
        BIOOwner bioOwner(bio);
        SANITY_CHECK(bio);
        pkey = in_isPublicKey ? PEM_read_bio_PUBKEY(bio, nullptr, refusePassword, nullptr)
                              : PEM_read_bio_PrivateKey(bio, nullptr, refusePassword, nullptr);
        SANITY_CHECK(pkey);
    VTL_CATCH
    return pkey;
}

// 32 random lowercase hexadecimal characters.
std::optional<std::string> makeSalt()
{
    std::optional<std::string> retVal;
    VTL_TRY
        unsigned char randomBytes[SALT_SIZE / 2];
        SANITY_CHECK(RAND_bytes(randomBytes, (int) sizeof randomBytes) == 1);
        std::string salt;
        salt.reserve(SALT_SIZE);
        for (unsigned char byte : randomBytes) {
            // Each byte has to give two digits, a 5 as much as a 200. Otherwise the salt would be
            // shorter than the SALT_SIZE characters that decryptAESSalted cuts off.
            salt += Utils::intToHexString(byte, 2);
        }
        retVal = std::move(salt);
    VTL_CATCH
    return retVal;
}

} // namespace

// The queue is emptied first, so that REPORT_CRYPTO_ERROR logs an error of the current operation
// and not a leftover of earlier code on this thread. Nested operations call this too and drop what
// the outer one has queued, so an outer error that matters must be reported before the nested
// call.
void Crypto::initialize_openssl()
{
    ERR_clear_error();
    try {
        std::call_once(gOpenSSLOnce, loadDefaultProvider);
    } catch (const std::exception& exception) {
        logThrows(__FILE__, __LINE__, __PRETTY_FUNCTION__, exception.what());
    }
}

// Refuses an empty text, so there is no Result for it, whereas encrypting an empty text is
// allowed.
Crypto::Result Crypto::base64Encode(const std::string& in_plainText)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        SANITY_CHECK(! in_plainText.empty());
        SANITY_CHECK(in_plainText.size() <= MAX_BINARY_SIZE);
        // Three bytes become four characters, rounded up: 5 bytes give (5 + 2) / 3 * 4 = 8.
        // EVP_EncodeBlock also writes a zero byte after the last character, which falls on the
        // string's own terminator.
        std::string encoded((in_plainText.size() + 2) / 3 * 4, '\0');
        const int encodedLength = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                                  reinterpret_cast<const unsigned char*>(in_plainText.data()),
                                                  (int) in_plainText.size());
        SANITY_CHECK(encodedLength == (int) encoded.size());
        retVal = std::move(encoded);
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

Crypto::Result Crypto::base64Decode(const std::string& in_encoded)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        SANITY_CHECK(! in_encoded.empty());
        // Base64 comes in groups of four, so the two lowest bits of the size must be 0. With the
        // empty text refused above, at least four characters are left for the index arithmetic
        // below.
        SANITY_CHECK((in_encoded.size() & 0x03) == 0);
        SANITY_CHECK(in_encoded.size() <= MAX_BASE64_SIZE);
        // Checked here because the block decoder takes "=" as a zero value wherever it stands.
        VERIFY(isPaddingOnlyAtEnd(in_encoded));
        std::string decoded(in_encoded.size() / 4 * 3, '\0');
        // -1 for characters outside the alphabet; a shorter count when blanks at either end were skipped.
        const int decodedLength = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[0]),
                                                  reinterpret_cast<const unsigned char*>(in_encoded.data()),
                                                  (int) in_encoded.size());
        VERIFY(decodedLength == (int) decoded.size());
        // The block decoder writes padding as zero bytes.
        size_t padding = 0;
        if (in_encoded[in_encoded.size() - 1] == '=') {
            padding = in_encoded[in_encoded.size() - 2] == '=' ? 2 : 1;
        }
        // "QQ==" decodes to three bytes, 65, 0 and 0. Its padding of 2 cuts the string to the
        // single byte "A". Without this step the text would end in zero bytes that were never
        // encoded.
        decoded.erase(decoded.size() - padding);
        retVal = std::move(decoded);
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

// Works on a copy, so the caller's text stays as it is. The result is raw bytes, as many as the
// text has, not Base64, and may contain zero bytes.
Crypto::Result Crypto::encryptAES(const std::string& in_plainText, const std::string& in_aesKey,
                                  const std::string& in_iv)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        std::string encrypted(in_plainText);
        if (encryptAESInPlace(encrypted, in_aesKey, in_iv)) {
            retVal = std::move(encrypted);
        }
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

// The key text also serves as the IV, of which fillKeyMaterial takes the first 16 bytes.
// Decryption must make the same choice, as the two-argument decryptAES does.
Crypto::Result Crypto::encryptAES(const std::string& in_plainText, const std::string& in_aesKey)
{
    return encryptAES(in_plainText, in_aesKey, in_aesKey);
}

// Takes the raw bytes of encryptAES, not Base64. The IV is not part of them, so the caller must
// supply the one used for encryption.
Crypto::Result Crypto::decryptAES(const std::string& in_encrypted, const std::string& in_aesKey,
                                  const std::string& in_iv)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        std::string plainText(in_encrypted);
        if (decryptAESInPlace(plainText, in_aesKey, in_iv)) {
            retVal = std::move(plainText);
        }
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

Crypto::Result Crypto::decryptAES(const std::string& in_encrypted, const std::string& in_aesKey)
{
    return decryptAES(in_encrypted, in_aesKey, in_aesKey);
}

// The salt and the text are encrypted as one string and then put into Base64: a text of 10 bytes
// makes 42 bytes and so 56 characters. In CFB each block depends on the cipher text before it, so
// the random salt changes all that follows, even under the same key and IV.
Crypto::Result Crypto::encryptAESSalted(const std::string& in_plainText, const std::string& in_aesKey,
                                        const std::string& in_iv)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        std::optional<std::string> salt = makeSalt();
        // Without random bytes there is no result at all, rather than a text without its salt.
        if (! salt) {
            break;
        }
        std::string saltedString;
        saltedString.reserve(SALT_SIZE + in_plainText.size());
        saltedString += *salt;
        saltedString += in_plainText;
        // Encrypted where it stands: large texts need one buffer fewer.
        if (! encryptAESInPlace(saltedString, in_aesKey, in_iv.empty() ? in_aesKey : in_iv)) {
            break;
        }
        retVal = base64Encode(saltedString);
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

Crypto::Result Crypto::encryptAESSalted(const std::string& in_plainText, const std::string& in_aesKey)
{
    return encryptAESSalted(in_plainText, in_aesKey, in_aesKey);
}

// Undoes encryptAESSalted in reverse order: Base64, then AES, then the salt. The salt is dropped
// without a look at its content.
Crypto::Result Crypto::decryptAESSalted(const std::string& in_encrypted, const std::string& in_aesKey,
                                        const std::string& in_iv)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        Result decoded = base64Decode(in_encrypted);
        if (! decoded) {
            break;
        }
        // A reference into decoded, so decrypting and cutting happen in that buffer without
        // another copy of the text.
        std::string& saltedString = *decoded;
        if (! decryptAESInPlace(saltedString, in_aesKey, in_iv.empty() ? in_aesKey : in_iv)) {
            break;
        }
        // Anything shorter cannot hold a salt. Exactly 32 bytes stand for an empty text, which is
        // returned as an empty string and not as a failure.
        SANITY_CHECK(saltedString.size() >= 32);
        saltedString.erase(0, SALT_SIZE);
        retVal = std::move(saltedString);
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

Crypto::Result Crypto::decryptAESSalted(const std::string& in_encrypted, const std::string& in_aesKey)
{
    return decryptAESSalted(in_encrypted, in_aesKey, in_aesKey);
}

// in_isPublicKey says which kind of key in_key is; decryptRSA then needs the other half of the
// pair. OpenSSL's default PKCS#1 padding takes at least 11 bytes, so a 2048-bit key encrypts at
// most 256 - 11 = 245. Longer texts fail here and have to go through encrypt.
Crypto::Result Crypto::encryptRSA(const std::string& in_data, const std::string& in_key, bool in_isPublicKey)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        EVP_PKEY* pkey = readKey(in_key, in_isPublicKey);
        PKeyOwner pkeyOwner(pkey);
        if (! pkey) {
            break;
        }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        PKeyCtxOwner ctxOwner(ctx);
        SANITY_CHECK(ctx);
        // A private key encrypts by the raw signature operation (type-1 padding of the data itself).
        if (in_isPublicKey) {
            SANITY_CHECK(EVP_PKEY_encrypt_init(ctx) > 0);
        } else {
            SANITY_CHECK(EVP_PKEY_sign_init(ctx) > 0);
        }
        const unsigned char* data = reinterpret_cast<const unsigned char*>(in_data.data());
        // The first call has a null output and only asks for the buffer size. The second one
        // writes, and sets the length to the bytes it produced.
        size_t encryptedLength = 0;
        const int encryptLengthErrorCode = in_isPublicKey
            ? EVP_PKEY_encrypt(ctx, nullptr, &encryptedLength, data, in_data.size())
            : EVP_PKEY_sign(ctx, nullptr, &encryptedLength, data, in_data.size());
        SANITY_CHECK(encryptLengthErrorCode > 0);
        std::string encrypted(encryptedLength + 1, '\0');
        unsigned char* out = reinterpret_cast<unsigned char*>(&encrypted[0]);
        const int encryptErrorCode = in_isPublicKey
            ? EVP_PKEY_encrypt(ctx, out, &encryptedLength, data, in_data.size())
            : EVP_PKEY_sign(ctx, out, &encryptedLength, data, in_data.size());
        SANITY_CHECK(encryptErrorCode > 0);
        encrypted.resize(encryptedLength);
        retVal = std::move(encrypted);
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

// in_data must be the RSA block alone, so decrypt cuts it off before the call. The key is the
// other half of the pair given to encryptRSA.
Crypto::Result Crypto::decryptRSA(const std::string& in_data, const std::string& in_key, bool in_isPublicKey)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        EVP_PKEY* pkey = readKey(in_key, in_isPublicKey);
        PKeyOwner pkeyOwner(pkey);
        if (! pkey) {
            break;
        }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        PKeyCtxOwner ctxOwner(ctx);
        SANITY_CHECK(ctx);
        // A public key decrypts by recovering what the private key signed.
        if (in_isPublicKey) {
            SANITY_CHECK(EVP_PKEY_verify_recover_init(ctx) > 0);
        } else {
            SANITY_CHECK(EVP_PKEY_decrypt_init(ctx) > 0);
        }
        const unsigned char* data = reinterpret_cast<const unsigned char*>(in_data.data());
        size_t decryptedLength = 0;
        const int decryptLengthErrorCode = in_isPublicKey
            ? EVP_PKEY_verify_recover(ctx, nullptr, &decryptedLength, data, in_data.size())
            : EVP_PKEY_decrypt(ctx, nullptr, &decryptedLength, data, in_data.size());
        SANITY_CHECK(decryptLengthErrorCode > 0);
        // Sized by the upper bound that the first call gives, 256 for a 2048-bit key. The second
        // call sets the true length, 48 for a block made by encrypt, and the resize below cuts off
        // the rest.
        std::string decrypted(decryptedLength + 1, '\0');
        unsigned char* out = reinterpret_cast<unsigned char*>(&decrypted[0]);
        const int decryptErrorCode = in_isPublicKey
            ? EVP_PKEY_verify_recover(ctx, out, &decryptedLength, data, in_data.size())
            : EVP_PKEY_decrypt(ctx, out, &decryptedLength, data, in_data.size());
        SANITY_CHECK(decryptErrorCode > 0);
        decrypted.resize(decryptedLength);
        retVal = std::move(decrypted);
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

// Before Base64 the result is the RSA block followed by as many bytes as the text has: 100 bytes
// of text give 256 + 100 = 356 bytes and 476 characters. decrypt splits after exactly 256 bytes,
// so the key has to be a 2048-bit one.
Crypto::Result Crypto::encrypt(const std::string& in_plainText, const std::string& in_key, bool in_isPublicKey)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        std::string aesKey;
        std::string iv;
        // A new key and IV for every call, so the same text gives a different result each time.
        SANITY_CHECK(generateAESKeyAndIV(aesKey, iv));
        Result encrypted = encryptAES(in_plainText, aesKey, iv);
        if (! encrypted) {
            break;
        }
        // Key first, then IV: decrypt cuts the 48 bytes in this order.
        Result rsa = encryptRSA(aesKey + iv, in_key, in_isPublicKey);
        if (! rsa) {
            break;
        }
        *rsa += *encrypted;
        retVal = base64Encode(*rsa);
    VTL_CATCH
    return retVal;
}

Crypto::Result Crypto::decrypt(const std::string& in_encrypted, const std::string& in_key, bool in_isPublicKey)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        SANITY_CHECK(! in_encrypted.empty());
        SANITY_CHECK(! in_key.empty());
        Result decoded = base64Decode(in_encrypted);
        if (! decoded) {
            break;
        }
        const std::string& encrypted = *decoded;
        // The RSA block alone is what an empty plain text encrypts to.
        SANITY_CHECK(encrypted.size() >= 256);
        Result recovered = decryptRSA(encrypted.substr(0, RSA_BLOCK_SIZE), in_key, in_isPublicKey);
        if (! recovered) {
            break;
        }
        const std::string& rsa = *recovered;
        SANITY_CHECK(rsa.size() >= 48);
        // encrypt puts exactly the key and the IV in the block: a block that carries more was not
        // made by it (its extra bytes, or a lone block, would pass for a text).
        SANITY_CHECK(rsa.size() == 48);
        // decryptAES refuses an empty input, so an empty text is answered here. The RSA block has
        // been decrypted and measured by then, so 256 arbitrary bytes do not get this far merely
        // by their size.
        if (encrypted.size() == RSA_BLOCK_SIZE) {
            retVal = std::string();
            break;
        }
        // Bytes 0 to 31 are the key and 32 to 47 the IV. Both already have full length, so
        // fillKeyMaterial neither cuts nor fills them.
        retVal = decryptAES(encrypted.substr(RSA_BLOCK_SIZE), rsa.substr(0, AES_KEY_SIZE),
                            rsa.substr(AES_KEY_SIZE, AES_IV_SIZE));
    VTL_CATCH
    return retVal;
}

// decryptPrivate with the matching private key reads the result.
Crypto::Result Crypto::encryptPublic(const std::string& in_plainText, const std::string& in_key)
{
    return encrypt(in_plainText, in_key, true);
}

// Every holder of the public key can read the result through decryptPublic, so this does not keep
// the text secret from them.
Crypto::Result Crypto::encryptPrivate(const std::string& in_plainText, const std::string& in_key)
{
    return encrypt(in_plainText, in_key, false);
}

Crypto::Result Crypto::decryptPublic(const std::string& in_encrypted, const std::string& in_key)
{
    return decrypt(in_encrypted, in_key, true);
}

Crypto::Result Crypto::decryptPrivate(const std::string& in_encrypted, const std::string& in_key)
{
    return decrypt(in_encrypted, in_key, false);
}

// Both strings receive raw bytes that may include zeros, so their length must come from size().
// When this returns false they may be resized or partly filled and must not be used.
bool Crypto::generateAESKeyAndIV(std::string& out_aesKey, std::string& out_iv)
{
    bool retVal = false;
    VTL_TRY
        initialize_openssl();
        std::string& aesKey = out_aesKey;
        std::string& iv = out_iv;
        aesKey.resize(AES_KEY_SIZE);
        SANITY_CHECK(RAND_bytes(reinterpret_cast<unsigned char*>(&aesKey[0]), (int) aesKey.size()) == 1);
        iv.resize(AES_IV_SIZE);
        SANITY_CHECK(RAND_bytes(reinterpret_cast<unsigned char*>(&iv[0]), (int) iv.size()) == 1);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Returns the binary PKCS#12 data, with a new RSA key and its certificate under in_password; no
// file is written. The strings are passed as C strings, so each ends at its first zero byte.
Crypto::Result Crypto::createSelfSignedCodeSignCertificate(const std::string& in_organization,
                                                           const std::string& in_commonName,
                                                           const std::string& in_countryCode,
                                                           const std::string& in_password,
                                                           double in_lifeTimeSeconds)
{
    Result retVal;
    VTL_TRY
        initialize_openssl();
        // The lifetime comes from scripts as a number; the validity arithmetic is 32-bit on some
        // platforms, so anything else is refused rather than wrapped.
        VERIFY(! std::isnan(in_lifeTimeSeconds));
        // Cuts the fraction, so 3600.9 becomes 3600. Infinity survives this and fails the range
        // check below, which allows about 68 years either way. A negative lifetime passes and
        // gives a certificate that has already expired.
        const double lifeTimeSeconds = std::trunc(in_lifeTimeSeconds);
        VERIFY(lifeTimeSeconds >= std::numeric_limits<int32_t>::min() && lifeTimeSeconds <= std::numeric_limits<int32_t>::max());

        // The size travels through variable arguments and is read as size_t. A plain 2048 would be
        // an int, of the wrong width on 64-bit platforms.
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        PKeyOwner pkeyOwner(pkey);
        SANITY_CHECK(pkey);
        X509* x509Cert = X509_new();
        X509Owner certOwner(x509Cert);
        SANITY_CHECK(x509Cert);
        SANITY_CHECK(ASN1_INTEGER_set(X509_get_serialNumber(x509Cert), 1) == 1);
        SANITY_CHECK(X509_gmtime_adj(X509_getm_notBefore(x509Cert), 0));
        SANITY_CHECK(X509_gmtime_adj(X509_getm_notAfter(x509Cert), static_cast<long>(lifeTimeSeconds)));
        SANITY_CHECK(X509_set_pubkey(x509Cert, pkey) == 1);
        // Points into the certificate, so the entries added below go straight into its subject,
        // and it must not be freed separately.
        X509_NAME* name = X509_get_subject_name(x509Cert);
        // OpenSSL takes only a country code of exactly two characters, so any other length fails
        // here. The first -1 has the length measured, the second appends the entry at the end.
        SANITY_CHECK(X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(in_countryCode.c_str()), -1, -1, 0) == 1);
        SANITY_CHECK(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(in_organization.c_str()), -1, -1, 0) == 1);
        SANITY_CHECK(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(in_commonName.c_str()), -1, -1, 0) == 1);
        // Issuer and subject are the same name, as a self-signed certificate requires. The subject
        // must be complete by now, because the name is copied.
        SANITY_CHECK(X509_set_issuer_name(x509Cert, name) == 1);
        // Comes last, because the signature covers the fields set above: a later change would make
        // it invalid.
        SANITY_CHECK(X509_sign(x509Cert, pkey, EVP_sha256()) > 0);

        // The organization is also the friendly name of the entry. The zeros leave the encryption
        // algorithms and iteration counts to OpenSSL's defaults.
        PKCS12* p12 = PKCS12_create(in_password.c_str(), in_organization.c_str(), pkey, x509Cert, nullptr, 0, 0, 0, 0, 0);
        PKCS12Owner p12Owner(p12);
        SANITY_CHECK(p12);
        BIO* bio = BIO_new(BIO_s_mem());
        BIOOwner bioOwner(bio);
        SANITY_CHECK(bio);
        const int write_result = i2d_PKCS12_bio(bio, p12);
        SANITY_CHECK(write_result > 0);
        BUF_MEM* mem = nullptr;
        // The buffer still belongs to the BIO, so its bytes are copied into the result while bio
        // is alive. The copy goes by length, as the data is binary and may contain zero bytes.
        BIO_get_mem_ptr(bio, &mem);
        SANITY_CHECK(mem);
        SANITY_CHECK(mem->data);
        SANITY_CHECK(mem->length);
        retVal = std::string(mem->data, mem->length);
    VTL_CATCH
    REPORT_CRYPTO_ERROR();
    return retVal;
}

} // namespace Vtl
