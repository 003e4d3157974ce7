#include "VtlOutfitter/VtlCryptoTest.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlOutfitter/VtlCrypto.h"

namespace Vtl {

const std::string CryptoTest::TEST_NAME = "CryptoTest";
TestPtr CryptoTest::fSingleton;

TestPtr CryptoTest::factory()
{
    VTL_TRY
        if (!fSingleton) {
            fSingleton = TestPtr(new CryptoTest());
        }
    VTL_CATCH
    return fSingleton;
}

namespace {

// Test vectors: NON-SECRET TEST DATA, made once with the openssl command for this test and used
// nowhere else. The key pair protects nothing; never use it (or the AES key) for real data.

// A 2048-bit RSA key pair: the public key as SubjectPublicKeyInfo, the private key as PKCS#1.
const char* const kPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAmLK7H3UoaoFuZBbBnDrz\n"
    "TMXgBuwhuHFUCnVZrE+oud83iF4UofFS90hO4f/sCLfmOjEX41LCx0Yqo6ihHXFH\n"
    "pQgxfSxUX+nxqulqxX1HXb1CIworYhtRFG4woWhkZBh6fK+S4vehqdXWGAPagLCJ\n"
    "IryjAgxiOu3Wt2FNSAtjqgfYURiWQsHdYFYT3szcctcEhSmSgsBbQtYgJ4KAJz/Z\n"
    "NTEA5jNpyIEcFOs4lFsCz2tkHIUdMZcQ9PcUW+b+AUo+cEwPvg7Aw6UwUSvG4WXi\n"
    "NXTm5cDmmSunAg1xCk0EIzq9wTxAg1az4/HY0OyQNLNUIhqzaj24sU4riWJj4qCi\n"
    "SwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

const char* const kPrivateKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEpAIBAAKCAQEAmLK7H3UoaoFuZBbBnDrzTMXgBuwhuHFUCnVZrE+oud83iF4U\n"
    "ofFS90hO4f/sCLfmOjEX41LCx0Yqo6ihHXFHpQgxfSxUX+nxqulqxX1HXb1CIwor\n"
    "YhtRFG4woWhkZBh6fK+S4vehqdXWGAPagLCJIryjAgxiOu3Wt2FNSAtjqgfYURiW\n"
    "QsHdYFYT3szcctcEhSmSgsBbQtYgJ4KAJz/ZNTEA5jNpyIEcFOs4lFsCz2tkHIUd\n"
    "MZcQ9PcUW+b+AUo+cEwPvg7Aw6UwUSvG4WXiNXTm5cDmmSunAg1xCk0EIzq9wTxA\n"
    "g1az4/HY0OyQNLNUIhqzaj24sU4riWJj4qCiSwIDAQABAoIBABSEAE0f22AX52Iu\n"
    "MTFm4DUilCYJ8sE1BL1qT96Co2DkYzHWBhVN9uoqE7hx6d9aqeWL9AbYTJAj1sBp\n"
    "/HTtY9qsnk2QN6kypYQOMV4QUMGA7JJdoD+MUQPwMWYg6vVh2TnIXcaoeQF4V/fz\n"
    "s0HoC2dt4G7QMCB1FQygAkHu5HiTDnG1i5nPjHqWijtWmW5NVh39GAY1rY3kpafj\n"
    "IQqBTfVnIZQ7hx0UWw6XdFErI7zSl3t+iA8b5M5oLNkgsD4YGtyTNsWc6hT6JMNW\n"
    "j/vq62bch2HcBtNiZMkNfYZEObHhcUuyAVXkvdvOLoW8DuSxtO7cuq8jHTtwQldH\n"
    "ojEn3/kCgYEAyq51BgJMQDcOu+6G3iAbFKyGDrnbF6Jzs5PR/hQPhaj/+R57CIrD\n"
    "7WySTdH9sBMIipDRhd/b2IftljU6ZM3jloS4FbVNIu6UWab3u3PjykWDY5QlSs7k\n"
    "ISHZ3617oU5RL4rUEGywg6OS/UpBHutVg+DuE9+HkVUSYmEiugghGwMCgYEAwN4o\n"
    "gRlMJqq1xC8bXQY+JrprhyOIP9DVw3LT6FfXaPCf3r3WPQHXymDtV3U5JL3+uGYm\n"
    "+pBGfwrZtRUGe+aSrgtzURJf1Ki1AvMe50elq6w0EMpdJJNRkCK0ZYf4hAatir+s\n"
    "2sE+Fk06zSCTFuc5jMRxXLM7Vwe4kn9NJRbPVRkCgYEAovApJ9GFF0Kr161kQwIw\n"
    "gyhHBWOonJF+zmkRsl7SM7OvRMiaRD26UQ6td15PwdMrVKojpqpWhPaRq+XSseNL\n"
    "CWBc1SbRgjmmjYRLOClsgNntTIp2iHNWtsQN8WH4N69MWRoUbbfTF6DStEmTnJW4\n"
    "Q7L58oQK6m0nwGsyjbenVZ0CgYEAsGS/AMvFRPwOgB5hVWQXRc5r9838l/kE+Nu1\n"
    "iaOFRNoGLW7MWUGtPdAGYl245KzMIZR0A+geQaUH1kEjjAAmmP2p+zTl5pZh7w+y\n"
    "bO6vS+KUP+ME6yW9jCjhepawKPf+ko6ZpfzlLvp1VBR90o2pqeAkmhbmp8NNANdj\n"
    "FA/XkkkCgYBQKkAwIa46GeH5rbkePsa9NUrMLDdyMR/z5rKIcuH3xnqOsW5leOmX\n"
    "5re+lsmTPrjxF0fxsSKfjfEdlo0LzzwzvFkiU4fofOYksmSxRLW5Wn+PU8/O1v5s\n"
    "zv286mg/bcMA6hUPvYpcVmWwRSAzALq7vbpTT4r/FfhvqzD/RkRZLQ==\n"
    "-----END RSA PRIVATE KEY-----\n";

// 22 letters and digits, the key string of the salted format.
const char* const kAESKey = "WY8965RuNvZhXtlOfPebhi";

// A one-line JSON text of 68 characters.
const char* const kInJSON = "{\"name\":\"selftest\",\"count\":42,\"items\":[\"alpha\",\"beta\"],\"valid\":true}";

// The salted-format encryption of kInJSON under kAESKey (two-argument form: the key string is
// also the IV string): AES-256-CFB128 of 32 hexadecimal salt characters and the text, in Base64.
const char* const kStoredCipherText =
    "i3MT74uxJFWexSDsiEiRswFPN6OTxWgKvwxDd8KgnNBB0MkpPnkGZe2nH67NvsRRnoBW"
    "qiTEuvMzQ8klLcgxULTo2xK9pYHeAVCwsm//K5oIKYOp/mwanyfiH4n22alJ5IqSvA==";

// "some message", 1,012 capital letters X, then "endofMessage": longer than one RSA block.
std::string makePlainText()
{
    return "some message" + std::string(1012, 'X') + "endofMessage";
}

} // namespace

bool CryptoTest::test()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        const std::string plainText = makePlainText();
        const std::string publicKey = kPublicKey;
        const std::string privateKey = kPrivateKey;
        std::string decrypted;

        // Signed with the private key, recovered with the public key.
        decrypted = Crypto::decrypt(Crypto::encrypt(plainText, privateKey, false).value_or(""), publicKey, true)
                        .value_or("");
        SANITY_CHECK(decrypted == plainText);

        // Encrypted with the public key, decrypted with the private key.
        decrypted = Crypto::decrypt(Crypto::encrypt(plainText, publicKey, true).value_or(""), privateKey, false)
                        .value_or("");
        SANITY_CHECK(decrypted == plainText);

        const std::string inJSON = kInJSON;
        const std::string aesKey = kAESKey;
        const std::string encrypted = Crypto::encryptAESSalted(inJSON, aesKey).value_or("");
        const std::string verify1 = Crypto::decryptAESSalted(encrypted, aesKey).value_or("");
        const std::string verify2 = Crypto::decryptAESSalted(kStoredCipherText, aesKey).value_or("");
        SANITY_CHECK(verify1 == inJSON);
        SANITY_CHECK(verify2 == inJSON);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
