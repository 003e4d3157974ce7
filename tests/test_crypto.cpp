/*
 * Checks the Crypto functions for Base64, AES-256-CFB, the salted format, the RSA hybrid format
 * and self-signed certificates, largely by comparing them with the openssl command-line tool.
 * Bytes travel to the tool and back through files in a temporary directory, with keys given as
 * hexadecimal text. The formats build on one another: salted and hybrid texts are Base64 around
 * AES output, so an error in a lower layer shows up in the tests further down as well. Failures
 * are expected as a Result without a value plus a log line, and LogCapture matches the text of
 * that line. The hybrid tests share one key pair that is made once for the suite.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlOutfitter/VtlCrypto.h"

using Vtl::Crypto;
using VtlTest::LogCapture;
using VtlTest::readFile;
using VtlTest::runOpenssl;
using VtlTest::TempDir;
using VtlTest::writeFile;

namespace {

// The tool's output for the input bytes; fails the test when the tool does.
std::string opensslFilter(const TempDir& dir, const std::vector<std::string>& args, const std::string& input)
{
    // The two file names are the same on each call, so a call overwrites the files of the one
    // before. That works because the output is returned as a string and calls on one directory
    // follow one another.
    const std::string inPath = dir.file("filter.in");
    const std::string outPath = dir.file("filter.out");
    writeFile(inPath, input);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(runOpenssl(args, inPath, outPath), 0);
    return readFile(outPath);
}

// Gives two digits per byte, the form that the tool's -K and -iv options take: the byte 0xC3
// becomes "c3". The loop variable is unsigned because a plain char may be negative from 0x80 on,
// and the shift would then give a negative index into digits.
std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// A fixed seed gives the same bytes in each run, since the standard defines the output sequence of
// mt19937; a failure can therefore be repeated. The cast keeps the low eight bits of each number.
std::string randomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

std::string allByteValues()
{
    std::string bytes;
    // The counter is an int, because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// Also true for an empty text, so a caller has to check the length separately.
bool isLowerHex(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The key or IV string as the cipher sees it: cut or filled up with zero bytes.
std::string keyMaterial(const std::string& text, size_t size)
{
    // The key "0123456789" with size 32 gives its 10 bytes and 22 zero bytes. A longer text is
    // already cut here, and the resize then changes nothing.
    std::string material = text.substr(0, size);
    material.resize(size, '\0');
    return material;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------------------------

TEST(CryptoBase64, AgreesWithTheOpensslTool)
{
    TempDir dir;
    // Lengths 1 to 4 cover the three remainders of a division by 3, on which the padding depends.
    // Strings with zero bytes are given with their length, as a literal alone would end at the
    // first one.
    const std::vector<std::string> inputs = {
        "a", "ab", "abc", "abcd", std::string(1, '\0'), std::string("\0\0", 2), std::string("x\0y\0", 4),
        allByteValues(), randomBytes(1000, 1), randomBytes(1 << 20, 2),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
        // -A makes the tool write one line without line breaks; otherwise its output could not
        // equal the encoder's.
        const std::string expected = opensslFilter(dir, {"base64", "-A"}, input);
        Crypto::Result encoded = Crypto::base64Encode(input);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, expected);
        // Three bytes, or a rest of one or two, become four characters: 1 byte gives 3 / 3 * 4 =
        // 4, 1000 bytes give 1002 / 3 * 4 = 1336. The division must come first, as its rounding
        // down is part of the formula.
        EXPECT_EQ(encoded->size(), (input.size() + 2) / 3 * 4);
        Crypto::Result decoded = Crypto::base64Decode(expected);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, input);
    }
}

TEST(CryptoBase64, EmptyTextIsRefusedOnBothSides)
{
    // The tool encodes nothing as nothing; here an empty input is an error of the caller.
    TempDir dir;
    EXPECT_EQ(opensslFilter(dir, {"base64", "-A"}, ""), "");
    LogCapture log;
    EXPECT_FALSE(Crypto::base64Encode(""));
    // The message quotes the checked expression from the source, so renaming a parameter there
    // also changes the text expected here. The same holds for the other SANITY_CHECK and VERIFY
    // texts in these tests.
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! in_plainText.empty()' evaluates to false"));
    EXPECT_FALSE(Crypto::base64Decode(""));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! in_encoded.empty()' evaluates to false"));
}

TEST(CryptoBase64, PaddingGivesTheRightLength)
{
    // Each "=" takes one byte off the three that four characters stand for. "AA==" and "AAAA" are
    // the hard pair: "A" encodes zero bits, so both give nothing but zero bytes, and the length
    // alone tells them apart (1 and 3).
    const struct {
        const char* encoded;
        std::string decoded;
    } cases[] = {
        {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"AA==", std::string(1, '\0')}, {"AAAA", std::string(3, '\0')},
    };
    for (const auto& testCase : cases) {
        Crypto::Result decoded = Crypto::base64Decode(testCase.encoded);
        ASSERT_TRUE(decoded) << testCase.encoded;
        EXPECT_EQ(*decoded, testCase.decoded) << testCase.encoded;
    }
}

TEST(CryptoBase64, MalformedTextFails)
{
    // Apart from "abc" and "QU JD" the texts have a length divisible by four. They pass the length
    // check and must be refused for their content: foreign characters, white space, a zero byte,
    // or "=" in the wrong place or number.
    const std::vector<std::string> inputs = {
        "abc", "QUJ@", "QU JD", "QUJ\n", "QUJD\n\n\n\n", "    QUJD", "\xC3QJD", "QUJD\xFF\xFF\xFF\xFF",
        std::string("QU\0D", 4), "Q===", "====", "QU=D", "QQ==QUJD", "=QUJ",
    };
    for (const std::string& input : inputs) {
        LogCapture log;
        EXPECT_FALSE(Crypto::base64Decode(input)) << toHex(input);
        EXPECT_TRUE(log.contains("failed:")) << toHex(input);
    }
    LogCapture log;
    // 3 & 0x03 is 3 and not 0, so this text is stopped by the length check before its characters
    // matter.
    EXPECT_FALSE(Crypto::base64Decode("abc"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '(in_encoded.size() & 0x03) == 0' evaluates to false"));
}

// ---------------------------------------------------------------------------------------------
// AES-256-CFB128
// ---------------------------------------------------------------------------------------------

TEST(CryptoAES, CiphertextAgreesWithTheOpensslTool)
{
    TempDir dir;
    // The lengths sit around the 16-byte AES block: one byte, exactly one block, one byte more,
    // and long texts. Ten zero bytes at the end of one text show that trailing zeros are not taken
    // for padding, and zero bytes inside a key or IV show that these are not cut there.
    const struct {
        std::string plainText;
        std::string key;
        std::string iv;  // the two-argument form when empty
    } cases[] = {
        {"a", "0123456789", "abcde"},
        {"sixteen bytes!!!", std::string(32, 'k'), std::string(16, 'v')},
        {"seventeen bytes!!", "a key longer than thirty-two bytes, cut", "an IV longer than sixteen bytes"},
        {randomBytes(1000, 3) + std::string(10, '\0'), "Qm7_pRtavu_4082w", ""},
        {allByteValues(), std::string("k\0y", 3), std::string("\0\0iv", 4)},
        {randomBytes(1 << 20, 4), "1 MiB", "iv"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE("plain text of " + std::to_string(testCase.plainText.size()) + " bytes");
        // In the two-argument form the key string also serves as the IV: its first 32 bytes form
        // the key and its first 16 the IV.
        const std::string ivString = testCase.iv.empty() ? testCase.key : testCase.iv;
        const std::string expected = opensslFilter(
            dir,
            {"enc", "-aes-256-cfb", "-nosalt", "-K", toHex(keyMaterial(testCase.key, 32)), "-iv",
             toHex(keyMaterial(ivString, 16))},
            testCase.plainText);
        Crypto::Result encrypted = testCase.iv.empty() ? Crypto::encryptAES(testCase.plainText, testCase.key)
                                                       : Crypto::encryptAES(testCase.plainText, testCase.key, testCase.iv);
        ASSERT_TRUE(encrypted);
        // CFB turns the cipher into a stream, so there is no padding and the sizes are equal.
        EXPECT_EQ(encrypted->size(), testCase.plainText.size());
        // Compared inside EXPECT_TRUE, so a mismatch prints the expression and not up to 1 MiB of
        // binary data.
        EXPECT_TRUE(*encrypted == expected);
        Crypto::Result decrypted = testCase.iv.empty() ? Crypto::decryptAES(*encrypted, testCase.key)
                                                       : Crypto::decryptAES(*encrypted, testCase.key, testCase.iv);
        ASSERT_TRUE(decrypted);
        EXPECT_TRUE(*decrypted == testCase.plainText);
    }
}

TEST(CryptoAES, KeyStringsActByteForByte)
{
    // Only the first 32 bytes count; a short key is filled up with zero bytes.
    const std::string plainText = "key material";
    EXPECT_EQ(Crypto::encryptAES(plainText, std::string(32, 'k') + "tail one", "iv"),
              Crypto::encryptAES(plainText, std::string(32, 'k') + "tail two", "iv"));
    // 10 characters and 22 zero bytes make up the 32 bytes of the key, so both calls use the same
    // one.
    EXPECT_EQ(Crypto::encryptAES(plainText, "0123456789", "iv"),
              Crypto::encryptAES(plainText, std::string("0123456789") + std::string(22, '\0'), "iv"));
    // The counterpart to the two equalities: a change in one character within the first 32 bytes
    // must show in the result.
    EXPECT_NE(Crypto::encryptAES(plainText, "0123456789", "iv"), Crypto::encryptAES(plainText, "0123456788", "iv"));
}

TEST(CryptoAES, EncryptionRefusesAnEmptyKeyOrIVAsDecryptionDoes)
{
    LogCapture log;
    struct Case {
        std::string key;
        std::string iv;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"", "iv", "SANITY_CHECK failed: '! in_aesKey.empty()' evaluates to false"},
        {"key", "", "SANITY_CHECK failed: '! in_iv.empty()' evaluates to false"},
    };
    for (const Case& c : cases) {
        // Without this the message of an earlier case would still be in the log and could satisfy
        // the check for this one.
        log.clear();
        EXPECT_FALSE(Crypto::encryptAES("top secret payroll", c.key, c.iv)) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    // The salted form puts the key in for an empty IV: only an empty key is left to refuse.
    log.clear();
    EXPECT_FALSE(Crypto::encryptAESSalted("top secret payroll", ""));
    EXPECT_FALSE(Crypto::encryptAESSalted("top secret payroll", "", ""));
    // One message from each of the two calls above, with and without the IV argument.
    EXPECT_EQ(log.count("SANITY_CHECK failed: '! in_aesKey.empty()' evaluates to false"), 2u);
    Crypto::Result salted = Crypto::encryptAESSalted("top secret payroll", "key", "");
    ASSERT_TRUE(salted);
    // Decrypted without an IV argument: text made with an empty IV string is the same format as
    // text made without one.
    EXPECT_EQ(Crypto::decryptAESSalted(*salted, "key"), "top secret payroll");
}

TEST(CryptoAES, EmptyTextIsALegitimateResult)
{
    Crypto::Result encrypted = Crypto::encryptAES("", "key");
    // A Result that holds an empty string counts as success; failure is a Result that holds
    // nothing. Callers must test the Result and not the text.
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(*encrypted, "");
    LogCapture log;
    EXPECT_FALSE(Crypto::decryptAES("x", "", "iv"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! in_aesKey.empty()' evaluates to false"));
    EXPECT_FALSE(Crypto::decryptAES("x", "key", ""));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! in_iv.empty()' evaluates to false"));
}

// ---------------------------------------------------------------------------------------------
// Salted format
// ---------------------------------------------------------------------------------------------

TEST(CryptoSalted, RoundTripsAndGrowsByTheSalt)
{
    const std::vector<std::string> plainTexts = {"", "{\"a\":1}", std::string("nul\0inside", 10), randomBytes(5000, 5)};
    for (const std::string& plainText : plainTexts) {
        SCOPED_TRACE("plain text of " + std::to_string(plainText.size()) + " bytes");
        Crypto::Result withKey = Crypto::encryptAESSalted(plainText, "aKeyOf22CharactersXYZ1");
        Crypto::Result withIV = Crypto::encryptAESSalted(plainText, "aKeyOf22CharactersXYZ1", "separate IV");
        ASSERT_TRUE(withKey);
        ASSERT_TRUE(withIV);
        // The 32 salt characters are encrypted together with the text, and CFB keeps the length:
        // an empty text gives 32 bytes, the one of 5000 bytes gives 5032.
        EXPECT_EQ(Crypto::base64Decode(*withKey)->size(), plainText.size() + 32);
        EXPECT_EQ(Crypto::decryptAESSalted(*withKey, "aKeyOf22CharactersXYZ1"), plainText);
        // An empty IV string means the key string, on either side.
        EXPECT_EQ(Crypto::decryptAESSalted(*withKey, "aKeyOf22CharactersXYZ1", ""), plainText);
        EXPECT_EQ(Crypto::decryptAESSalted(*withIV, "aKeyOf22CharactersXYZ1", "separate IV"), plainText);
    }
}

TEST(CryptoSalted, OpensslToolReadsTheFormat)
{
    TempDir dir;
    const std::string key = "0123456789";
    const std::string plainText = "plain text for the tool";
    Crypto::Result salted = Crypto::encryptAESSalted(plainText, key);
    ASSERT_TRUE(salted);
    // Undoes the Base64 layer with the tool as well, so that no Crypto function takes part in the
    // reading.
    const std::string raw = opensslFilter(dir, {"base64", "-d", "-A"}, *salted);
    const std::string decrypted = opensslFilter(
        dir, {"enc", "-d", "-aes-256-cfb", "-nosalt", "-K", toHex(keyMaterial(key, 32)), "-iv", toHex(keyMaterial(key, 16))},
        raw);
    // The text has 23 bytes, so 55 are expected. The test must stop on a shorter result, because
    // substr(32) throws when fewer than 32 bytes are there.
    ASSERT_EQ(decrypted.size(), 32 + plainText.size());
    EXPECT_TRUE(isLowerHex(decrypted.substr(0, 32))) << decrypted.substr(0, 32);
    // The salt stands in front, so a reader drops the first 32 decrypted bytes and has the text.
    EXPECT_EQ(decrypted.substr(32), plainText);
}

TEST(CryptoSalted, EveryEncryptionDiffers)
{
    std::set<std::string> texts;
    for (int i = 0; i < 100; ++i) {
        // A failed encryption enters the set as "". A single failure among the hundred would still
        // leave 100 different entries, which is why the empty string is looked for separately.
        texts.insert(Crypto::encryptAESSalted("same text", "same key").value_or(""));
    }
    EXPECT_EQ(texts.size(), 100u);
    EXPECT_EQ(texts.count(""), 0u);
}

// The salt once came from the GUID generator, a Mersenne twister: a forked process repeats the
// parent's sequence, so the two salts (and ciphertexts) of one text under one key would be equal.
TEST(CryptoSalted, SaltIsNotSharedWithAForkedProcess)
{
    ASSERT_NE(Vtl::GUIDClass::randomFactory(), nullptr);  // the generator is seeded before the fork
    // Uses the salt source once before the fork, so that a state it might keep in memory would
    // already exist and be copied into the child.
    Crypto::Result warmUp = Crypto::encryptAESSalted("warm up", "key");
    ASSERT_TRUE(warmUp);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child does nothing but encrypt, write and leave through _exit. That skips exit handlers
    // and the rest of the test program, which would otherwise run twice.
    if (pid == 0) {
        std::string child = Crypto::encryptAESSalted("text", "key").value_or("");
        // 32 salt characters and 4 of text are 36 bytes, in Base64 48 characters. One write is
        // enough for that, and the pipe takes it without waiting for the reader.
        ssize_t written = ::write(fds[1], child.data(), child.size());
        ::_exit(written == static_cast<ssize_t>(child.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    const std::string parent = Crypto::encryptAESSalted("text", "key").value_or("");
    std::string child;
    char buffer[256];
    ssize_t got;
    // Reads until read returns 0, which happens when no write end is open any more. The parent has
    // to close its own copy first, or this loop would wait forever.
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        child.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Two failed encryptions would be two empty strings; the checks for content and equal size
    // make sure that two real texts are compared.
    ASSERT_FALSE(parent.empty());
    ASSERT_EQ(child.size(), parent.size());
    EXPECT_NE(child, parent);
}

TEST(CryptoSalted, WrongKeyDoesNotGiveTheTextBack)
{
    const std::string plainText = "the secret message";
    Crypto::Result salted = Crypto::encryptAESSalted(plainText, "right key");
    ASSERT_TRUE(salted);
    LogCapture log;
    Crypto::Result wrong = Crypto::decryptAESSalted(*salted, "wrong key");
    ASSERT_TRUE(wrong);  // undetectable by design: no integrity check in the format
    EXPECT_EQ(wrong->size(), plainText.size());
    EXPECT_NE(*wrong, plainText);
    // Nothing is logged either, so a caller gets no hint at all and must judge the decrypted text
    // itself.
    EXPECT_EQ(log.count("failed:"), 0u);
}

TEST(CryptoSalted, MalformedInputFailsOnceLogged)
{
    LogCapture log;
    EXPECT_FALSE(Crypto::decryptAESSalted("", "key"));
    // One line in total: the error is reported where it is found and not again by the functions
    // above it.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! in_encoded.empty()' evaluates to false"));
    log.clear();
    // Decodes, but is too short to hold a salt.
    EXPECT_FALSE(Crypto::decryptAESSalted("YWJj", "key"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'saltedString.size() >= 32' evaluates to false"));
    log.clear();
    // The text has 12 characters, so it passes the length check and fails on its characters.
    EXPECT_FALSE(Crypto::decryptAESSalted("not base64!!", "key"));
    EXPECT_EQ(log.count("failed:"), 1u);
}

// ---------------------------------------------------------------------------------------------
// RSA and the hybrid format
// ---------------------------------------------------------------------------------------------

namespace {

// One 2048-bit key pair from the openssl tool for the whole suite (key generation is slow).
class CryptoHybrid : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The public key is derived from the private
    // one, so the order of the two calls matters; the PEM texts are for Crypto, the paths for the
    // tool.
    static void SetUpTestSuite()
    {
        fDir = new TempDir();
        fPrivatePath = fDir->file("private.pem");
        fPublicPath = fDir->file("public.pem");
        ASSERT_EQ(runOpenssl({"genrsa", "-out", fPrivatePath, "2048"}, "", ""), 0);
        ASSERT_EQ(runOpenssl({"rsa", "-in", fPrivatePath, "-pubout", "-out", fPublicPath}, "", ""), 0);
        fPrivateKey = readFile(fPrivatePath);
        fPublicKey = readFile(fPublicPath);
    }
    static void TearDownTestSuite()
    {
        // Deleted by hand because a static pointer has no owner. Tests must not use the paths
        // beyond this point.
        delete fDir;
        fDir = nullptr;
    }

    // Shared by the tests of the suite, which may add files under other names but must leave the
    // two key files as they are.
    static TempDir* fDir;
    static std::string fPrivatePath;
    static std::string fPublicPath;
    static std::string fPrivateKey;
    static std::string fPublicKey;
};

TempDir* CryptoHybrid::fDir = nullptr;
std::string CryptoHybrid::fPrivatePath;
std::string CryptoHybrid::fPublicPath;
std::string CryptoHybrid::fPrivateKey;
std::string CryptoHybrid::fPublicKey;

} // namespace

TEST_F(CryptoHybrid, RoundTripsInBothKeyDirections)
{
    // 12 + 1012 + 12 = 1036 bytes, far more than an RSA block can carry; the size check after the
    // loop builds on this number.
    std::string longText = "some message" + std::string(1012, 'X') + "endofMessage";
    const std::vector<std::string> plainTexts = {"", "x", longText, std::string("bin\0ary", 7), randomBytes(100000, 6)};
    for (const std::string& plainText : plainTexts) {
        SCOPED_TRACE("plain text of " + std::to_string(plainText.size()) + " bytes");
        Crypto::Result byPrivate = Crypto::encryptPrivate(plainText, fPrivateKey);
        ASSERT_TRUE(byPrivate);
        // A 2048-bit key gives an RSA block of 256 bytes. The AES output behind it is as long as
        // the text.
        EXPECT_EQ(Crypto::base64Decode(*byPrivate)->size(), 256 + plainText.size());
        EXPECT_EQ(Crypto::decryptPublic(*byPrivate, fPublicKey), plainText);

        Crypto::Result byPublic = Crypto::encryptPublic(plainText, fPublicKey);
        ASSERT_TRUE(byPublic);
        EXPECT_EQ(Crypto::decryptPrivate(*byPublic, fPrivateKey), plainText);
    }
    // 256 + 1036 = 1292 bytes, and (1292 + 2) / 3 * 4 = 431 * 4 = 1724 characters.
    EXPECT_EQ(Crypto::encrypt(longText, fPublicKey, true)->size(), 1724u);
}

TEST_F(CryptoHybrid, OpensslToolReadsTheFormat)
{
    const std::string plainText = "hybrid text for the tool";
    // What the public key encrypted is opened by a decryption with the private key. What the
    // private key encrypted has the form of a signature, so the tool recovers its content with the
    // public key. Without a padding option pkeyutl expects PKCS#1 v1.5 padding in both cases.
    const struct {
        bool isPublicKey;
        std::vector<std::string> rsaArgs;
    } directions[] = {
        {true, {"pkeyutl", "-decrypt", "-inkey", fPrivatePath}},
        {false, {"pkeyutl", "-verifyrecover", "-pubin", "-inkey", fPublicPath}},
    };
    for (const auto& direction : directions) {
        SCOPED_TRACE(direction.isPublicKey ? "public key" : "private key");
        Crypto::Result hybrid = Crypto::encrypt(plainText, direction.isPublicKey ? fPublicKey : fPrivateKey,
                                                direction.isPublicKey);
        ASSERT_TRUE(hybrid);
        const std::string raw = opensslFilter(*fDir, {"base64", "-d", "-A"}, *hybrid);
        ASSERT_EQ(raw.size(), 256 + plainText.size());
        const std::string keyAndIV = opensslFilter(*fDir, direction.rsaArgs, raw.substr(0, 256));
        // 32 bytes of AES key followed by 16 bytes of IV, cut apart at these positions below.
        ASSERT_EQ(keyAndIV.size(), 48u);
        const std::string decrypted = opensslFilter(
            *fDir,
            {"enc", "-d", "-aes-256-cfb", "-nosalt", "-K", toHex(keyAndIV.substr(0, 32)), "-iv",
             toHex(keyAndIV.substr(32, 16))},
            raw.substr(256));
        EXPECT_EQ(decrypted, plainText);
    }
}

TEST_F(CryptoHybrid, TraditionalPrivateKeyFormIsRead)
{
    const std::string rsaPath = fDir->file("traditional.pem");
    ASSERT_EQ(runOpenssl({"rsa", "-in", fPrivatePath, "-traditional", "-out", rsaPath}, "", ""), 0);
    const std::string rsaKey = readFile(rsaPath);
    // Makes sure that the tool really wrote the traditional form; with the usual header the test
    // would show nothing new.
    ASSERT_NE(rsaKey.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    Crypto::Result hybrid = Crypto::encryptPublic("text", fPublicKey);
    ASSERT_TRUE(hybrid);
    EXPECT_EQ(Crypto::decryptPrivate(*hybrid, rsaKey), "text");
}

TEST_F(CryptoHybrid, UnusableKeysFailAtTheKeyStep)
{
    const std::string encryptedKeyPath = fDir->file("encrypted.pem");
    ASSERT_EQ(runOpenssl({"pkey", "-in", fPrivatePath, "-aes256", "-passout", "pass:secret", "-out", encryptedKeyPath},
                         "", ""),
              0);
    const struct {
        const char* what;
        std::string key;
        bool isPublicKey;
    } cases[] = {
        {"private key as public", fPrivateKey, true},
        {"public key as private", fPublicKey, false},
        {"garbage", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", true},
        // Never asks for a pass phrase: that would block the caller on a terminal.
        {"encrypted private key", readFile(encryptedKeyPath), false},
    };
    for (const auto& testCase : cases) {
        LogCapture log;
        EXPECT_FALSE(Crypto::encrypt("text", testCase.key, testCase.isPublicKey)) << testCase.what;
        // The message names the key check, so the failure comes from loading the key and not from
        // a later step of the encryption.
        EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'pkey' evaluates to false")) << testCase.what;
    }
}

TEST_F(CryptoHybrid, ForeignOrDamagedTextFails)
{
    Crypto::Result hybrid = Crypto::encryptPublic("text", fPublicKey);
    ASSERT_TRUE(hybrid);
    LogCapture log;
    // Another key pair of the same size.
    const std::string otherPath = fDir->file("other.pem");
    ASSERT_EQ(runOpenssl({"genrsa", "-out", otherPath, "2048"}, "", ""), 0);
    Crypto::Result other = Crypto::decryptPrivate(*hybrid, readFile(otherPath));
    // Either outcome is accepted. With PKCS#1 v1.5 padding some OpenSSL versions answer a failed
    // decryption with made-up bytes in place of an error, so the one firm promise is that the text
    // does not come back.
    EXPECT_TRUE(!other || *other != "text");
    // Shorter than the RSA block.
    EXPECT_FALSE(Crypto::decryptPrivate(*Crypto::base64Encode(std::string(255, 'x')), fPrivateKey));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'encrypted.size() >= 256' evaluates to false"));
    EXPECT_FALSE(Crypto::decryptPrivate("", fPrivateKey));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! in_encrypted.empty()' evaluates to false"));
    EXPECT_FALSE(Crypto::decryptPrivate(*hybrid, ""));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! in_key.empty()' evaluates to false"));
    // A damaged RSA block is refused by the padding check and reported by the library.
    std::string damaged = *Crypto::base64Decode(*hybrid);
    // XOR with a value other than zero is certain to change the byte, whatever it was.
    damaged[0] = static_cast<char>(damaged[0] ^ 0x55);
    log.clear();
    Crypto::Result recovered = Crypto::decryptPrivate(*Crypto::base64Encode(damaged), fPrivateKey);
    EXPECT_TRUE(!recovered || *recovered != "text");
}

// The RSA block of a text that encrypt made carries exactly the AES key and IV (48 bytes): a block
// that carries anything else is refused, in both key directions, with or without text after it,
// where it was taken as the empty text (or its extra bytes ignored).
TEST_F(CryptoHybrid, ABlockThatDoesNotCarryKeyAndIVIsRefused)
{
    // The references are bound to the suite's static keys, which outlive the table. Each row
    // encrypts with one half of the pair and decrypts with the other.
    const struct {
        bool isPublicKey;
        const std::string& encryptingKey;
        const std::string& decryptingKey;
    } directions[] = {{true, fPublicKey, fPrivateKey}, {false, fPrivateKey, fPublicKey}};
    for (const auto& direction : directions) {
        // 47 and 49 are the direct neighbours of the 48 bytes that are right. 200 stays below the
        // 245 bytes (256 - 11) that PKCS#1 v1.5 padding leaves in a 256-byte block, so encryptRSA
        // itself succeeds.
        for (size_t carried : {0, 1, 32, 47, 49, 64, 200}) {
            for (const std::string& after : {std::string(), std::string("ciphertext")}) {
                SCOPED_TRACE(std::to_string(carried) + " bytes carried, " + std::to_string(after.size()) + " after");
                Crypto::Result block = Crypto::encryptRSA(std::string(carried, 'k'), direction.encryptingKey,
                                                          direction.isPublicKey);
                ASSERT_TRUE(block);
                ASSERT_EQ(block->size(), 256u);
                LogCapture log;
                // The flag is negated because it describes the key that is passed, and that is now
                // the other half of the pair.
                EXPECT_FALSE(Crypto::decrypt(*Crypto::base64Encode(*block + after), direction.decryptingKey,
                                             ! direction.isPublicKey));
                // Matches just the start of the message, and exactly one, so the refusal comes
                // from the size check on the opened RSA block.
                EXPECT_EQ(log.count("SANITY_CHECK failed: 'rsa.size()"), 1u);
            }
        }
        // What encrypt makes of the empty text is exactly the block, and reads back.
        Crypto::Result empty = Crypto::encrypt("", direction.encryptingKey, direction.isPublicKey);
        ASSERT_TRUE(empty);
        EXPECT_EQ(Crypto::base64Decode(*empty)->size(), 256u);
        EXPECT_EQ(Crypto::decrypt(*empty, direction.decryptingKey, ! direction.isPublicKey), "");
    }
}

TEST(CryptoKeys, FreshKeyAndIVEachTime)
{
    std::string key1, iv1, key2, iv2;
    ASSERT_TRUE(Crypto::generateAESKeyAndIV(key1, iv1));
    ASSERT_TRUE(Crypto::generateAESKeyAndIV(key2, iv2));
    // 32 raw bytes for AES-256 and 16 for the IV, the same sizes that a hybrid block carries.
    EXPECT_EQ(key1.size(), 32u);
    EXPECT_EQ(iv1.size(), 16u);
    EXPECT_NE(key1, key2);
    EXPECT_NE(iv1, iv2);
}

// ---------------------------------------------------------------------------------------------
// Self-signed certificate
// ---------------------------------------------------------------------------------------------

namespace {

// Seconds since the epoch of a date as "openssl x509 -dates" prints it.
time_t parseOpensslDate(const std::string& text)
{
    // Set to zero because strptime fills in just the fields that its format names.
    struct tm parts = {};
    if (!::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &parts)) {
        // No valid date here gives -1, and a notBefore of -1 fails the comparison with the current
        // time in the test.
        return -1;
    }
    // timegm reads the parts as UTC, as the GMT in the text demands; mktime would shift them by
    // the local time zone.
    return ::timegm(&parts);
}

// Returns what follows the first occurrence of the prefix up to the end of the line: "serial=" in
// "serial=01" gives "01". An absent prefix gives "". On a last line without a line break, find
// returns npos, the count becomes very large, and substr stops at the end of the text.
std::string lineValue(const std::string& text, const std::string& prefix)
{
    size_t start = text.find(prefix);
    if (start == std::string::npos) {
        return "";
    }
    start += prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace

TEST(CryptoCertificate, OpensWithTheOpensslTool)
{
    TempDir dir;
    // An ordinary lifetime, one of zero with both dates equal, and one with a fraction, of which
    // 86400 whole seconds remain.
    for (double lifeTime : {3600.0, 0.0, 86400.9}) {
        SCOPED_TRACE("lifetime " + std::to_string(lifeTime));
        // The two clock readings enclose the creation. Dates in the certificate have whole
        // seconds, so both bounds are inclusive.
        const time_t before = ::time(nullptr);
        Crypto::Result p12 =
            Crypto::createSelfSignedCodeSignCertificate("Vantrel Test Org", "vantrel.test", "DE", "s3cret", lifeTime);
        const time_t after = ::time(nullptr);
        ASSERT_TRUE(p12);
        const std::string p12Path = dir.file("cert.p12");
        writeFile(p12Path, *p12);
        const std::string certPath = dir.file("cert.pem");
        ASSERT_EQ(runOpenssl({"pkcs12", "-in", p12Path, "-passin", "pass:s3cret", "-nokeys", "-out", certPath}, "", ""), 0);
        const std::string bagText = readFile(certPath);
        EXPECT_NE(bagText.find("friendlyName: Vantrel Test Org"), std::string::npos) << bagText;

        // bagText has attribute lines in front of the certificate; the tool skips them up to the
        // BEGIN line.
        const std::string info = opensslFilter(dir, {"x509", "-noout", "-subject", "-issuer", "-serial", "-dates"},
                                               bagText);
        EXPECT_EQ(lineValue(info, "subject="), "C = DE, O = Vantrel Test Org, CN = vantrel.test");
        // The same name as the subject, as it must be for a certificate signed with its own key.
        EXPECT_EQ(lineValue(info, "issuer="), "C = DE, O = Vantrel Test Org, CN = vantrel.test");
        EXPECT_EQ(lineValue(info, "serial="), "01");
        const time_t notBefore = parseOpensslDate(lineValue(info, "notBefore="));
        const time_t notAfter = parseOpensslDate(lineValue(info, "notAfter="));
        EXPECT_GE(notBefore, before);
        EXPECT_LE(notBefore, after);
        EXPECT_EQ(notAfter - notBefore, static_cast<time_t>(std::trunc(lifeTime)));

        // The key inside belongs to the certificate, and the password is needed.
        EXPECT_EQ(runOpenssl({"pkcs12", "-in", p12Path, "-passin", "pass:s3cret", "-nocerts", "-nodes", "-out",
                              dir.file("key.pem")},
                             "", ""),
                  0);
        const std::string certModulus = opensslFilter(dir, {"x509", "-noout", "-modulus"}, bagText);
        // An RSA certificate and its private key share the modulus, so equal output proves that
        // they are a pair. The key was written with -nodes, that is without encryption, so the
        // tool can read it without a pass phrase.
        const std::string keyModulus = opensslFilter(dir, {"rsa", "-noout", "-modulus"}, readFile(dir.file("key.pem")));
        EXPECT_EQ(certModulus, keyModulus);
        // The tool must refuse a wrong password and end with a status other than 0.
        EXPECT_NE(runOpenssl({"pkcs12", "-in", p12Path, "-passin", "pass:wrong", "-nokeys", "-out", certPath}, "", ""), 0);
    }
}

TEST(CryptoCertificate, LifetimeMustBeANumberThatFits32Bits)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The finite values lie just outside the int32_t range on either side, except 2^40: its low 32
    // bits are zero, so a plain narrowing would turn it into a lifetime of 0 that looks valid.
    // Infinity is a number for isnan and has to be caught by the range check.
    const struct {
        double lifeTime;
        const char* message;
    } cases[] = {
        {nan, "VERIFY failed: '! std::isnan(in_lifeTimeSeconds)' evaluates to false"},
        {2147483648.0, "VERIFY failed: 'lifeTimeSeconds >= std::numeric_limits<int32_t>::min()"},
        {-2147483649.0, "VERIFY failed: 'lifeTimeSeconds >= std::numeric_limits<int32_t>::min()"},
        {static_cast<double>(int64_t(1) << 40), "VERIFY failed: 'lifeTimeSeconds >= std::numeric_limits<int32_t>::min()"},
        {infinity, "VERIFY failed: 'lifeTimeSeconds >= std::numeric_limits<int32_t>::min()"},
    };
    for (const auto& testCase : cases) {
        LogCapture log;
        EXPECT_FALSE(Crypto::createSelfSignedCodeSignCertificate("Org", "cn", "DE", "pw", testCase.lifeTime))
            << testCase.lifeTime;
        EXPECT_TRUE(log.contains(testCase.message)) << testCase.lifeTime;
    }
    // The largest that fits still works.
    EXPECT_TRUE(Crypto::createSelfSignedCodeSignCertificate("Org", "cn", "DE", "pw", 2147483647.0));
}

TEST(CryptoCertificate, SubjectEntryThatCannotBeSetFails)
{
    // A country code has two letters; a certificate without the entry would be a wrong result.
    LogCapture log;
    EXPECT_FALSE(Crypto::createSelfSignedCodeSignCertificate("Org", "cn", "DEU", "pw", 60));
    // The log names the entry that was refused, followed by the library's own error text.
    EXPECT_TRUE(log.contains("X509_NAME_add_entry_by_txt(name, \"C\""));
    EXPECT_TRUE(log.contains("crypto error "));
}
