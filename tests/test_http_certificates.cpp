// The HTTPS endpoint's certificate download and its encrypted cache, against a local certificate
// service on 127.0.0.1 whose replies are made with the openssl command.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "LocalHTTPServer.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlOutfitter/VtlCURL.h"
#include "VtlOutfitter/VtlHTTPServer.h"

using namespace VtlTest;
using Vtl::HTTPRequest;
using Vtl::InternalCoordinator;

namespace {

const std::string kHostName = "local.vantrel.test";
const std::string kCachePassword = "Qm7_pRtavu_4082w";

std::string hexOfKeyBytes(const std::string& password, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string bytes = password.substr(0, std::min(length, password.size()));
    bytes.resize(length, '\0');
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// What the certificate service answers; changed by the tests while the server runs.
struct Service {
    std::mutex mutex;
    int status = 200;
    std::string reply;
    LocalHTTPServer::Response answer(const LocalHTTPServer::Request&)
    {
        std::lock_guard<std::mutex> lock(mutex);
        LocalHTTPServer::Response response;
        response.status = status;
        response.body = reply;
        return response;
    }
    void set(int newStatus, const std::string& newReply)
    {
        std::lock_guard<std::mutex> lock(mutex);
        status = newStatus;
        reply = newReply;
    }
};

class CertificateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fCA.isMade());
        TestCA::Issued server = fCA.issue("server", {"localhost"}, 5);
        ASSERT_TRUE(server.isMade);
        fServer = std::make_unique<LocalHTTPServer>([this](const LocalHTTPServer::Request& r) { return fService.answer(r); },
                                                    server.certPath, server.keyPath);
        ASSERT_TRUE(fServer->isRunning());
        ::setenv("CURL_CA_BUNDLE", fCA.caPath().c_str(), 1);
        ::unsetenv("CURL_SSL_VERIFYPEER");
        fConfigFolder = InternalCoordinator::getSysConfigFolderPath();
        ASSERT_FALSE(fConfigFolder.empty());
        fCachePath = fConfigFolder + "ccache.txt";
        configure({{"certificateServiceURL", "https://127.0.0.1:" + std::to_string(fServer->port()) + "/"},
                   {"certificateHostName", kHostName}});
        HTTPRequest::fFullChainPEM.clear();
        HTTPRequest::fPrivateKeyPEM.clear();
    }

    void configure(const std::vector<std::pair<std::string, std::string>>& settings)
    {
        std::string text = "[config]\n";
        for (const auto& [key, value] : settings) {
            text += key + "=" + value + "\n";
        }
        writeFile(fConfigFolder + "config.ini", text);
        InternalCoordinator::buildConfigStack("");
    }

    // The cache as this user's private file: another mode is not read.
    void writeCache(const std::string& content)
    {
        writeFile(fCachePath, content);
        ASSERT_EQ(::chmod(fCachePath.c_str(), 0600), 0);
    }

    // The certificate (chain with the CA after it) and key issued for the names, as plain text.
    std::string certificateText(const std::string& name, const std::vector<std::string>& dnsNames, int days)
    {
        TestCA::Issued issued = fCA.issue(name, dnsNames, days);
        EXPECT_TRUE(issued.isMade);
        return readFile(issued.certPath) + readFile(fCA.caPath()) + readFile(issued.keyPath);
    }

    // The salted format, made by the openssl command: Base64 of the AES-256-CFB encryption of 32
    // random hexadecimal characters and the text, under the password as key (zero-filled) and IV.
    std::string salted(const std::string& plainText, const std::string& password = kCachePassword)
    {
        const std::string saltPath = fDir.file("salt");
        const std::string inPath = fDir.file("plain");
        const std::string outPath = fDir.file("salted");
        EXPECT_EQ(runProgram({"openssl", "rand", "-hex", "16"}, "", saltPath), 0);
        std::string salt = readFile(saltPath).substr(0, 32);
        writeFile(inPath, salt + plainText);
        EXPECT_EQ(runProgram({"openssl", "enc", "-aes-256-cfb", "-nosalt", "-base64", "-A", "-K",
                              hexOfKeyBytes(password, 32), "-iv", hexOfKeyBytes(password, 16)},
                             inPath, outPath),
                  0);
        return readFile(outPath);
    }

    std::set<std::string> configFolderFiles() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(fConfigFolder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    TempHome fHome;
    TempDir fDir;
    TestCA fCA{fDir.path()};
    Service fService;
    std::unique_ptr<LocalHTTPServer> fServer;
    std::string fConfigFolder;
    std::string fCachePath;
};

