/*
 * Checks where the coordinator keeps its folders, which configuration it will read and how the
 * node name in the environment shapes its suffix. The tests lay out real folders below a temporary
 * home, point XDG_DATA_HOME at them where the default place will not do, then compare returned
 * paths and captured log lines. Folder lookups are remembered per process, so the ownership tests
 * ask in a child process and bring the outcome back as one string. Layouts that hand files to
 * another user need root and are passed over without it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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
    // Asking for the path is what creates the folder, so this call has to come before the
    // existence check.
    EXPECT_EQ(InternalCoordinator::getSessionDataFolderPath(), expected);
    EXPECT_TRUE(Dirs::dirExists(expected));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(CoordinatorFolders, SessionDataFolderThatCannotBeMadeIsLoggedOnceAndNotUsed)
{
    TempHome home;
    // A regular file stands where the data folder should be: creating a folder below it fails for
    // root too, which a folder without write permission would not ensure.
    const std::string blocker = home.home() + "/blocker";
    VtlTest::writeFile(blocker, "x");
    ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    LogCapture capture(2);
    EXPECT_EQ(InternalCoordinator::getSessionDataFolderPath(), "");
    EXPECT_TRUE(capture.contains(
        "SANITY_CHECK failed: 'Dirs::mkDir(fSessionDataFolderPath, DirRecurse::RECURSE)' evaluates to false"));
    // Drops the failure line just checked, so that the final check sees only what the repeated
    // calls log.
    capture.clear();
    EXPECT_EQ(InternalCoordinator::getSessionDataFolderPath(), "");
    EXPECT_EQ(InternalCoordinator::getMyPidFilePath(), "") << "no path relative to the working folder";
    EXPECT_FALSE(InternalCoordinator::publishMyPid());
    EXPECT_TRUE(capture.lines().empty()) << "the refusal is said once";
}

// The configuration of a data folder as another local user could lay it out (in a folder all may
// write, or through a link of theirs): it names their start-up script. Only a private folder of
// this user and a file there that no other user may change are read.
TEST(CoordinatorFolders, AConfigurationNotThisUsersIsNotRead)
{
    TempHome home;
    enum class Layout {
        DATA_FOLDER_OF_ANOTHER_USER,
        SYSCONFIG_OF_ANOTHER_USER,
        SYSCONFIG_A_LINK,
        CONFIG_OF_ANOTHER_USER,
        CONFIG_A_LINK,
        CONFIG_WRITABLE_BY_OTHERS,
        CONFIG_OF_THIS_USER,
    };
    struct Case {
        Layout layout;
        const char* what;
        bool needsRoot;         // to hand a file to another user
        // Reads as setting, path, number of log lines. The child builds the configuration twice: a
        // refused folder gives 1 line in total, a refused file 2.
        const char* expected;   // the start-up script setting, and whether the file has a path
    };
    const Case cases[] = {
        {Layout::DATA_FOLDER_OF_ANOTHER_USER, "net.vantrel of another user", true, "none, no path, 1 logged"},
        {Layout::SYSCONFIG_OF_ANOTHER_USER, "SysConfig of another user", true, "none, no path, 1 logged"},
        {Layout::SYSCONFIG_A_LINK, "SysConfig a link", false, "none, no path, 1 logged"},
        {Layout::CONFIG_OF_ANOTHER_USER, "config.ini of another user", true, "none, path, 2 logged"},
        {Layout::CONFIG_A_LINK, "config.ini a link", false, "none, path, 2 logged"},
        {Layout::CONFIG_WRITABLE_BY_OTHERS, "config.ini writable by others", false, "none, path, 2 logged"},
        {Layout::CONFIG_OF_THIS_USER, "config.ini of this user, readable by others", false, "theirs.vql, path, 0 logged"},
    };
    // Each layout offers this same text, so "theirs.vql" in the outcome proves that the file was
    // read, and "none" that it was not.
    const std::string config = "[config]\nstartupScriptFile=theirs.vql\n";
    for (const Case& c : cases) {
        // Without root, three of the seven layouts are passed over and the other four still run.
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        SCOPED_TRACE(c.what);
        // The enum value names the data folder, for example "2" for SYSCONFIG_A_LINK, so no layout
        // sees what an earlier one left behind.
        const std::string dataHome = home.home() + "/" + std::to_string(static_cast<int>(c.layout));
        const std::string vantrel = dataHome + "/net.vantrel";
        const std::string sysConfig = vantrel + "/SysConfig";
        const std::string elsewhere = dataHome + "/elsewhere";
        std::filesystem::create_directories(elsewhere);
        // The links get a valid target, so a refusal is due to the link and not to a missing file.
        VtlTest::writeFile(elsewhere + "/config.ini", config);
        std::filesystem::create_directories(vantrel);
        // Set explicitly because the mode of a new folder depends on the umask. With everything
        // else private, only the layout's own deviation can cause a refusal.
        ASSERT_EQ(::chmod(vantrel.c_str(), 0700), 0);
        if (c.layout == Layout::SYSCONFIG_A_LINK) {
            std::filesystem::create_directory_symlink(elsewhere, sysConfig);
        } else {
            std::filesystem::create_directories(sysConfig);
            ASSERT_EQ(::chmod(sysConfig.c_str(), 0700), 0);
            if (c.layout == Layout::CONFIG_A_LINK) {
                std::filesystem::create_symlink(elsewhere + "/config.ini", sysConfig + "/config.ini");
            } else {
                VtlTest::writeFile(sysConfig + "/config.ini", config);
                // chmod is not subject to the umask, which could otherwise strip the write bits of
                // 0666. The 0644 of the other layouts shows that being readable by others is no
                // ground for refusal.
                ASSERT_EQ(::chmod((sysConfig + "/config.ini").c_str(),
                                  c.layout == Layout::CONFIG_WRITABLE_BY_OTHERS ? 0666 : 0644), 0);
            }
        }
        // Stays empty for the four layouts in which everything keeps its owner.
        const std::string handedOver = c.layout == Layout::DATA_FOLDER_OF_ANOTHER_USER ? vantrel
                                       : c.layout == Layout::SYSCONFIG_OF_ANOTHER_USER ? sysConfig
                                       : c.layout == Layout::CONFIG_OF_ANOTHER_USER    ? sysConfig + "/config.ini"
                                                                                       : "";
        if (!handedOver.empty()) {
            if (std::filesystem::is_directory(handedOver)) {
                // The contents change owner as well: for the data folder that covers SysConfig and
                // config.ini. Uid 4242 is sure to be foreign, as this part runs only as root.
                for (const auto& entry : std::filesystem::recursive_directory_iterator(handedOver)) {
                    ASSERT_EQ(::lchown(entry.path().c_str(), 4242, 4242), 0);
                }
            }
            ASSERT_EQ(::lchown(handedOver.c_str(), 4242, 4242), 0);
        }
        // A fresh process for each layout: the folders are found once per process.
        const std::string outcome = VtlTest::runInChild([&dataHome]() {
            ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
            LogCapture capture(2);
            InternalCoordinator::buildConfigStack("");
            std::string result = InternalCoordinator::getEntryFromConfigStack("config", "startupScriptFile", "none");
            // Tells the two refusals apart: a refused folder leaves no path to the file, while a
            // refused file keeps its path and only its content is ignored.
            result += InternalCoordinator::getSysConfigIniPath().empty() ? ", no path" : ", path";
            // A refused folder is said once however often it is asked for; a refused file at each
            // reading.
            InternalCoordinator::getSysConfigFolderPath();
            InternalCoordinator::buildConfigStack("");
            return result + ", " + std::to_string(capture.lines().size()) + " logged";
        });
        EXPECT_EQ(outcome, c.expected);
    }
}

// A data folder of another user is refused in one line that says why, however many of the folders
// below it are asked for, and however often: no internal check line follows it.
TEST(CoordinatorFolders, ADataFolderOfAnotherUserIsRefusedInOneLine)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs to hand a folder to another user";
    }
    TempHome home;
    const std::string dataHome = home.home() + "/shared";
    const std::string vantrel = dataHome + "/net.vantrel";
    // SessionData exists beforehand, so its lookup meets a foreign folder and not merely a missing
    // one.
    std::filesystem::create_directories(vantrel + "/SessionData");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(vantrel)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 4242, 4242), 0);
    }
    ASSERT_EQ(::chown(vantrel.c_str(), 4242, 4242), 0);
    const std::string outcome = VtlTest::runInChild([&dataHome]() {
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        // Captures down to trace level, so an extra line at that level would break the exact
        // comparison too.
        LogCapture capture(4);
        std::string paths;
        // Two rounds of six lookups make twelve requests for one expected line. The joined string
        // is empty only if every lookup returned an empty path.
        for (int round = 0; round < 2; ++round) {
            paths += InternalCoordinator::getPipeFolderPath() + InternalCoordinator::getSessionDataFolderPath() +
                     InternalCoordinator::getSysConfigFolderPath() + Dirs::getLogDirPath() +
                     InternalCoordinator::getMyPidFilePath() + InternalCoordinator::getSysConfigIniPath();
        }
        std::string lines;
        for (const VtlTest::LogLine& line : capture.lines()) {
            lines += line.message + "\n";
        }
        return "paths: '" + paths + "'\n" + lines;
    });
    EXPECT_EQ(outcome, "paths: ''\nfolder " + vantrel + "/ belongs to another user (uid 4242) - not used\n");
}

TEST(CoordinatorFolders, NodeSuffixFromTheEnvironment)
{
    EXPECT_EQ(InternalCoordinator::getVantrelNodeIniSuffix(), "") << "before start-up";
    // The suffix is a dot and the name in lower case. Loopback names and an empty value give none,
    // but the exception is matched by exact case: "LOCALHOST" still becomes ".localhost".
    const struct {
        const char* value;
        std::string suffix;
    } cases[] = {
        {"Build-Node", ".build-node"}, {"B7", ".b7"},       {"localhost", ""}, {"127.0.0.1", ""},
        {"::1", ""},                   {"", ""},            {"LOCALHOST", ".localhost"},
    };
    for (const auto& c : cases) {
        ::setenv("VANTREL_CONFIG_NODE_NAME", c.value, 1);
        // Each call reads the environment anew and replaces the stored suffix: "localhost" after
        // "B7" must give "", not ".b7".
        std::string nodeName = InternalCoordinator::initVantrelNodeIniSuffix();
        EXPECT_EQ(InternalCoordinator::getVantrelNodeIniSuffix(), c.suffix) << c.value;
        // The returned name is the suffix without its dot, ".b7" giving "b7". The empty case is
        // split off because substr(1) throws on an empty string.
        EXPECT_EQ(nodeName, c.suffix.empty() ? "" : c.suffix.substr(1)) << c.value;
    }
    // The node name is a name of this host; a name that was never a node name is not.
    EXPECT_TRUE(InternalCoordinator::isLocalHost("build-node"));
    // Host names compare without regard to case, and names from earlier rounds stay local although
    // the variable has changed since.
    EXPECT_TRUE(InternalCoordinator::isLocalHost("Build-Node"));
    EXPECT_TRUE(InternalCoordinator::isLocalHost("b7"));
    EXPECT_FALSE(InternalCoordinator::isLocalHost("other-node"));
    ::unsetenv("VANTREL_CONFIG_NODE_NAME");
    // The getter returns the stored suffix, so the removed variable takes effect only through this
    // call.
    InternalCoordinator::initVantrelNodeIniSuffix();
    EXPECT_EQ(InternalCoordinator::getVantrelNodeIniSuffix(), "");
}
