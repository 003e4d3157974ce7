#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlUtils/VtlDirs.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempHome;

TEST(CoordinatorFolders, SessionDataFolderIsMadeUnderUserData)
{
    TempHome home;
    LogCapture capture(2);
    const std::string expected = home.home() + "/.local/share/net.vantrel/SessionData/";
    EXPECT_EQ(InternalCoordinator::getSessionDataFolderPath(), expected);
    EXPECT_TRUE(Dirs::dirExists(expected));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(CoordinatorFolders, SessionDataFolderThatCannotBeMadeIsLoggedOnceAndNotUsed)
{
    TempHome home;
    const std::string blocker = home.home() + "/blocker";
    VtlTest::writeFile(blocker, "x");
    ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    LogCapture capture(2);
    EXPECT_EQ(InternalCoordinator::getSessionDataFolderPath(), "");
    EXPECT_TRUE(capture.contains(
        "SANITY_CHECK failed: 'Dirs::mkDir(fSessionDataFolderPath, DirRecurse::RECURSE)' evaluates to false"));
    capture.clear();
    EXPECT_EQ(InternalCoordinator::getSessionDataFolderPath(), "");
    EXPECT_EQ(InternalCoordinator::getMyPidFilePath(), "") << "no path relative to the working folder";
    EXPECT_FALSE(InternalCoordinator::publishMyPid());
    EXPECT_TRUE(capture.lines().empty()) << "the refusal is said once";
}

TEST(CoordinatorFolders, NodeSuffixFromTheEnvironment)
{
    EXPECT_EQ(InternalCoordinator::getVantrelNodeIniSuffix(), "") << "before start-up";
    const struct {
        const char* value;
        std::string suffix;
    } cases[] = {
        {"Build-Node", ".build-node"}, {"B7", ".b7"},       {"localhost", ""}, {"127.0.0.1", ""},
        {"::1", ""},                   {"", ""},            {"LOCALHOST", ".localhost"},
    };
    for (const auto& c : cases) {
        ::setenv("VANTREL_CONFIG_NODE_NAME", c.value, 1);
        std::string nodeName = InternalCoordinator::initVantrelNodeIniSuffix();
        EXPECT_EQ(InternalCoordinator::getVantrelNodeIniSuffix(), c.suffix) << c.value;
        EXPECT_EQ(nodeName, c.suffix.empty() ? "" : c.suffix.substr(1)) << c.value;
    }
    // The node name is a name of this host; a name that was never a node name is not.
    EXPECT_TRUE(InternalCoordinator::isLocalHost("build-node"));
    EXPECT_TRUE(InternalCoordinator::isLocalHost("Build-Node"));
    EXPECT_TRUE(InternalCoordinator::isLocalHost("b7"));
    EXPECT_FALSE(InternalCoordinator::isLocalHost("other-node"));
    ::unsetenv("VANTREL_CONFIG_NODE_NAME");
    InternalCoordinator::initVantrelNodeIniSuffix();
    EXPECT_EQ(InternalCoordinator::getVantrelNodeIniSuffix(), "");
}