TEST_F(CertificateTest, NothingIsFetchedWithoutTheServiceSettings)
{
    const std::string url = "https://127.0.0.1:" + std::to_string(fServer->port());
    fService.set(200, salted(certificateText("good", {kHostName}, 30)));
    const std::vector<std::vector<std::pair<std::string, std::string>>> settings = {
        {},
        {{"certificateServiceURL", url}},
        {{"certificateHostName", kHostName}},
        {{"certificateServiceURL", url}, {"certificateHostName", " "}},
    };
    for (const auto& configured : settings) {
        configure(configured);
        LogCapture log(4);
        EXPECT_FALSE(HTTPRequest::fetchSSLCertificate());
        EXPECT_EQ(HTTPRequest::provisionCertificates(), -1);
        EXPECT_TRUE(log.contains("no HTTPS certificate: none in the cache and none fetched"));
        EXPECT_FALSE(log.contains("past its validity date"));
        EXPECT_FALSE(HTTPRequest::fetchRootCertificate());
    }
    EXPECT_TRUE(fServer->requests().empty());
    EXPECT_FALSE(pathExists(fCachePath));
}

TEST_F(CertificateTest, AFetchReplacesTheCacheWholeAndLoadsIt)
{
    const std::string reply = salted(certificateText("good", {kHostName}, 30));
    fService.set(200, reply);
    // An earlier cache, readable by others and reached by a second link: a new file takes its place.
    writeCache("earlier cache");
    ASSERT_EQ(::chmod(fCachePath.c_str(), 0644), 0);
    std::filesystem::create_hard_link(fCachePath, fDir.file("earlier"));
    LogCapture log(3);
    ASSERT_TRUE(HTTPRequest::fetchSSLCertificate());
    // Kept in the cache's own authenticated format, not as the service's reply.
    EXPECT_EQ(readFile(fCachePath).rfind("vtlcache2:", 0), 0u);
    struct stat status;
    ASSERT_EQ(::stat(fCachePath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(fDir.file("earlier")), "earlier cache");
    EXPECT_EQ(configFolderFiles(), (std::set<std::string>{"config.ini", "ccache.txt"}));

    EXPECT_EQ(HTTPRequest::fFullChainPEM.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(HTTPRequest::fPrivateKeyPEM.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const int64_t validity = HTTPRequest::getCertificateValiditySeconds();
    EXPECT_GT(validity, 29 * 86400);
    EXPECT_LE(validity, 30 * 86400);
    EXPECT_TRUE(log.contains("fetched HTTPS certificate into " + fCachePath));
    // Nothing secret at note level: no key, no certificate, not the encrypted reply.
    for (const LogLine& line : log.lines()) {
        EXPECT_EQ(line.message.find("BEGIN"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(reply.substr(0, 40)), std::string::npos) << line.message;
    }

    std::vector<LocalHTTPServer::Request> seen = fServer->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/localhostkey");
    EXPECT_EQ(seen[0].header("content-type"), "text/plain");
    EXPECT_EQ(seen[0].headerCount("expect"), 0u);
    EXPECT_EQ(seen[0].body, "");

    // The next start reads it again.
    HTTPRequest::fFullChainPEM.clear();
    HTTPRequest::fPrivateKeyPEM.clear();
    ASSERT_TRUE(HTTPRequest::loadCachedCertificates());
    EXPECT_EQ(HTTPRequest::fFullChainPEM + HTTPRequest::fPrivateKeyPEM, readFile(fDir.file("good.pem")) +
                                                                           readFile(fCA.caPath()) +
                                                                           readFile(fDir.file("good.key")));
}

TEST_F(CertificateTest, LoadingSplitsAtThePrivateKey)
{
    const std::string chain = readFile(fCA.caPath());
    const std::string key = readFile(fCA.caKeyPath());
    ASSERT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    struct Case {
        std::string cache;
        bool isLoaded;
        std::string chain;
        std::string key;
    };
    const std::vector<Case> cases = {
        {salted(chain + key), true, chain, key},
        {salted(key + chain), true, "", key + chain},
        {salted(chain), false, "kept chain", "kept key"},
        {salted(chain + key, "another password"), false, "kept chain", "kept key"},
        {"not the salted format", false, "kept chain", "kept key"},
        {salted(chain + key) + "\n", true, chain, key},
    };
    for (const Case& c : cases) {
        writeCache(c.cache);
        HTTPRequest::fFullChainPEM = "kept chain";
        HTTPRequest::fPrivateKeyPEM = "kept key";
        EXPECT_EQ(HTTPRequest::loadCachedCertificates(), c.isLoaded);
        EXPECT_EQ(HTTPRequest::fFullChainPEM, c.chain);
        EXPECT_EQ(HTTPRequest::fPrivateKeyPEM, c.key);
    }
    std::filesystem::remove(fCachePath);
    EXPECT_FALSE(HTTPRequest::loadCachedCertificates());
}

TEST_F(CertificateTest, TheCachePasswordIsASetting)
{
    const std::string text = certificateText("good", {kHostName}, 30);
    writeCache(salted(text, "a password of my own"));
    EXPECT_FALSE(HTTPRequest::loadCachedCertificates());
    configure({{"certificateCachePassword", "a password of my own"}});
    EXPECT_TRUE(HTTPRequest::loadCachedCertificates());
}

TEST_F(CertificateTest, RefreshBelowSevenDaysLeft)
{
    struct Case {
        int cachedDays;    // 0: no cache
        int serviceStatus;
        size_t requests;
        const char* message;  // null: no validity message at all
        int64_t minimum;      // of the remaining validity
    };
    const std::vector<Case> cases = {
        {30, 200, 0, nullptr, 29 * 86400},
        {8, 200, 0, nullptr, 7 * 86400},
        {3, 200, 1, nullptr, 29 * 86400},
        {3, 404, 1, "certificate is nearing its end of validity date", 2 * 86400},
        {0, 404, 1, "no HTTPS certificate: none in the cache and none fetched", -1},
        {0, 200, 1, nullptr, 29 * 86400},
    };
    const std::string fresh = salted(certificateText("fresh", {kHostName}, 30));
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.cachedDays) + " days, " + std::to_string(c.serviceStatus);
        std::filesystem::remove(fCachePath);
        if (c.cachedDays > 0) {
            writeCache(salted(certificateText("cached", {kHostName}, c.cachedDays)));
        }
        HTTPRequest::fFullChainPEM.clear();
        HTTPRequest::fPrivateKeyPEM.clear();
        fService.set(c.serviceStatus, fresh);
        fServer->clearRequests();
        LogCapture log(4);
        const int64_t validity = HTTPRequest::provisionCertificates();
        EXPECT_GE(validity, c.minimum) << label;
        EXPECT_EQ(fServer->requests().size(), c.requests) << label;
        for (const char* text : {"certificate is nearing its end of validity date", "certificate is past its validity date",
                                 "no HTTPS certificate"}) {
            const bool isExpected = c.message && std::string(c.message).find(text) == 0;
            EXPECT_EQ(log.contains(text), isExpected) << label << ": " << text;
        }
    }
}

TEST_F(CertificateTest, ABadReplyLeavesTheCacheInPlace)
{
    const std::string good = salted(certificateText("good", {kHostName}, 30));
    const std::string otherCA = salted(certificateText("other", {"other.vantrel.test"}, 30));
    const std::string goodText = certificateText("mismatch", {kHostName}, 30);
    const std::string foreignKey = readFile(fCA.caKeyPath());
    const std::string mismatchedKey =
        salted(goodText.substr(0, goodText.find("-----BEGIN PRIVATE KEY-----")) + foreignKey);
    struct Case {
        const char* label;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"garbage", 200, "this is not a certificate"},
        {"another password", 200, salted(certificateText("pw", {kHostName}, 30), "another password")},
        {"another host name", 200, otherCA},
        {"a key of another certificate", 200, mismatchedKey},
        {"no key", 200, salted(readFile(fCA.caPath()))},
        {"status 404", 404, good},
        {"empty", 200, ""},
    };
    const std::string older = salted(certificateText("cached", {kHostName}, 3));
    for (const Case& c : cases) {
        writeCache(older);
        ASSERT_TRUE(HTTPRequest::loadCachedCertificates());
        const std::string cached = readFile(fCachePath);
        const std::string chain = HTTPRequest::fFullChainPEM;
        fService.set(c.status, c.reply);
        EXPECT_FALSE(HTTPRequest::fetchSSLCertificate()) << c.label;
        EXPECT_EQ(readFile(fCachePath), cached) << c.label;
        EXPECT_EQ(HTTPRequest::fFullChainPEM, chain) << c.label;
        EXPECT_EQ(configFolderFiles(), (std::set<std::string>{"config.ini", "ccache.txt"})) << c.label;
    }
    fService.set(200, good);
    EXPECT_TRUE(HTTPRequest::fetchSSLCertificate());
    EXPECT_EQ(readFile(fCachePath).rfind("vtlcache2:", 0), 0u);
}

// The cache is sealed under a key derived from the password (salted) with its integrity checked: a
// cache of the older format is read once and written again in the sealed one, and a sealed cache
// that was changed, or is read under another password, gives nothing.
TEST_F(CertificateTest, TheCacheIsSealedAndAnOlderOneIsRewrittenOnce)
{
    const std::string text = certificateText("good", {kHostName}, 30);
    const std::string older = salted(text);
    writeCache(older);
    {
        LogCapture log(4);
        ASSERT_TRUE(HTTPRequest::loadCachedCertificates());
        EXPECT_EQ(log.count("is rewritten in its authenticated format"), 1u);
    }
    EXPECT_EQ(HTTPRequest::fFullChainPEM + HTTPRequest::fPrivateKeyPEM, text);
    const std::string sealed = readFile(fCachePath);
    ASSERT_EQ(sealed.rfind("vtlcache2:", 0), 0u);
    EXPECT_EQ(sealed.find("BEGIN"), std::string::npos);
    struct stat status;
    ASSERT_EQ(::stat(fCachePath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    {
        // Read again as it is: no second rewrite.
        LogCapture log(4);
        HTTPRequest::fFullChainPEM.clear();
        ASSERT_TRUE(HTTPRequest::loadCachedCertificates());
        EXPECT_EQ(HTTPRequest::fFullChainPEM + HTTPRequest::fPrivateKeyPEM, text);
        EXPECT_FALSE(log.contains("rewritten"));
        EXPECT_EQ(readFile(fCachePath), sealed);
    }
    // Two sealings of one text differ (a new salt and nonce each time).
    writeCache(older);
    ASSERT_TRUE(HTTPRequest::loadCachedCertificates());
    EXPECT_NE(readFile(fCachePath), sealed);

    std::string changed = sealed;
    const size_t middle = changed.size() / 2;
    changed[middle] = changed[middle] == 'A' ? 'B' : 'A';
    struct Case {
        const char* label;
        std::string cache;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"one character changed", changed, kCachePassword},
        {"cut short", sealed.substr(0, sealed.size() - 8), kCachePassword},
        {"only the prefix", "vtlcache2:", kCachePassword},
        {"another password", sealed, "another password"},
    };
    for (const Case& c : cases) {
        configure({{"certificateCachePassword", c.password}});
        writeCache(c.cache);
        HTTPRequest::fFullChainPEM = "kept chain";
        HTTPRequest::fPrivateKeyPEM = "kept key";
        EXPECT_FALSE(HTTPRequest::loadCachedCertificates()) << c.label;
        EXPECT_EQ(HTTPRequest::fFullChainPEM, "kept chain") << c.label;
        EXPECT_EQ(readFile(fCachePath), c.cache) << c.label;
    }
}

TEST_F(CertificateTest, TheDownloadAlwaysVerifiesItsPeer)
{
    fService.set(200, salted(certificateText("good", {kHostName}, 30)));
    ::setenv("CURL_SSL_VERIFYPEER", "0", 1);
    // A bundle of the test's own that does not hold the server's CA: the outcome does not depend
    // on whether the machine has a system bundle.
    VtlTest::TempDir otherFolder;
    TestCA other(otherFolder.path());
    ASSERT_TRUE(other.isMade());
    ::setenv("CURL_CA_BUNDLE", other.caPath().c_str(), 1);
    {
        LogCapture log(4);
        EXPECT_FALSE(HTTPRequest::fetchSSLCertificate());
        EXPECT_TRUE(log.contains("CURL_SSL_VERIFYPEER ignored: the certificate download always verifies its peer"));
        EXPECT_TRUE(log.contains("res = 60"));
    }
    EXPECT_FALSE(pathExists(fCachePath));
    ::setenv("CURL_CA_BUNDLE", "", 1);
    EXPECT_FALSE(HTTPRequest::fetchSSLCertificate());
    ::setenv("CURL_CA_BUNDLE", fCA.caPath().c_str(), 1);
    EXPECT_TRUE(HTTPRequest::fetchSSLCertificate());
    // Plain HTTP and other protocols are not the service's.
    EXPECT_EQ(HTTPRequest::fetchWithCurl("file:///etc/hostname", "text/plain", "GET", ""), "");
}

TEST_F(CertificateTest, FailuresOfTheSmallParts)
{
    LogCapture log(4);
    fService.set(404, "a body");
    EXPECT_EQ(HTTPRequest::fetchWithCurl(fServer->url("/localhostkey"), "text/plain", "POST", ""), "");
    fService.set(200, "a body");
    EXPECT_EQ(HTTPRequest::fetchWithCurl(fServer->url("/localhostkey"), "text/plain", "GET", ""), "a body");
    EXPECT_EQ(fServer->requests().back().method, "GET");
    char bytes[] = "x";
    EXPECT_EQ(Vtl::CURLWrapper::curl_to_string(bytes, 1, 1, nullptr), 0u);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'data' evaluates to false"));
    EXPECT_FALSE(Vtl::CURLWrapper::initializeCURL(*Vtl::CURLWrapper::functions(), nullptr));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'curl' evaluates to false"));
    HTTPRequest::fFullChainPEM = "no certificate here";
    EXPECT_EQ(HTTPRequest::getCertificateValiditySeconds(), 0);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'cert' evaluates to false"));
}

TEST_F(CertificateTest, TheCABundleDownload)
{
    const std::string bundlePath = fConfigFolder + "cacert.pem";
    fService.set(200, readFile(fCA.caPath()));
    EXPECT_FALSE(HTTPRequest::fetchRootCertificate());
    EXPECT_TRUE(fServer->requests().empty());
    configure({{"rootCertificateURL", "https://127.0.0.1:" + std::to_string(fServer->port())}});
    ASSERT_TRUE(HTTPRequest::fetchRootCertificate());
    EXPECT_EQ(readFile(bundlePath), readFile(fCA.caPath()));
    ASSERT_EQ(fServer->requests().size(), 1u);
    EXPECT_EQ(fServer->requests()[0].method, "GET");
    EXPECT_EQ(fServer->requests()[0].target, "/ca/cacert.pem");
    fService.set(200, "<html>not a bundle</html>");
    EXPECT_FALSE(HTTPRequest::fetchRootCertificate());
    EXPECT_EQ(readFile(bundlePath), readFile(fCA.caPath()));
}

} // namespace
