// Start-up of the coordinator, its folders and its process-id, main-path and session files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"

using namespace Vtl;
using VtlTest::coordinator;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

// Ends with a slash, so callers append a folder or file name directly, and an empty suffix names
// the folder itself.
std::string vantrelFolder(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/";
}

// The default is the name the coordinator goes by when no test sets another. A test that calls
// setName must pass that same name here, or it looks at the wrong file.
std::string pidPath(const TempHome& home, const std::string& name = "net.vantrel.coordinator.main")
{
    return vantrelFolder(home) + "SessionData/" + name + ".pid";
}

// lstat reports a link itself rather than its target. A path that cannot be read gives 0, which
// matches neither 0600 nor 0700, so a mode check also proves that the path exists.
mode_t modeOf(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// A missing path gives false, so expecting true checks existence and type together.
bool isFifo(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// Another process that lives for the whole test: the one that runs the tests.
ProcessId otherLiveProcessId()
{
    return ::getppid();
}

} // namespace

TEST(CoordinatorStartup, StartsPublishesItsPidAndFreezesItsName)
{
    TempHome home;
    LogCapture capture(2);
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    EXPECT_EQ(InternalCoordinator::getInitFailureReason(), "");
    EXPECT_TRUE(InternalCoordinator::isStarted());
    ASSERT_TRUE(coordinator());
    EXPECT_TRUE(coordinator()->getMainTask());
    EXPECT_TRUE(InternalCoordinator::getLaunchArgs().empty()) << "no command line";
    EXPECT_EQ(VtlTest::readFile(pidPath(home)), std::to_string(::getpid()));
    EXPECT_EQ(modeOf(pidPath(home)), 0600u);
    // The empty entry stands for the parent folder, so it is checked along with the three folders
    // inside it.
    for (const char* folder : {"", "SessionData/", "NamedPipes/", "SysConfig/"}) {
        EXPECT_EQ(modeOf(vantrelFolder(home) + folder), 0700u) << folder;
    }
    // Both setters are refused once the coordinator has started. The refusal is logged as a failed
    // sanity check, and the name read back below is still the default.
    EXPECT_FALSE(InternalCoordinator::setName("x"));
    EXPECT_FALSE(InternalCoordinator::setIsEmbedded(true));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! InternalCoordinator::fIsStarted' evaluates to false"));
    EXPECT_EQ(InternalCoordinator::getCoordinatorName(), "net.vantrel.coordinator.main");
    // The cast makes a value outside the expected requests, to reach the branch that logs the
    // problem and returns false.
    EXPECT_FALSE(InternalCoordinator::registerDeregisterClass(static_cast<RegisterDeregister>(2)));
    EXPECT_TRUE(capture.contains("no registerDeregister"));

    // Ending the coordinator frees its name.
    InternalCoordinator::deleteClass();
    EXPECT_FALSE(VtlTest::pathExists(pidPath(home)));
}

TEST(CoordinatorStartup, LeftoverPipeAndStalePidOfADeadProcessDoNotStopStartUp)
{
    TempHome home;
    // The name has to be set before init, because a started coordinator refuses a new one.
    ASSERT_TRUE(InternalCoordinator::setName("test.stale"));
    // The result is dropped: the call is made to have the session folder ready before a pid file
    // is put there by hand.
    InternalCoordinator::getSessionDataFolderPath();
    const std::string pipePath = InternalCoordinator::getPipeFolderPath() + "test.stale";
    // mkfifo creates no parent folders, so this works only because getPipeFolderPath has already
    // made the pipe folder.
    ASSERT_EQ(::mkfifo(pipePath.c_str(), 0600), 0);
    // A process id that no process has: the highest one the system hands out is far below it.
    VtlTest::writeFile(pidPath(home, "test.stale"), "2147483000");
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    EXPECT_FALSE(VtlTest::pathExists(pipePath)) << "the dead process's pipe is removed";
    EXPECT_EQ(VtlTest::readFile(pidPath(home, "test.stale")), std::to_string(::getpid()));
}

TEST(CoordinatorStartup, DuplicateLeavesTheLiveCoordinatorsPipeAndPidAlone)
{
    TempHome home;
    ASSERT_TRUE(InternalCoordinator::setName("test.live"));
    InternalCoordinator::getSessionDataFolderPath();
    const std::string pipePath = InternalCoordinator::getPipeFolderPath() + "test.live";
    ASSERT_EQ(::mkfifo(pipePath.c_str(), 0600), 0);
    const std::string livePid = std::to_string(otherLiveProcessId());
    // The file must be held and not merely written: a live process id in an unheld file does not
    // count as a running coordinator. The object stays in scope until the end of the test, so the
    // hold lasts through init and deleteClass.
    VtlTest::HeldPidFile live(pidPath(home, "test.live"), otherLiveProcessId());
    ASSERT_TRUE(live.isHeld());
    EXPECT_FALSE(InternalCoordinator::init(0, nullptr));
    EXPECT_EQ(InternalCoordinator::getInitFailureReason(),
              "coordinator is already running - terminating this duplicate process (test.live is process " + livePid +
                  "; -n NAME starts another coordinator beside it)");
    EXPECT_TRUE(isFifo(pipePath));
    EXPECT_EQ(VtlTest::readFile(pidPath(home, "test.live")), livePid);
    // deleteClass removes the pid file of a coordinator that started, but after a refused start
    // the file belongs to the other process and has to survive.
    InternalCoordinator::deleteClass();
    EXPECT_EQ(VtlTest::readFile(pidPath(home, "test.live")), livePid) << "not ours to remove";
}

TEST(CoordinatorStartup, OwnNameMustBeAFileName)
{
    TempHome home;
    // Dots inside a name, underscores and dollar signs are accepted, while a leading dot, a slash
    // or 201 letters are refused. The rule holds for names from the command line and from the
    // configuration file alike.
    const struct {
        std::vector<std::string> args;
        std::string config;
        bool ok;
    } cases[] = {
        {{"-n", "my.name_1$"}, "", true},
        {{"-n", "../up"}, "", false},
        {{"-n", ".hidden"}, "", false},
        {{"-n", std::string(201, 'a')}, "", false},
        {{"-N", "a/b"}, "", false},
        {{}, "[config]\ncoordinatorName=x/y\n", false},
        {{}, "[config]\ncoordinatorShortName=ok\n", true},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(vantrelFolder(home) + "SysConfig");
        // The cases share one home folder, so the previous configuration is removed first.
        // Otherwise the refused name x/y would still be there for the case after it.
        std::filesystem::remove(vantrelFolder(home) + "SysConfig/config.ini");
        if (!c.config.empty()) {
            VtlTest::writeFile(vantrelFolder(home) + "SysConfig/config.ini", c.config);
        }
        // Each case gets its own child, because a successful start freezes the name and would
        // spoil the cases that follow. The outcome comes back as one string: 1 or 0, then the
        // failure reason.
        std::string result = VtlTest::runInChild([&c]() {
            LogCapture capture(2);
            // The first element is the program name, so a case with two arguments passes a count
            // of 3 and one without passes 1. The pointers borrow from the case's strings, which
            // outlive the call.
            std::vector<const char*> argv{"Vantrel"};
            for (const std::string& arg : c.args) {
                argv.push_back(arg.c_str());
            }
            bool ok = InternalCoordinator::init(static_cast<int>(argv.size()), argv.data());
            return std::string(ok ? "1" : "0") + InternalCoordinator::getInitFailureReason();
        });
        ASSERT_FALSE(result.empty());
        EXPECT_EQ(result[0] == '1', c.ok) << result;
        if (!c.ok) {
            EXPECT_NE(result.find("coordinator name unusable as a file name"), std::string::npos) << result;
        }
    }
    // Joined to the session folder, ../up would have put up.pid one level higher, and a/b would
    // have needed a folder named a. Neither may appear.
    EXPECT_FALSE(VtlTest::pathExists(vantrelFolder(home) + "up.pid"));
    EXPECT_FALSE(VtlTest::pathExists(vantrelFolder(home) + "SessionData/a"));
}

TEST(CoordinatorStartup, VersionRequestStopsAfterTheCommandLine)
{
    TempHome home;
    const char* argv[] = {"Vantrel", "-v"};
    // A version request makes init return true without starting anything, so success alone does
    // not mean that a coordinator is running. Callers tell the two apart with isVersionRequested
    // or isStarted.
    ASSERT_TRUE(InternalCoordinator::init(2, argv));
    EXPECT_TRUE(InternalCoordinator::isVersionRequested());
    EXPECT_FALSE(InternalCoordinator::isStarted());
    EXPECT_FALSE(VtlTest::pathExists(pidPath(home)));
}

TEST(CoordinatorFiles, PidFileIsWrittenAtomicallyAndNotThroughALink)
{
    TempHome home;
    LogCapture capture(2);
    const std::string target = home.home() + "/target";
    VtlTest::writeFile(target, "keep");
    const std::string path = InternalCoordinator::getMyPidFilePath();
    ASSERT_EQ(path, pidPath(home));
    // Opening this path for writing in the ordinary way would follow the link and overwrite the
    // target. Publishing has to replace the link itself, leaving "keep" in the target and a
    // regular file at the path.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_TRUE(InternalCoordinator::publishMyPid());
    EXPECT_EQ(VtlTest::readFile(target), "keep");
    EXPECT_EQ(VtlTest::readFile(path), std::to_string(::getpid()));
    struct stat status;
    // stat would follow a link and report the regular file behind it, so only lstat shows that the
    // link is gone.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Nothing but the file is left in the folder.
    EXPECT_EQ(Dirs::scanDir(vantrelFolder(home) + "SessionData/").size(), 1u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(CoordinatorFiles, PidFileThatCannotBeWrittenIsAFailure)
{
    TempHome home;
    LogCapture capture(2);
    // Creates a folder at the very path of the pid file, which a regular file cannot replace.
    std::filesystem::create_directories(pidPath(home));
    EXPECT_FALSE(InternalCoordinator::publishMyPid());
    EXPECT_TRUE(capture.contains("cannot publish the process id"));
    // The one entry counted is the blocking folder itself.
    EXPECT_EQ(Dirs::scanDir(vantrelFolder(home) + "SessionData/").size(), 1u) << "no temporary file is left";
}

TEST(CoordinatorFiles, FolderOfAnotherUserIsRefused)
{
    // Only root may give a folder to another user, so the test is skipped for everyone else.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs to hand a folder to another user";
    }
    TempHome home;
    const std::string sessionData = vantrelFolder(home) + "SessionData";
    std::filesystem::create_directories(sessionData);
    // The parent is made private first, so that the owner of the session folder is the only thing
    // left to object to.
    ASSERT_EQ(::chmod(vantrelFolder(home).c_str(), 0700), 0);
    ASSERT_EQ(::chown(sessionData.c_str(), 4242, 4242), 0);
    LogCapture capture(2);
    EXPECT_EQ(InternalCoordinator::getSessionDataFolderPath(), "") << "a refused folder has no path";
    EXPECT_TRUE(capture.contains("belongs to another user"));
    EXPECT_FALSE(InternalCoordinator::publishMyPid());
    EXPECT_FALSE(VtlTest::pathExists(pidPath(home)));
}

TEST(CoordinatorFiles, ExistingFoldersOpenToOthersAreMadePrivate)
{
    TempHome home;
    std::filesystem::create_directories(vantrelFolder(home) + "SysConfig");
    ASSERT_EQ(::chmod(vantrelFolder(home).c_str(), 0755), 0);
    ASSERT_EQ(::chmod((vantrelFolder(home) + "SysConfig").c_str(), 0777), 0);
    // Asking for the path also tightens the folders on the way: 0755 and 0777 both become 0700.
    EXPECT_EQ(InternalCoordinator::getSysConfigIniPath(), vantrelFolder(home) + "SysConfig/config.ini");
    EXPECT_EQ(modeOf(vantrelFolder(home)), 0700u);
    EXPECT_EQ(modeOf(vantrelFolder(home) + "SysConfig"), 0700u);
}

// Only a file that another living coordinator holds is a takeover: one that names another live
// process (that got an ended coordinator's id) is no coordinator's, and is put right.
TEST(CoordinatorFiles, OnlyAnotherLivePidIsATakeover)
{
    TempHome home;
    const std::string path = pidPath(home);
    const std::string myPid = std::to_string(::getpid());
    const std::string otherPid = std::to_string(otherLiveProcessId());
    ASSERT_TRUE(coordinator());
    // Tells how the file comes about. WRITTEN leaves it unheld, OWN goes through publishMyPid, and
    // MISSING needs no branch below because the loop has just removed the file.
    enum class Kind { MISSING, WRITTEN, OWN, HELD_BY_ANOTHER };
    const struct {
        const char* label;
        Kind kind;
        std::string content;
        bool verified;
    } cases[] = {
        {"missing", Kind::MISSING, "", true},
        {"empty", Kind::WRITTEN, "", true},
        {"blank", Kind::WRITTEN, " \n", true},
        {"own", Kind::OWN, myPid, true},
        {"dead process", Kind::WRITTEN, "2147483000", true},
        {"another live process", Kind::WRITTEN, otherPid, true},
        {"another live coordinator", Kind::HELD_BY_ANOTHER, otherPid, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        // Declared inside the loop so that the hold lasts through the checks of its own case and
        // ends before the next one.
        std::unique_ptr<VtlTest::HeldPidFile> held;
        if (c.kind == Kind::WRITTEN) {
            VtlTest::writeFile(path, c.content);
        } else if (c.kind == Kind::OWN) {
            ASSERT_TRUE(InternalCoordinator::publishMyPid());
        } else if (c.kind == Kind::HELD_BY_ANOTHER) {
            held = std::make_unique<VtlTest::HeldPidFile>(path, otherLiveProcessId());
            ASSERT_TRUE(held->isHeld());
        }
        EXPECT_EQ(coordinator()->verifyMyPublishedPid(), c.verified) << c.label;
        // Returns true in every case, even where the file is left alone. Afterwards 2147483000 has
        // given way to our own id, while the file held by another coordinator still names that
        // process.
        EXPECT_TRUE(InternalCoordinator::restoreMyPid());
        EXPECT_EQ(VtlTest::readFile(path), c.verified ? myPid : c.content) << c.label;
    }
}

TEST(CoordinatorFiles, SessionDataFile)
{
    TempHome home;
    ASSERT_TRUE(coordinator());
    const std::string path = coordinator()->getSessionDataPath();
    EXPECT_EQ(path, vantrelFolder(home) + "SessionData/net.vantrel.coordinator.main.json");
    EXPECT_FALSE(coordinator()->writeSessionDataText("{}")) << "only with -d or updateSessionData";
    EXPECT_FALSE(VtlTest::pathExists(path));
    InternalCoordinator::setIsReportSessionData(true);
    // The key is unquoted, so this is not strict JSON, yet it is stored exactly as given.
    EXPECT_TRUE(coordinator()->writeSessionDataText("{a: 1}"));
    EXPECT_EQ(VtlTest::readFile(path), "{a: 1}");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(coordinator()->writeSessionDataText("{a: 2}")) << "an existing file is never overwritten";
    EXPECT_EQ(VtlTest::readFile(path), "{a: 1}");
    EXPECT_TRUE(coordinator()->destroySessionData());
    EXPECT_FALSE(VtlTest::pathExists(path));
    // Destroying data that is already gone counts as success, so the call can be repeated.
    EXPECT_TRUE(coordinator()->destroySessionData());
}

TEST(CoordinatorFiles, MainPathRecord)
{
    TempHome home;
    const std::string record = vantrelFolder(home) + "SysConfig/mainPath.txt";
    // Under the default name this process is itself the main coordinator, so it records its own
    // application path.
    EXPECT_TRUE(InternalCoordinator::publishMainCoordinatorPath());
    EXPECT_EQ(VtlTest::readFile(record), Dirs::getAppPath());
    EXPECT_EQ(modeOf(record), 0600u);
}

TEST(CoordinatorFiles, MainPathRecordOfAnotherCoordinator)
{
    TempHome home;
    ASSERT_TRUE(InternalCoordinator::setName("test.other"));
    const std::string record = vantrelFolder(home) + "SysConfig/mainPath.txt";
    // The configuration is read when the stack is built, so it is built again below once the file
    // has been written.
    InternalCoordinator::buildConfigStack("");
    EXPECT_FALSE(InternalCoordinator::publishMainCoordinatorPath()) << "nothing known of the main coordinator";
    EXPECT_FALSE(VtlTest::pathExists(record));

    const std::string binaries = home.home() + "/bin/";
    std::filesystem::create_directories(binaries);
    // An empty file is enough to be found as the main program.
    VtlTest::writeFile(binaries + "Vantrel", "");
    VtlTest::writeFile(InternalCoordinator::getSysConfigIniPath(), "[placeholders]\nVANTREL_BINARIES=" + binaries + "\n");
    InternalCoordinator::buildConfigStack("");
    EXPECT_TRUE(InternalCoordinator::publishMainCoordinatorPath());
    EXPECT_EQ(VtlTest::readFile(record), binaries + "Vantrel");
    VtlTest::writeFile(record, "/kept");
    // True means that a record is in place, not that this call wrote one.
    EXPECT_TRUE(InternalCoordinator::publishMainCoordinatorPath());
    EXPECT_EQ(VtlTest::readFile(record), "/kept") << "an existing record stays";
}
