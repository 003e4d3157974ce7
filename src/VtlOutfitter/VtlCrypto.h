#ifndef VTL_CRYPTO_H
#define VTL_CRYPTO_H

#include <optional>
#include <string>

namespace Vtl {

// Static operations over OpenSSL 3. Every text is a byte sequence and may hold any byte value.
//
// A failed operation logs why and gives no value (std::nullopt): an empty text is a legitimate
// result (the AES encryption of an empty text, the decryption of such a ciphertext).
//
// AES keys and IVs are taken byte for byte from their strings: the first 32 (key) or 16 (IV)
// bytes, filled up with zero bytes when the string is shorter. The cipher is AES-256-CFB128.
//
// Salted format: Base64 of the AES encryption of 32 random hexadecimal characters followed by the
// plain text; the 32 characters are dropped unread on decryption.
//
// Hybrid format: Base64 of a 256-byte RSA block (of a 2048-bit key, PKCS#1 v1.5) carrying a fresh
// 32-byte AES key and 16-byte IV, followed by the AES encryption of the plain text under them.
class Crypto {
public:
    typedef std::optional<std::string> Result;

    // Standard alphabet, "=" padding, one line. An empty input fails.
    static Result base64Encode(const std::string& in_plainText);
    // Fails for an empty input, a length that is not a multiple of 4, characters outside the
    // alphabet and "=" anywhere but in the last two places.
    static Result base64Decode(const std::string& in_encoded);

    // The ciphertext is as long as the plain text; the two-argument forms use the key as IV too.
    static Result encryptAES(const std::string& in_plainText, const std::string& in_aesKey, const std::string& in_iv);
    static Result encryptAES(const std::string& in_plainText, const std::string& in_aesKey);
    // A wrong key or IV is not detected: it yields bytes of the right length.
    static Result decryptAES(const std::string& in_encrypted, const std::string& in_aesKey, const std::string& in_iv);
    static Result decryptAES(const std::string& in_encrypted, const std::string& in_aesKey);

    // An empty IV string means the key string.
    static Result encryptAESSalted(const std::string& in_plainText, const std::string& in_aesKey,
                                   const std::string& in_iv);
    static Result encryptAESSalted(const std::string& in_plainText, const std::string& in_aesKey);
    static Result decryptAESSalted(const std::string& in_encrypted, const std::string& in_aesKey,
                                   const std::string& in_iv);
    static Result decryptAESSalted(const std::string& in_encrypted, const std::string& in_aesKey);

    // One RSA operation with a PEM key (read up to its first zero byte): with a public key,
    // encryption and signature recovery; with a private key, raw signing and decryption.
    static Result encryptRSA(const std::string& in_data, const std::string& in_key, bool in_isPublicKey);
    static Result decryptRSA(const std::string& in_data, const std::string& in_key, bool in_isPublicKey);

    // The hybrid format; what one key direction encrypts, the other decrypts.
    static Result encrypt(const std::string& in_plainText, const std::string& in_key, bool in_isPublicKey);
    static Result decrypt(const std::string& in_encrypted, const std::string& in_key, bool in_isPublicKey);
    static Result encryptPublic(const std::string& in_plainText, const std::string& in_key);
    static Result encryptPrivate(const std::string& in_plainText, const std::string& in_key);
    static Result decryptPublic(const std::string& in_encrypted, const std::string& in_key);
    static Result decryptPrivate(const std::string& in_encrypted, const std::string& in_key);

    // 32 and 16 bytes from the cryptographically secure generator.
    static bool generateAESKeyAndIV(std::string& out_aesKey, std::string& out_iv);

    // A new 2048-bit RSA key and a self-signed certificate (subject C, O, CN; serial 1; valid from
    // now for the lifetime, whose integral part counts and must fit 32 bits), packed as PKCS#12
    // under the password with the organization as friendly name; the DER bytes.
    static Result createSelfSignedCodeSignCertificate(const std::string& in_organization,
                                                      const std::string& in_commonName,
                                                      const std::string& in_countryCode,
                                                      const std::string& in_password, double in_lifeTimeSeconds);

    // Clears the calling thread's OpenSSL error queue; the first call in the process, from
    // whichever thread, also loads the "default" provider.
    static void initialize_openssl();
};

} // namespace Vtl

#endif
