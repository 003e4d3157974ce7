/*
 * Runs small scripts through the parser and evaluator and checks what the Base64, encryption and
 * certificate built-ins leave behind. A test may first put raw bytes into the scope, then runs a
 * script that assigns results to variables, and finally reads those variables back as strings or
 * as undefined. Variables live in the current scope, which a test may replace between runs, while
 * the script error text keeps growing for the whole test. Error counts are therefore totals over
 * the runs so far.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlOutfitter/VtlCrypto.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;
using VtlTest::readFile;
using VtlTest::runOpenssl;
using VtlTest::writeFile;

namespace {

// Scripts parsed and evaluated in one scope, whose variables the tests set and read.
class CryptoBuiltins : public VtlTest::ScopedExpressionTest {
protected:
    // A failed ASSERT_TRUE here returns from this helper alone, so the calling test goes on to its
    // later checks. The evaluation result is dropped; tests judge a run by its variables and error
    // text.
    void run(const std::string& script)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(node, script)) << script << "\n" << scriptErrors();
        EvalTask::call(node, fScope, HandleReturnValue::UNWRAP);
    }
    void define(const std::string& name, const std::string& value)
    {
        // Setting the value directly avoids script literals, so quotes, NUL and control bytes
        // arrive without escaping.
        IOMNodePtr member = OMStored::factory(value);
        ASSERT_TRUE(fScope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, name, member));
    }
    // The variable's bytes when it holds a String; a marker otherwise.
    std::string string(const std::string& name)
    {
        IOMNodePtr node = variable(name);
        if (! node) {
            return "<missing>";
        }
        if (node->getType() != OMType::String) {
            return "<type " + std::to_string(static_cast<int>(node->getType())) + ">";
        }
        return node->getAsString();
    }
    // A variable that was not assigned gives false, so a script that failed to parse cannot pass
    // for a refused call.
    bool isUndefined(const std::string& name)
    {
        IOMNodePtr node = variable(name);
        return node && node->getType() == OMType::Undefined;
    }
    size_t errorCount(const std::string& text)
    {
        const std::string errors = scriptErrors();
        size_t count = 0;
        // The search resumes one character after each hit, so overlapping hits count: "aa" is
        // found twice in "aaa".
        for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) {
            ++count;
        }
        return count;
    }
};

std::string allBytes()
{
    std::string bytes;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int byte = 0; byte < 256; ++byte) {
        bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

TEST_F(CryptoBuiltins, base64RoundTripsEveryByteValue)
{
    const std::string bytes = allBytes();
    define("bytes", bytes);
    run("e = base64encode(bytes); d = base64decode(e); m = bytes.base64encode(); same = d == bytes;"
        "n = base64encode(12); empty = base64encode(\"\"); emptyBack = base64decode(\"\")");
    EXPECT_EQ(string("e"), Crypto::base64Encode(bytes).value_or("<failed>"));
    EXPECT_EQ(string("d"), bytes);
    EXPECT_EQ(string("m"), string("e"));
    EXPECT_TRUE(variable("same") && variable("same")->getAsBool());
    // The number is encoded as its text: bytes 0x31 0x32 split into the 6-bit groups 12, 19 and 8,
    // which are M, T and I, plus one pad.
    EXPECT_EQ(string("n"), "MTI=");
    // No bytes encode to no text and back, without an error.
    EXPECT_EQ(string("empty"), "");
    EXPECT_EQ(string("emptyBack"), "");
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(CryptoBuiltins, badBase64IsAScriptError)
{
    // In order: a length that is no multiple of four, a character outside the alphabet, padding
    // before the end, and an escape after the complete group QUJD.
    const std::vector<std::string> inputs = {"abc", "ab!=", "a=bc", "QUJD\\n"};
    for (const std::string& input : inputs) {
        // A new scope keeps the previous round's d from satisfying the check.
        fScope = OMScope::factory();
        run("d = base64decode(\"" + input + "\")");
        EXPECT_TRUE(isUndefined("d")) << input << ": " << string("d");
    }
    EXPECT_EQ(errorCount("invalid Base64 text"), inputs.size());
}

TEST_F(CryptoBuiltins, decryptReversesEncrypt)
{
    // The space after \xff ends the hex escape, which would otherwise take in any hex digits that
    // follow.
    define("t", "secret text\x01\xff with bytes");
    run("c = encrypt(t, \"key\"); d = decrypt(c, \"key\");"
        "c2 = encrypt(t, \"key\"); d2 = decrypt(c2, \"key\");"
        "c3 = encrypt(t, \"key\", \"iv\"); d3 = decrypt(c3, \"key\", \"iv\");"
        "wrong = decrypt(c, \"other key\");"
        "ce = encrypt(\"\", \"key\"); de = decrypt(ce, \"key\")");
    const std::string t = string("t");
    EXPECT_EQ(string("d"), t);
    EXPECT_EQ(string("d2"), t);
    EXPECT_EQ(string("d3"), t);
    // The salt makes every encryption differ.
    EXPECT_NE(string("c"), string("c2"));
    // A wrong key is not detected, but does not give the text back.
    EXPECT_EQ(string("wrong").size(), t.size());
    EXPECT_NE(string("wrong"), t);
    // An empty text is a legitimate result, not a failure.
    EXPECT_EQ(string("de"), "");
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(CryptoBuiltins, encryptAndDecryptWithoutAKeyAreRefused)
{
    // YWJjZA== is valid Base64 for abcd, so decrypt refuses for want of a key and not because of
    // its text.
    run("c = encrypt(\"text\"); m = \"text\".encrypt(); d = decrypt(\"YWJjZA==\")");
    EXPECT_TRUE(isUndefined("c"));
    EXPECT_TRUE(isUndefined("m"));
    EXPECT_TRUE(isUndefined("d"));
    EXPECT_EQ(errorCount("insufficient arguments"), 3u);
    // With the receiver as text, one written argument is the key.
    run("k = \"text\".encrypt(\"key\"); back = k.decrypt(\"key\")");
    EXPECT_EQ(string("back"), "text");
    // The three errors of the first run are still in the text, so an unchanged count means the
    // second run added none.
    EXPECT_EQ(errorCount("insufficient arguments"), 3u);
}

TEST_F(CryptoBuiltins, anEmptyKeyIsRefusedLikeNoKey)
{
    VtlTest::LogCapture log;
    run("c = encrypt(\"top secret payroll\", \"\"); c2 = encrypt(\"top secret payroll\", \"\", \"\");"
        "c3 = \"top secret payroll\".encrypt(\"\", \"iv\"); d = decrypt(\"YWJjZA==\", \"\")");
    for (const char* name : {"c", "c2", "c3", "d"}) {
        EXPECT_TRUE(isUndefined(name)) << name << ": " << string(name);
    }
    // Each refusal is one script error that says why, and no more.
    EXPECT_EQ(errorCount("encrypt refused: the key is empty\n"), 3u);
    EXPECT_EQ(errorCount("decrypt refused: the key is empty\n"), 1u);
    EXPECT_EQ(errorCount("\n"), 4u) << scriptErrors();
    EXPECT_EQ(log.count("SANITY_CHECK"), 0u) << "no internal check line";
    EXPECT_EQ(log.count("in_aesKey"), 0u);
    // An empty IV is the key's own: with a key, the text comes back.
    run("k = encrypt(\"top secret payroll\", \"key\", \"\"); back = decrypt(k, \"key\")");
    EXPECT_EQ(string("back"), "top secret payroll");
}

TEST_F(CryptoBuiltins, decryptOfWhatIsNoCiphertextIsAScriptError)
{
    // The first input decodes cleanly to five bytes and fails only afterwards; the second is no
    // Base64 at all because of its space. Both must end in the same message.
    run("short = decrypt(base64encode(\"short\"), \"key\"); bad = decrypt(\"not base64\", \"key\")");
    EXPECT_TRUE(isUndefined("short"));
    EXPECT_TRUE(isUndefined("bad"));
    EXPECT_EQ(errorCount("decrypt failed"), 2u);
}

TEST_F(CryptoBuiltins, aCertificateIsAPasswordProtectedPkcs12Container)
{
    run("p = createSelfSignedCodeSignCertificate(\"Vantrel Test\", \"Code Signer\", \"DE\", \"s3cret\", 3600.9)");
    const std::string p12 = string("p");
    // The markers from string() are far shorter than 100 bytes, so this also rules out a missing
    // or non-string result.
    ASSERT_GT(p12.size(), 100u) << p12;
    EXPECT_EQ(scriptErrors(), "");

    VtlTest::TempDir dir;
    const std::string p12Path = dir.file("cert.p12");
    const std::string certPath = dir.file("cert.pem");
    writeFile(p12Path, p12);
    ASSERT_EQ(runOpenssl({"pkcs12", "-in", p12Path, "-passin", "pass:s3cret", "-nokeys", "-out", certPath}, "", ""), 0);
    const std::string subjectPath = dir.file("subject.txt");
    ASSERT_EQ(runOpenssl({"x509", "-in", certPath, "-noout", "-subject", "-issuer"}, "", subjectPath), 0);
    const std::string subject = readFile(subjectPath);
    // Equal subject and issuer show a self-signed certificate. The match includes the tool's
    // spacing around the equals signs, so a name printed differently fails here.
    EXPECT_NE(subject.find("subject=C = DE, O = Vantrel Test, CN = Code Signer"), std::string::npos) << subject;
    EXPECT_NE(subject.find("issuer=C = DE, O = Vantrel Test, CN = Code Signer"), std::string::npos) << subject;
    EXPECT_NE(runOpenssl({"pkcs12", "-in", p12Path, "-passin", "pass:wrong", "-nokeys", "-out", certPath}, "", ""), 0);
}

TEST_F(CryptoBuiltins, aLifetimeThatIsNoThirtyTwoBitNumberIsAScriptError)
{
    // 2147483648 is one past the largest signed 32-bit value. NaN compares false with both bounds,
    // so a test for too small or too large alone would let it through.
    const std::vector<std::string> lifeTimes = {"\"soon\"", "1e10", "-3e9", "2147483648", "NaN"};
    for (const std::string& lifeTime : lifeTimes) {
        fScope = OMScope::factory();
        run("p = createSelfSignedCodeSignCertificate(\"O\", \"CN\", \"DE\", \"pw\", " + lifeTime + ")");
        EXPECT_TRUE(isUndefined("p")) << lifeTime;
    }
    // An omitted lifetime is no number either.
    run("p = createSelfSignedCodeSignCertificate(\"O\", \"CN\", \"DE\", \"pw\")");
    EXPECT_TRUE(isUndefined("p"));
    // The last run reused the final round's scope, where p was undefined already, so the extra
    // error is what proves that refusal: 5 + 1 = 6.
    EXPECT_EQ(errorCount("invalid lifeTime"), lifeTimes.size() + 1);
}

} // namespace
