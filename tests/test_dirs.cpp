/*
 * Checks the Dirs functions against the real file system: well-known folders, path algebra, file
 * reads and writes, locks and launching. A typical test builds its own temporary folder, starts a
 * LogCapture, calls Dirs and then compares both the results and the captured log lines, so a
 * missing report fails a test as surely as a wrong value. Many log expectations quote the source
 * expression of a failed check, which ties them to names inside the Dirs code. Environment
 * variables, working folder, standard input and limits belong to the whole process, so their order
 * of change matters within a test. Steps that cannot be undone, such as giving up root's ids or
 * lowering a hard limit, run in a child process. Cases that need a second user run only as root.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlPipes.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempDir;
using VtlTest::TempHome;

namespace {

// The backslash as a separator argument. In the path tables 0 asks for detection from the path,
// while '/' or this constant forces one separator and makes the other an ordinary character.
const char B = '\\';

// Creates missing parents as well and accepts a folder that is already there. It goes through the
// standard library, so a fault in Dirs::mkDir cannot spoil the setup of other tests; a failure
// throws, which fails the test.
void makeFolder(const std::string& path)
{
    std::filesystem::create_directories(path);
}

// An id of no account, for the files and links of another user.
constexpr uid_t kOtherUser = 4242;

// What must not wait: the time within which a refusal comes.
constexpr std::chrono::seconds kAtOnce(1);

// Makes the link as that user: this user's directly, another's in a child that takes its ids
// (which only root may).
bool makeLinkAs(uid_t owner, const std::string& target, const std::string& link)
{
    // Effective ids are compared because they decide the owner of a new link.
    if (owner == ::geteuid()) {
        return ::symlink(target.c_str(), link.c_str()) == 0;
    }
    // The group goes first: once the process has given up root's user id it may no longer change
    // its group. Neither id could be taken back, hence the child. Its answer travels as a string,
    // and anything but "made" counts as failure.
    return VtlTest::runInChild([&]() {
               if (::setgid(owner) != 0 || ::setuid(owner) != 0) {
                   return std::string("ids not taken");
               }
               return std::string(::symlink(target.c_str(), link.c_str()) == 0 ? "made" : "not made");
           }) == "made";
}

// The file's content once it has some; empty when it has none by the time limit.
std::string waitForContent(const std::string& path)
{
    return VtlTest::waitForFile(path) ? VtlTest::readFile(path) : std::string();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Well-known folders
// ---------------------------------------------------------------------------------------------

TEST(DirsFolders, FollowHomeAndXdgVariablesAndStayCached)
{
    TempHome home;
    // Desktop and Documents are made before the first getter runs, since the loop below expects
    // every returned folder to exist.
    makeFolder(home.home() + "/Desktop");
    makeFolder(home.home() + "/Documents");
    LogCapture capture(2);

    const std::string h = home.home() + "/";
    EXPECT_EQ(Dirs::getHomePath(), h);
    EXPECT_EQ(Dirs::getUserDataPath(), h + ".local/share/");
    EXPECT_EQ(Dirs::getTmpPath(), h + "tmp/");
    EXPECT_EQ(Dirs::getDesktopPath(), h + "Desktop/");
    EXPECT_EQ(Dirs::getDocumentsPath(), h + "Documents/");
    EXPECT_EQ(Dirs::getSystemDataPath(), "/usr/local/share/");
    EXPECT_EQ(Dirs::getLogDirPath(), h + ".local/share/net.vantrel/Logs/");

    // Each of these paths ends in a slash, which is the right form for dirExists but draws a
    // warning from a file check. Ignore suppresses that warning, so the log can be required to be
    // empty afterwards.
    for (const std::string& folder : {Dirs::getHomePath(), Dirs::getUserDataPath(), Dirs::getTmpPath(),
                                      Dirs::getDesktopPath(), Dirs::getDocumentsPath(),
                                      Dirs::getSystemDataPath(), Dirs::getLogDirPath()}) {
        EXPECT_TRUE(Dirs::dirExists(folder)) << folder;
        EXPECT_FALSE(Dirs::fileExists(folder, TrailingPathCharHandling::Ignore)) << folder;
        EXPECT_FALSE(Pipes::namedPipeExists(folder, TrailingPathCharHandling::Ignore)) << folder;
    }
    EXPECT_TRUE(capture.lines().empty());

    // Later changes of the variables do not move the folders.
    ::setenv("HOME", "/", 1);
    ::setenv("XDG_DATA_HOME", "/", 1);
    // Had the variables been read again, both calls would now return "/".
    EXPECT_EQ(Dirs::getHomePath(), h);
    EXPECT_EQ(Dirs::getUserDataPath(), h + ".local/share/");
}

TEST(DirsFolders, FallBackWithoutXdgDataHomeAndTmpDir)
{
    TempHome home;
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("TMPDIR");
    // The variables were removed before the first getter call, because a folder once found is
    // kept. The data folder is then built from the home folder, while the temporary folder falls
    // back to the system's.
    EXPECT_EQ(Dirs::getUserDataPath(), home.home() + "/.local/share/");
    EXPECT_EQ(Dirs::getTmpPath(), "/tmp/");
}

TEST(DirsFolders, HomeWithoutHomeVariableComesFromTheAccount)
{
    TempHome home;
    ::unsetenv("HOME");
    // The home folder from the account differs between machines, so only its form is checked: not
    // empty and ending in a slash.
    std::string found = Dirs::getHomePath();
    EXPECT_FALSE(found.empty());
    EXPECT_EQ(found.back(), '/');
}

// Desktop and Documents are optional (a headless machine has neither): their absence is no
// error, and the path is kept all the same.
TEST(DirsFolders, MissingOptionalFolderIsQuietAndItsPathKept)
{
    TempHome home; // no Desktop or Documents folder in it
    LogCapture capture(2);
    EXPECT_EQ(Dirs::getDesktopPath(), home.home() + "/Desktop/");
    EXPECT_EQ(Dirs::getDocumentsPath(), home.home() + "/Documents/");
    // Asking again shows that the path of a missing folder does not turn empty on the second call,
    // and that this call is quiet too.
    EXPECT_EQ(Dirs::getDesktopPath(), home.home() + "/Desktop/");
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front().message;
}

TEST(DirsFolders, LogFolderThatCannotBeMadeIsLogged)
{
    TempHome home;
    // A plain file stands where the data folder should be. No folder can be made below a file, not
    // even by root, so the failure does not depend on who runs the test; removed permissions would
    // not stop root.
    std::string blocker = home.home() + "/blocker";
    VtlTest::writeFile(blocker, "x");
    ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    LogCapture capture(2);
    EXPECT_EQ(Dirs::getLogDirPath(), "") << "a folder that is not there is not used";
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Dirs::mkDir(fLogDirPath, DirRecurse::RECURSE)' evaluates to false"));
    // Cleared so that the second call is judged alone: it returns the same empty path but adds no
    // second report.
    capture.clear();
    EXPECT_EQ(Dirs::getLogDirPath(), "");
    EXPECT_TRUE(capture.lines().empty()) << "said once";
}

TEST(DirsFolders, LogFolderIsPrivateAndOneOfAnotherUserIsNotUsed)
{
    TempHome home;
    const std::string logs = home.home() + "/.local/share/net.vantrel/Logs/";
    // The path is kept for the life of the process, so each call that must really look at the
    // folder runs in a new child. This process has not asked yet, which leaves its own first call
    // for the ownership check at the end.
    EXPECT_EQ(VtlTest::runInChild([]() { return Dirs::getLogDirPath(); }), logs);
    struct stat status;
    ASSERT_EQ(::stat(logs.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Opens the folder to others. The next child finds it existing with mode 0755 and has to bring
    // it back to 0700, not merely accept it.
    EXPECT_EQ(::chmod(logs.c_str(), 0755), 0);
    EXPECT_EQ(VtlTest::runInChild([]() { return Dirs::getLogDirPath(); }), logs);
    ASSERT_EQ(::stat(logs.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << "made private again";
    // Only root may give a folder away. The mode checks above need no root and have already run
    // when the test stops here.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs to hand a folder to another user";
    }
    ASSERT_EQ(::chown(logs.c_str(), 4242, 4242), 0);
    LogCapture capture(2);
    EXPECT_EQ(Dirs::getLogDirPath(), "");
    EXPECT_EQ(Dirs::getLogDirPath(), "");
    // Two calls, one report: the refusal is remembered like a found path.
    EXPECT_EQ(capture.count("belongs to another user (uid 4242) - not used"), 1u);
}

TEST(DirsFolders, ApplicationPathIsThisExecutable)
{
    TempHome home;
    char real[PATH_MAX];
    // On Linux this link leads to the running binary; realpath gives its full name with links
    // resolved, which is the form getAppPath is expected to return.
    ASSERT_TRUE(::realpath("/proc/self/exe", real));
    EXPECT_EQ(Dirs::getAppPath(), real);
    EXPECT_EQ(Dirs::getAppName(), "test_dirs");
    EXPECT_EQ(Dirs::getAppDirPath(), std::filesystem::path(real).parent_path().string() + "/");
    // A round trip: the last segment of the path is the bare name "test_dirs", and with no base
    // folder given it resolves to the executable again.
    EXPECT_EQ(Dirs::resolvePartialFilePath(Dirs::getPathSegmentFromRight(Dirs::getAppPath())), Dirs::getAppPath());
}

TEST(DirsFolders, CurrentDirEndsWithSeparator)
{
    TempDir dir;
    // The working folder belongs to the whole process, so it is put back at the end for the tests
    // that follow.
    std::string saved = Dirs::getCurrentDir();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    char real[PATH_MAX];
    // The system reports the working folder with links resolved, while the temporary path may run
    // through a link, so the expected value is resolved too.
    ASSERT_TRUE(::realpath(dir.path().c_str(), real));
    EXPECT_EQ(Dirs::getCurrentDir(), std::string(real) + "/");
    ASSERT_EQ(::chdir(saved.c_str()), 0);
}

// ---------------------------------------------------------------------------------------------
// Path algebra
// ---------------------------------------------------------------------------------------------

enum class PathOp { AddTrailing, RemoveTrailing, Cleanup, Parent, Left, Right, Extension, LowerExtension };

// One row of the algebra table: the call to make, its arguments and the string it must return.
struct PathCase {
    PathOp op;
    std::string path;
    // 0 lets the call pick the separator from the path. The two extension operations take no
    // separator, so their rows hold 0 without meaning.
    char separator;
    // Used by Left and Right only, counted from 0 at that end. A leading separator makes an empty
    // first segment: in "/Data/Proj/Desk" index 0 from the left is "" and "Data" is index 1. An
    // index past the last segment gives an empty string.
    size_t index;
    std::string expected;
};

// Every enumerator returns from its own case, and there is no default, so compilers that check
// switches can point out a new operation left out here. The "?" after the switch matches no
// expected value in the table.
std::string applyPathOp(const PathCase& c)
{
    switch (c.op) {
    case PathOp::AddTrailing: return Dirs::addTrailingSeparator(c.path, c.separator);
    case PathOp::RemoveTrailing: return Dirs::removeTrailingSeparator(c.path, c.separator);
    case PathOp::Cleanup: return Dirs::cleanupMixedSeparators(c.path, c.separator);
    case PathOp::Parent: return Dirs::getParentPath(c.path, c.separator);
    case PathOp::Left: return Dirs::getPathSegmentFromLeft(c.path, c.index, c.separator);
    case PathOp::Right: return Dirs::getPathSegmentFromRight(c.path, c.index, c.separator);
    case PathOp::Extension: return Dirs::getFileNameExtension(c.path);
    case PathOp::LowerExtension: return Dirs::getLowerCaseFileNameExtension(c.path);
    }
    return "?";
}

TEST(DirsPaths, AlgebraWithBothSeparatorsAndDetection)
{
    const std::string P1 = "C:\\Data\\Proj\\Desk";
    const std::string P2 = "/Data/Proj/Desk";
    // Detection takes the more frequent separator, and the backslash on a tie; "plain" has none of
    // either, so it becomes "plain\". With a forced separator the other one is plain text: "a\"
    // with '/' grows to "a\/". A parent is found after a trailing separator is dropped, so
    // "/a/b/c/" gives "/a/b/", and a path without the separator has no parent. The extension is
    // whatever follows the last dot, even across a separator: "/a.b/c" gives "b/c".
    const PathCase cases[] = {
        {PathOp::AddTrailing, P1, 0, 0, P1 + B},
        {PathOp::AddTrailing, P1, B, 0, P1 + B},
        {PathOp::AddTrailing, P1, '/', 0, P1 + "/"},
        {PathOp::AddTrailing, P2, 0, 0, P2 + "/"},
        {PathOp::AddTrailing, P2, '/', 0, P2 + "/"},
        {PathOp::AddTrailing, P2, B, 0, P2 + B},
        {PathOp::AddTrailing, P2 + "/", '/', 0, P2 + "/"},
        {PathOp::AddTrailing, "a\\", '/', 0, "a\\/"},
        {PathOp::AddTrailing, "a\\", 0, 0, "a\\"},
        {PathOp::AddTrailing, "plain", 0, 0, "plain\\"},
        {PathOp::AddTrailing, "", '/', 0, ""},
        {PathOp::RemoveTrailing, "/a/", '/', 0, "/a"},
        {PathOp::RemoveTrailing, "/a//", '/', 0, "/a/"},
        {PathOp::RemoveTrailing, "a\\", '/', 0, "a\\"},
        {PathOp::RemoveTrailing, "a\\", 0, 0, "a"},
        {PathOp::RemoveTrailing, "a/", B, 0, "a/"},
        {PathOp::Cleanup, "/Data/Proj\\Desk/t.1", B, 0, "\\Data\\Proj\\Desk\\t.1"},
        {PathOp::Cleanup, "/Data/Proj\\Desk/t.1", '/', 0, "/Data/Proj/Desk/t.1"},
        {PathOp::Parent, P1, 0, 0, "C:\\Data\\Proj\\"},
        {PathOp::Parent, P1, B, 0, "C:\\Data\\Proj\\"},
        {PathOp::Parent, P1, '/', 0, ""},
        {PathOp::Parent, P2, 0, 0, "/Data/Proj/"},
        {PathOp::Parent, P2, '/', 0, "/Data/Proj/"},
        {PathOp::Parent, P2, B, 0, ""},
        {PathOp::Parent, "/a/b/c/", '/', 0, "/a/b/"},
        {PathOp::Parent, "/a", '/', 0, "/"},
        {PathOp::Parent, "/", '/', 0, ""},
        {PathOp::Parent, "//", 0, 0, ""},
        {PathOp::Left, P1, 0, 0, "C:"},
        {PathOp::Left, P1, 0, 1, "Data"},
        {PathOp::Left, P1, '/', 0, P1},
        {PathOp::Left, P1, '/', 1, ""},
        {PathOp::Left, P2, 0, 0, ""},
        {PathOp::Left, P2, 0, 1, "Data"},
        {PathOp::Left, P2, B, 0, P2},
        {PathOp::Left, P2, B, 1, ""},
        {PathOp::Left, P2, '/', 9, ""},
        {PathOp::Right, P1, 0, 0, "Desk"},
        {PathOp::Right, P1, 0, 1, "Proj"},
        {PathOp::Right, P2, '/', 0, "Desk"},
        {PathOp::Right, P2, '/', 1, "Proj"},
        {PathOp::Right, P2 + "/", '/', 0, "Desk"},
        {PathOp::Right, P2, B, 0, P2},
        {PathOp::Right, P2, B, 1, ""},
        {PathOp::Extension, "/a.b/c", 0, 0, "b/c"},
        {PathOp::Extension, "/a/c.TXT", 0, 0, "TXT"},
        {PathOp::LowerExtension, "/a/c.TXT", 0, 0, "txt"},
        {PathOp::Extension, "/a/c.", 0, 0, ""},
        {PathOp::Extension, "/a/c", 0, 0, ""},
    };
    LogCapture capture(2);
    for (const PathCase& c : cases) {
        // Operation and separator are printed as numbers. The operation counts from 0 in the order
        // of PathOp, and a separator of 0 printed as a character would put a NUL into the message.
        EXPECT_EQ(applyPathOp(c), c.expected)
            << "op " << static_cast<int>(c.op) << " of '" << c.path << "' with separator " << int(c.separator)
            << " index " << c.index;
    }
    // This includes the empty path given to AddTrailing, which comes back empty without a report;
    // other calls treat an empty path as an error.
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DirsPaths, SplitDetectsAndReportsTheSeparator)
{
    // The separator is both input and output of splitPath, so a row holds its value before the
    // call and the one expected after it. A leading or doubled separator gives an empty segment, a
    // trailing one does not: "/a/b/" splits into "", "a" and "b".
    struct Case {
        std::string path;
        char separator;
        StringList segments;
        // For a separator of 0 this is the detected one: "a/b\c/d" has two slashes against one
        // backslash, so '/' wins and "b\c" stays whole. A separator given by the caller must come
        // back unchanged, even when the path does not contain it.
        char detected;
    } cases[] = {
        {"/a/b/", 0, {"", "a", "b"}, '/'},
        {"a/b\\c/d", 0, {"a", "b\\c", "d"}, '/'},
        {"a\\b/c", 0, {"a", "b/c"}, B},
        {"a/b\\c", 0, {"a/b", "c"}, B}, // a tie goes to the backslash
        {"name", 0, {"name"}, B},
        {"/", 0, {""}, '/'},
        {"//", '/', {""}, '/'},
        {"a//b", '/', {"a", "", "b"}, '/'},
        {"C:\\x\\", '/', {"C:\\x\\"}, '/'},
    };
    for (const Case& c : cases) {
        // A copy, because splitPath writes the detected separator into its argument and the row is
        // const.
        char separator = c.separator;
        EXPECT_EQ(Dirs::splitPath(c.path, separator), c.segments) << c.path;
        EXPECT_EQ(separator, c.detected) << c.path;
    }
    // An empty path has nothing to detect, so the 0 stays; a name without separators, by contrast,
    // sets the backslash.
    char untouched = 0;
    EXPECT_TRUE(Dirs::splitPath("", untouched).empty());
    EXPECT_EQ(untouched, 0);
}

TEST(DirsPaths, EmptyPathIsAnError)
{
    LogCapture capture(2);
    EXPECT_EQ(Dirs::getParentPath(""), "");
    EXPECT_EQ(Dirs::getPathSegmentFromLeft("", 0), "");
    EXPECT_EQ(Dirs::getFileNameExtension(""), "");
    // One report for each of the three calls. They still return an empty string, so a caller that
    // does not look at the log sees the same result as for a path without parent or extension.
    EXPECT_EQ(capture.count("SANITY_CHECK failed: '! path.empty()' evaluates to false"), 3u);
}

TEST(DirsPaths, ResolvingAgainstFolders)
{
    TempDir dir;
    const std::string root = dir.path() + "/";
    makeFolder(root + "a/b/c");
    makeFolder(root + "a/docs");
    VtlTest::writeFile(root + "a/target.txt", "t");
    // Three folders deep, so that finding "target.txt" or "docs" in "a" takes two steps upwards,
    // past "b". The trailing slash matters: the base is checked with dirExists, which warns about
    // a folder path without one.
    const std::string base = root + "a/b/c/";
    LogCapture capture(2);

    // Recursing walks up from the base folder to the first folder that holds the path.
    EXPECT_EQ(Dirs::resolvePartialFilePath("target.txt", base, DirRecurse::RECURSE), root + "a/target.txt");
    // A path that turns out to be a folder comes back with a slash added; a file does not.
    EXPECT_EQ(Dirs::resolvePartialFilePath("docs", base, DirRecurse::RECURSE), root + "a/docs/");
    // When no level holds the name, the result is the path it would have in the base folder, with
    // no report. A caller must therefore still check that the returned path exists.
    EXPECT_EQ(Dirs::resolvePartialFilePath("nowhere.txt", base, DirRecurse::RECURSE), base + "nowhere.txt");
    EXPECT_EQ(Dirs::resolvePartialFilePath("target.txt", base, DirRecurse::DONT_RECURSE), base + "target.txt");
    EXPECT_EQ(Dirs::resolvePartialFilePath("", root + "a/", DirRecurse::DONT_RECURSE), root + "a/");
    // An absolute path ignores the base folder. If it names an existing folder it gains the slash,
    // and if nothing is there it is returned as given.
    EXPECT_EQ(Dirs::resolvePartialFilePath(root + "a/docs", base, DirRecurse::RECURSE), root + "a/docs/");
    EXPECT_EQ(Dirs::resolvePartialFilePath("/no/such", base, DirRecurse::RECURSE), "/no/such");
    EXPECT_TRUE(capture.lines().empty());

    // A missing base folder is an error of the caller: the answer is empty and the failed check is
    // logged, unlike a name that is merely not found.
    EXPECT_EQ(Dirs::resolvePartialFilePath("x", root + "missing/", DirRecurse::RECURSE), "");
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Dirs::dirExists(baseFolderPath)' evaluates to false"));

    capture.clear();
    // The root is accepted with or without its trailing slash.
    EXPECT_EQ(Dirs::resolveRelativePath(root + "a", "docs"), root + "a/docs/");
    EXPECT_EQ(Dirs::resolveRelativePath(root + "a/", "target.txt"), root + "a/target.txt");
    EXPECT_EQ(Dirs::resolveRelativePath(root + "missing/", "docs"), "");
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Dirs::dirExists(rootPath)' evaluates to false"));
    // An absolute second path wins over the root, even over a root that does not exist.
    EXPECT_EQ(Dirs::resolveRelativePath(root + "missing/", root + "a"), root + "a/");

    // fullPath works against the working folder, so the test moves there and back. The expected
    // values use the resolved name, as the system reports the working folder without links.
    std::string saved = Dirs::getCurrentDir();
    ASSERT_EQ(::chdir((root + "a").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_TRUE(::realpath((root + "a").c_str(), real));
    EXPECT_EQ(Dirs::fullPath("target.txt"), std::string(real) + "/target.txt");
    EXPECT_EQ(Dirs::fullPath("docs"), std::string(real) + "/docs/");
    EXPECT_EQ(Dirs::fullPath("/etc"), "/etc/");
    ASSERT_EQ(::chdir(saved.c_str()), 0);
}

// ---------------------------------------------------------------------------------------------
// Existence, folders and files
// ---------------------------------------------------------------------------------------------

TEST(DirsFiles, KindsOfPathsAndTrailingSeparatorWarnings)
{
    TempDir dir;
    const std::string file = dir.file("f.txt");
    const std::string fifo = dir.file("pipe");
    VtlTest::writeFile(file, "12345");
    // A named pipe exists but is neither file nor folder, so it separates exists() from the two
    // narrower checks.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LogCapture capture(2);

    EXPECT_TRUE(Dirs::exists(file));
    EXPECT_TRUE(Dirs::fileExists(file));
    // Ignore is passed wherever the form of the path does not fit the question, such as a folder
    // check on a path without final slash. Without it a warning would break the empty log required
    // below.
    EXPECT_FALSE(Dirs::dirExists(file, TrailingPathCharHandling::Ignore));
    EXPECT_TRUE(Dirs::dirExists(dir.path() + "/"));
    EXPECT_FALSE(Dirs::fileExists(dir.path(), TrailingPathCharHandling::Ignore));
    EXPECT_TRUE(Dirs::exists(fifo));
    EXPECT_FALSE(Dirs::fileExists(fifo));
    EXPECT_FALSE(Dirs::dirExists(fifo, TrailingPathCharHandling::Ignore));
    // For the existence checks an empty path is simply something that is not there: false, and no
    // failed check in the log.
    EXPECT_FALSE(Dirs::exists(""));
    EXPECT_FALSE(Dirs::dirExists(""));
    EXPECT_FALSE(Dirs::fileExists(""));
    EXPECT_EQ(Dirs::fileSize(file), 5);
    // A missing file has size -1, which keeps it apart from an empty file with size 0. The
    // modification time has no such distinct value and gives 0.
    EXPECT_EQ(Dirs::fileSize(dir.file("missing")), -1);
    EXPECT_EQ(Dirs::getFileLastModified(dir.file("missing")), 0);
    EXPECT_TRUE(capture.lines().empty());

    // The warning does not change the answer: the folder is still found without its final slash.
    EXPECT_TRUE(Dirs::dirExists(dir.path()));
    EXPECT_TRUE(capture.contains(
        "EXPECTED failed: 'trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(dirPath.rbegin()) == '/'' "
        "evaluates to false"));
    // Here the answer is false as well, since the system does not accept a regular file's path
    // that ends in a slash.
    EXPECT_FALSE(Dirs::fileExists(file + "/"));
    EXPECT_TRUE(capture.contains(
        "EXPECTED failed: 'trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(filePath.rbegin()) != '/'' "
        "evaluates to false"));
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].level, 2);
}

TEST(DirsFiles, ModificationTimeInSeconds)
{
    TempDir dir;
    const std::string file = dir.file("f");
    VtlTest::writeFile(file, "x");
    // The first entry is the access time, the second the modification time. They differ so that a
    // mix-up would show, and the half second in the second one must be cut off, not rounded up.
    struct timeval times[2] = {{1000000000, 0}, {1234567890, 500000}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    EXPECT_EQ(Dirs::getFileLastModified(file), 1234567890);
}

TEST(DirsFiles, MkDirScanDirAndRmDir)
{
    TempDir dir;
    const std::string top = dir.path() + "/one/";
    const std::string two = top + "two/";
    LogCapture capture(2);

    // Two levels are missing and only the last may be made, so the call fails. The next check
    // shows that it left no part of the path behind.
    EXPECT_FALSE(Dirs::mkDir(two, DirRecurse::DONT_RECURSE));
    EXPECT_FALSE(Dirs::exists(top));
    EXPECT_TRUE(Dirs::mkDir(two, DirRecurse::RECURSE));
    EXPECT_TRUE(Dirs::dirExists(two));
    EXPECT_TRUE(Dirs::mkDir(two, DirRecurse::DONT_RECURSE)) << "an existing folder is fine";
    EXPECT_TRUE(Dirs::mkDir(top + "three/", DirRecurse::DONT_RECURSE)) << "only the last level missing";
    ASSERT_TRUE(Dirs::rmDir(top + "three/", DirRecurse::DONT_RECURSE));
    // The names come without their folder and without a trailing slash, and the entries "." and
    // ".." are left out.
    EXPECT_EQ(Dirs::scanDir(top), StringList{"two"});

    struct stat status;
    ASSERT_EQ(::stat(two.c_str(), &status), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // Ordinary folders ask for 0775 and leave the rest to the mask: 022 gives 0755, 002 keeps
    // 0775. The log folder is different and must be 0700.
    EXPECT_EQ(status.st_mode & 0777, 0775 & ~mask);

    EXPECT_FALSE(Dirs::rmDir(top, DirRecurse::DONT_RECURSE)) << "not empty";
    EXPECT_TRUE(Dirs::rmDir(top, DirRecurse::RECURSE));
    EXPECT_FALSE(Dirs::exists(top));
    // A missing folder scans as an empty list without a report, so the result alone does not tell
    // it from an empty folder.
    EXPECT_TRUE(Dirs::scanDir(top).empty());
    EXPECT_TRUE(capture.lines().empty());

    // A file in the way of a folder.
    VtlTest::writeFile(dir.file("file"), "x");
    // The file blocks the path once as a parent and once as the last level. The second call shows
    // that existing is not enough for mkDir: what is there must be a folder.
    EXPECT_FALSE(Dirs::mkDir(dir.file("file") + "/sub/", DirRecurse::RECURSE));
    EXPECT_FALSE(Dirs::mkDir(dir.file("file"), DirRecurse::RECURSE));
    // rmDir refuses a plain file, but a folder that is already gone counts as removed, as the next
    // line shows.
    EXPECT_FALSE(Dirs::rmDir(dir.file("file"), DirRecurse::RECURSE));
    EXPECT_TRUE(Dirs::rmDir(dir.file("missing"), DirRecurse::RECURSE));

    capture.clear();
    EXPECT_FALSE(Dirs::rmDir("", DirRecurse::RECURSE));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! dirPath.empty()' evaluates to false"));
}

// Two coordinators starting at once make the same folders (the log folder, the session folder):
// a level the other made in between is no failure.
TEST(DirsFiles, MkDirOfTheSameFoldersAtOnceSucceedsForEveryCaller)
{
    TempDir dir;
    LogCapture capture(2);
    constexpr int kCallers = 8;
    // Each round uses a new top folder, so all the levels have to be made again and the callers
    // get a fresh chance to collide at every one.
    for (int round = 0; round < 20; ++round) {
        const std::string path = dir.path() + "/r" + std::to_string(round) + "/a/b/c/d/";
        std::atomic<int> waiting{kCallers};
        std::atomic<int> made{0};
        std::vector<std::thread> callers;
        for (int caller = 0; caller < kCallers; ++caller) {
            callers.emplace_back([&] {
                // Each thread counts itself in and then spins until all eight have arrived.
                // Spinning lets them go on almost together, which makes it likely that two find
                // the same level missing and both try to make it.
                for (--waiting; waiting.load() > 0;) {
                }
                made += Dirs::mkDir(path, DirRecurse::RECURSE) ? 1 : 0;
            });
        }
        // The threads use the path and the counters of this round by reference, so all must end
        // before the round does; only then is the count final.
        for (std::thread& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(made.load(), kCallers) << path;
        EXPECT_TRUE(Dirs::dirExists(path));
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DirsFiles, MkDirDetectsTheSeparator)
{
    TempDir dir;
    // A separator of 0 makes mkDir detect it from the path, as the path functions do.
    EXPECT_TRUE(Dirs::mkDir(dir.path() + "/x/y/z/", DirRecurse::RECURSE, 0));
    EXPECT_TRUE(Dirs::dirExists(dir.path() + "/x/y/z/"));
}

TEST(DirsFiles, RmDirRemovesLinksAndPipesButNotWhatLinksPointTo)
{
    TempDir dir;
    const std::string outside = dir.path() + "/outside/";
    // These files lie outside the tree and are reached from it only through links. If the removal
    // stepped through a link, they would be gone.
    makeFolder(outside + "deep");
    VtlTest::writeFile(outside + "keep.txt", "keep");
    VtlTest::writeFile(outside + "deep/keep2.txt", "keep");

    const std::string tree = dir.path() + "/tree/";
    makeFolder(tree + "sub/subsub");
    VtlTest::writeFile(tree + "file.txt", "x");
    VtlTest::writeFile(tree + "sub/subsub/file.txt", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "linkToFolder").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "keep.txt").c_str(), (tree + "sub/linkToFile").c_str()), 0);
    // A check that follows links would call this one missing. It still is an entry of the folder,
    // and if it were passed over the folder could not be removed.
    ASSERT_EQ(::symlink("/no/such/target", (tree + "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((tree + "sub/pipe").c_str(), 0600), 0);

    EXPECT_TRUE(Dirs::rmDir(tree, DirRecurse::RECURSE));
    EXPECT_FALSE(Dirs::exists(tree));
    EXPECT_EQ(VtlTest::readFile(outside + "keep.txt"), "keep");
    EXPECT_EQ(VtlTest::readFile(outside + "deep/keep2.txt"), "keep");

    // Named as the folder to remove, a link goes as a link too.
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    // With the final slash the system would follow the link to the folder behind it. The link
    // itself must go and the outside folder must keep its files.
    EXPECT_TRUE(Dirs::rmDir(link + "/", DirRecurse::RECURSE));
    struct stat status;
    // lstat looks at the link itself, so a failure here means that the link is gone.
    EXPECT_NE(::lstat(link.c_str(), &status), 0);
    EXPECT_EQ(VtlTest::readFile(outside + "keep.txt"), "keep");
}

TEST(DirsFiles, SlurpFileDropsOnlyAWholeUtf8ByteOrderMark)
{
    TempDir dir;
    // The literals are split after the byte order mark because a hex escape takes in all the hex
    // digits that follow, and "abc" consists of such digits. The row with a NUL gives its length,
    // 5, or the string would end after "a". Two of the three mark bytes, or a mark at the end, are
    // content and stay.
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {"\xEF\xBB\xBF" "abc", "abc"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB" "abc", "\xEF\xBB" "abc"},
        {"abc\xEF\xBB\xBF", "abc\xEF\xBB\xBF"},
        {std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("f");
        VtlTest::writeFile(path, c.content);
        EXPECT_EQ(Dirs::slurpFile(path), c.expected);
    }
    LogCapture capture(2);
    // A missing file reads as empty without a report, so the result alone does not tell it from an
    // empty file.
    EXPECT_EQ(Dirs::slurpFile(dir.file("missing")), "");
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DirsFiles, SlurpStdInReadsToTheEnd)
{
    // Standard input becomes a pipe holding more than one read's worth.
    std::string text;
    for (int i = 0; text.size() < 10000; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Nobody reads yet, so the text must fit into the pipe's buffer, by default 65536 bytes on
    // Linux against little more than 10000 here. Closing the write end afterwards gives the reader
    // its end of input; with it open the read would never finish.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Kept so that standard input is back in place before the result is checked, whatever that
    // check finds.
    int savedStdIn = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    std::string read = Dirs::slurpStdIn();
    ::dup2(savedStdIn, STDIN_FILENO);
    ::close(savedStdIn);
    EXPECT_EQ(read, text);
}

TEST(DirsFiles, WriteAndAppendKeepEveryByte)
{
    TempDir dir;
    const std::string path = dir.file("out");
    // Captured at level 3, because the "opened" and "closed" lines do not appear in the captures
    // at level 2.
    LogCapture capture(3);
    // The explicit length, 3 + 1 + 3 + 1 = 8, carries the NUL into the string; without it the text
    // would end after "one".
    const std::string text("one\0two\n", 8);
    EXPECT_TRUE(Dirs::writeFile(path, text));
    EXPECT_TRUE(capture.contains("opened " + path));
    EXPECT_TRUE(capture.contains("closed " + path));
    EXPECT_TRUE(Dirs::appendFile(path, "three"));
    EXPECT_EQ(VtlTest::readFile(path), text + "three");
    // Writing an empty text is a real write: it leaves the file in place with no content.
    EXPECT_TRUE(Dirs::writeFile(path, ""));
    EXPECT_EQ(VtlTest::readFile(path), "");
    EXPECT_TRUE(Dirs::deleteFile(path));
    EXPECT_FALSE(Dirs::deleteFile(path));
}

TEST(DirsFiles, FailedWritesAreReportedAsFailures)
{
    TempDir dir;
    LogCapture capture(3);
    // The file cannot be opened.
    EXPECT_FALSE(Dirs::writeFile(dir.file("missing/out"), "x"));
    // The "opened" line comes even when the open fails, so it only marks the attempt. No "closed"
    // line follows it.
    EXPECT_TRUE(capture.contains("opened " + dir.file("missing/out")));
    EXPECT_FALSE(capture.contains("closed "));
    EXPECT_FALSE(Dirs::appendFile(dir.file("missing/out"), "x"));

    // The device is full: the data never reaches it, said once with the path and the reason.
    if (Dirs::exists("/dev/full")) {
        // The declared pointer type picks the overload of writeFile with two arguments, the one
        // that logs its failure itself.
        for (bool (*write)(const std::string&, const std::string&) : {&Dirs::writeFile, &Dirs::appendFile}) {
            capture.clear();
            EXPECT_FALSE(write("/dev/full", "some text"));
            EXPECT_EQ(capture.count("cannot write /dev/full: " + std::string(std::strerror(ENOSPC))), 1u);
            // Failed internal checks carry "failed:" in their log line. A full device is an
            // outside condition, so it must not show up as one of those.
            EXPECT_FALSE(capture.contains("failed:")) << "no check of the code's own";
        }
    }
}

// A caller that reports a failed write itself gets the whole line and nothing is logged; the
// callers that do not are told in the log, once.
TEST(DirsFiles, AFailedWriteIsToldOnce)
{
    TempDir dir;
    const std::string path = dir.file("missing/out");
    const std::string line = "cannot write " + path + ": " + std::strerror(ENOENT);
    LogCapture capture(2);
    std::string problem;
    // The overload with a third argument hands the line to the caller; the one with two arguments,
    // called below, logs the same line.
    EXPECT_FALSE(Dirs::writeFile(path, "x", problem));
    EXPECT_EQ(problem, line);
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front().message;
    EXPECT_FALSE(Dirs::writeFile(path, "x"));
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.count(line), 1u);
    // A successful write also empties the problem left by the earlier failure, so a caller may
    // reuse one string for several writes.
    EXPECT_TRUE(Dirs::writeFile(dir.file("out"), "x", problem));
    EXPECT_EQ(problem, "");
}

TEST(DirsFiles, WholeFilesStopAtTheStringBound)
{
    TempDir dir;
    // The limit holds for the whole process. It is reset at the end of the test, since other tests
    // read files far longer than 1024 bytes.
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, 1024));
    const std::string atTheBound = dir.file("1024");
    const std::string pastTheBound = dir.file("1025");
    VtlTest::writeFile(atTheBound, std::string(1024, 'a'));
    VtlTest::writeFile(pastTheBound, std::string(1025, 'a'));
    std::string content;
    std::string problem;
    // The bound is inclusive: 1024 bytes are read, 1025 are refused.
    EXPECT_TRUE(Dirs::readWholeFile(atTheBound, content, problem));
    EXPECT_EQ(content.size(), 1024u);
    EXPECT_FALSE(Dirs::readWholeFile(pastTheBound, content, problem));
    EXPECT_EQ(problem, pastTheBound + ": string length past its limit of 1024");
    // The string still held the 1024 bytes of the read before, so the refusal has to empty it.
    EXPECT_EQ(content, "");
    LogCapture capture(2);
    EXPECT_EQ(Dirs::slurpFile(pastTheBound), "");
    EXPECT_TRUE(capture.contains("string length past its limit of 1024"));
    // What is no regular file is not read, and a named pipe does not hold the reader up.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, and reading /dev/zero never ends, so
    // the kind of file has to be found out without waiting. These refusals give no problem text,
    // just like a missing file.
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
        EXPECT_FALSE(Dirs::readWholeFile(path, content, problem)) << path;
        EXPECT_EQ(problem, "") << path;
    }
    Limits::reset();
}

// Files read for trust: this user's, named without a link, closed to the others as asked.
TEST(DirsFiles, TrustedReadsRefuseFilesOthersCouldHaveChanged)
{
    TempDir dir;
    const std::string target = dir.file("target");
    VtlTest::writeFile(target, "secret");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    struct Case {
        const char* what;
        unsigned mode;  // 0: a link to the private target
        bool isOtherOwner;
        bool isReadAsOwn;
        bool isReadAsPrivate;
    };
    // OWN accepts a file that others may read but not write, so 0644 passes and 0660 and 0606 do
    // not. PRIVATE also rules out reading by others, which leaves only 0600. The link leads to a
    // target with mode 0600, so it is refused for being a link and not for the mode behind it.
    const Case cases[] = {
        {"private", 0600, false, true, true},
        {"readable by others", 0644, false, true, false},
        {"group-writable", 0660, false, false, false},
        {"world-writable", 0606, false, false, false},
        {"a link", 0, false, false, false},
        {"another user's", 0600, true, false, false},
    };
    for (const Case& c : cases) {
        if (c.isOtherOwner && ::geteuid() != 0) {
            continue;
        }
        const std::string path = dir.file(std::string("case ") + c.what);
        if (c.mode == 0) {
            std::filesystem::create_symlink(target, path);
        } else {
            VtlTest::writeFile(path, "secret");
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        if (c.isOtherOwner) {
            // The mode stays 0600 and root can read the file anyway, so only the check of the
            // owner can refuse it.
            ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
        }
        std::string content;
        std::string problem;
        // The read without demands comes first: it shows that the file is readable at all and
        // fills the string, so that the later check for empty content proves that a refusal clears
        // it.
        EXPECT_TRUE(Dirs::readWholeFile(path, content, problem, FileTrust::ANY)) << c.what;
        EXPECT_EQ(content, "secret") << c.what;
        EXPECT_EQ(Dirs::readWholeFile(path, content, problem, FileTrust::OWN), c.isReadAsOwn) << c.what;
        EXPECT_EQ(problem.empty(), c.isReadAsOwn) << c.what;
        EXPECT_EQ(Dirs::readWholeFile(path, content, problem, FileTrust::PRIVATE), c.isReadAsPrivate) << c.what;
        EXPECT_EQ(content.empty(), !c.isReadAsPrivate) << c.what;
        if (!c.isReadAsPrivate) {
            EXPECT_NE(problem.find("- not read"), std::string::npos) << c.what << ": " << problem;
        }
    }
    // Missing is no refusal: nothing is there to trust.
    std::string content;
    std::string problem;
    // An empty problem with a false result means that there was no file, while a refusal explains
    // itself. Callers can tell the two apart that way.
    EXPECT_FALSE(Dirs::readWholeFile(dir.file("missing"), content, problem, FileTrust::PRIVATE));
    EXPECT_EQ(problem, "");
}

// A write that fails part-way (past the size a process may write here, as on a full disk) leaves
// the old file whole, and no new file beside it.
TEST(DirsFiles, AFailedWriteLeavesTheOldContent)
{
    TempDir dir;
    const std::string path = dir.file("document.txt");
    const std::string old(26668, 'o');
    VtlTest::writeFile(path, old);
    // Run in a child because the lowered hard limit could not be raised again without root and
    // would hamper every later test. Ignoring the signal makes the oversized write return an error
    // instead of ending the process.
    const std::string outcome = VtlTest::runInChild([&path]() {
        ::signal(SIGXFSZ, SIG_IGN);
        // The old 26668 bytes fit below this limit and the new 65536 do not, so the write stops
        // about half-way, after data has already gone out.
        const struct rlimit limit = {32768, 32768};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        LogCapture capture(2);
        const bool isWritten = Dirs::writeFile(path, std::string(65536, 'n'));
        return std::string(isWritten ? "written" : "refused") + (capture.contains("cannot write " + path) ? ", said" : "");
    });
    EXPECT_EQ(outcome, "refused, said");
    EXPECT_EQ(VtlTest::readFile(path), old);
    // The folder holds nothing but the old file, so the unfinished temporary file was removed.
    EXPECT_EQ(Dirs::scanDir(dir.path() + "/"), StringList{"document.txt"});
}

// A new file is this user's alone; a replaced one keeps its mode; a link keeps pointing at the file
// written through it.
TEST(DirsFiles, WritesKeepTheModeAndWriteThroughLinks)
{
    TempDir dir;
    // Uses lstat, so a link would show its own mode and not that of its target. A missing path
    // gives 0, which no check here expects.
    auto modeOf = [](const std::string& path) {
        struct stat status;
        return ::lstat(path.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_mode & 07777) : 0u;
    };
    const std::string fresh = dir.file("fresh");
    ASSERT_TRUE(Dirs::writeFile(fresh, "new"));
    EXPECT_EQ(modeOf(fresh), 0600u);
    const std::string shared = dir.file("shared");
    VtlTest::writeFile(shared, "old");
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    ASSERT_TRUE(Dirs::writeFile(shared, "replaced"));
    EXPECT_EQ(VtlTest::readFile(shared), "replaced");
    EXPECT_EQ(modeOf(shared), 0640u);

    makeFolder(dir.file("sub"));
    const std::string link = dir.file("sub/link");
    // A relative target counts from the folder of the link, not from the working folder:
    // "sub/link" leads to "shared" one level up. Resolving it against the working folder would
    // write to a different place.
    std::filesystem::create_symlink("../shared", link);
    ASSERT_TRUE(Dirs::writeFile(link, "through the link"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(VtlTest::readFile(shared), "through the link");
    EXPECT_EQ(modeOf(shared), 0640u);
    const std::string dangling = dir.file("dangling");
    // The target does not exist yet. The write must create it where the link points and leave the
    // link as it is.
    std::filesystem::create_symlink(dir.file("made"), dangling);
    ASSERT_TRUE(Dirs::writeFile(dangling, "made through the link"));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(VtlTest::readFile(dir.file("made")), "made through the link");
    // Compared as sets, so the order of the scan does not matter. An extra name would be a
    // temporary file left behind.
    EXPECT_EQ((std::set<std::string>{"dangling", "fresh", "made", "shared", "sub"}),
              [&dir]() {
                  StringList names = Dirs::scanDir(dir.path() + "/");
                  return std::set<std::string>(names.begin(), names.end());
              }());
}

// A link is followed for a write only where the system itself would follow it: in a sticky folder
// that every user may write, only a link of this user or of the folder's owner. A link of another
// user there (made by that user, in a child that takes its ids) is refused, said once, and the file
// it points at keeps its content.
TEST(DirsFiles, WritesFollowLinksOnlyWhereTheSystemWould)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs to make a link as another user";
    }
    TempDir dir;
    // The other user reaches the folders below.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const uid_t me = ::geteuid();
    struct Case {
        const char* what;
        unsigned folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        bool isFollowed;
    };
    // A refusal takes all conditions at once: the folder is sticky, every user may write it, and
    // the link belongs neither to the writer nor to the folder's owner. Each later row changes one
    // of these and must be followed. Mode 01770 lacks the write bit for others, and 0777 lacks the
    // sticky bit.
    const Case cases[] = {
        {"another user's link in a sticky folder every user may write", 01777, me, kOtherUser, false},
        {"this user's link there", 01777, me, me, true},
        {"the folder owner's link there", 01777, kOtherUser, kOtherUser, true},
        {"another user's link in a folder every user may write, not sticky", 0777, me, kOtherUser, true},
        {"another user's link in a sticky folder only its group may write", 01770, me, kOtherUser, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file("folder" + std::to_string(++number));
        makeFolder(folder);
        // The group is the other user's in every row, which lets that user make a link in the
        // folder with mode 01770, where only owner and group may write.
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, kOtherUser), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::string victim = dir.file("victim" + std::to_string(number));
        VtlTest::writeFile(victim, "original");
        const std::string link = folder + "/report.txt";
        ASSERT_TRUE(makeLinkAs(c.linkOwner, victim, link));

        // Made anew for each case, so the count of refusals below starts from 0.
        LogCapture capture(2);
        EXPECT_EQ(Dirs::writeFile(link, "replaced"), c.isFollowed);
        EXPECT_EQ(VtlTest::readFile(victim), c.isFollowed ? "replaced" : "original");
        EXPECT_EQ(Dirs::appendFile(link, " and appended"), c.isFollowed);
        EXPECT_EQ(VtlTest::readFile(victim), c.isFollowed ? "replaced and appended" : "original");
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        const std::string refusal = "a link of another user (uid 4242) in a folder that every user may write, not followed";
        // A refused case has two calls, writeFile and appendFile, and each reports once.
        EXPECT_EQ(capture.count(refusal), c.isFollowed ? 0u : 2u) << "once for each write";
        if (!c.isFollowed) {
            EXPECT_TRUE(capture.contains("cannot write " + link + ": " + refusal));
        }
    }
}

// Whatever the name's length, the temporary file of a write fits within the longest name the file
// system takes: a name of 250 or 255 bytes is written and replaced, and a name of two-byte
// characters is cut between characters.
TEST(DirsFiles, LongNamesAreWrittenAndReplaced)
{
    TempDir dir;
    std::string twoByteName;
    // Stops at 254 bytes, 127 characters of two bytes each: the longest such name within the usual
    // limit of 255 bytes.
    while (twoByteName.size() + 2 <= 254) {
        twoByteName += "\xC3\xA9";
    }
    for (const std::string& name : {std::string(250, 'n'), std::string(255, 'n'), twoByteName}) {
        SCOPED_TRACE(name.size());
        const std::string path = dir.file(name);
        EXPECT_TRUE(Dirs::writeFile(path, "first"));
        // The first write creates the file and the second replaces it; both have to find a
        // temporary name that fits.
        EXPECT_TRUE(Dirs::writeFile(path, "second"));
        EXPECT_EQ(VtlTest::readFile(path), "second");
        EXPECT_EQ(Dirs::scanDir(dir.path() + "/"), StringList{name}) << "nothing left beside it";
        EXPECT_TRUE(Dirs::deleteFile(path));
    }
    // 1 + 11 bytes around the name leave 243 for it: the last whole character ends at 242.
    EXPECT_EQ(Dirs::besideName(".", twoByteName, ".1234.5.tmp"), "." + twoByteName.substr(0, 242) + ".1234.5.tmp");
}

// A named pipe is written only while a reader has it open: one that nobody reads is refused at
// once, also through a link, never waited on; one with a reader gets the text, and so do devices.
TEST(DirsFiles, NamedPipesAreWrittenOnlyWithAReader)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    struct Case {
        const char* what;
        bool (*write)(const std::string&, const std::string&);
    };
    const Case cases[] = {{"writeFile", &Dirs::writeFile}, {"appendFile", &Dirs::appendFile}};
    LogCapture capture(2);
    for (const Case& c : cases) {
        // Through the link as well, since the pipe must be recognised at the end of the link. The
        // report then names the path that the caller gave.
        for (const std::string& path : {fifo, link}) {
            SCOPED_TRACE(std::string(c.what) + " " + path);
            // Started before the write so that its time limit covers the whole call.
            VtlTest::PipeWatch watch(fifo, kAtOnce);
            EXPECT_FALSE(c.write(path, "text"));
            EXPECT_TRUE(watch.finish()) << "waited for a reader";
            EXPECT_EQ(capture.count("cannot write " + path + ": a named pipe that nobody reads"), 1u);
            capture.clear();
        }
    }
    // Non-blocking, because opening a pipe for reading would otherwise wait for a writer. While
    // this descriptor stays open, the pipe has a reader and the writes below can go through.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(Dirs::writeFile(fifo, "through the pipe"));
    EXPECT_TRUE(Dirs::appendFile(link, ", twice"));
    char buffer[64] = {};
    // 16 bytes from the first write and 7 from the second make 23. Both wait in the pipe's buffer
    // until this one read, and the byte left free in the array ends the text for the comparison
    // below.
    EXPECT_EQ(::read(reader, buffer, sizeof buffer - 1), 23);
    EXPECT_STREQ(buffer, "through the pipe, twice");
    ::close(reader);
    EXPECT_TRUE(Dirs::writeFile("/dev/null", "nothing"));
    EXPECT_TRUE(Dirs::appendFile("/dev/null", "nothing"));
    const StringList names = Dirs::scanDir(dir.path() + "/");
    // The pipe and the link are still there and nothing else is: the text went into the pipe, and
    // no regular file took its place.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"fifo", "link"}));
}

// ---------------------------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------------------------

TEST(DirsLocks, LockHeldByAnotherProcessFailsUntilReleased)
{
    TempDir dir;
    const std::string path = dir.file("locked");
    VtlTest::writeFile(path, "x");
    // Two pipes keep the processes in step: the child reports on one that it has tried the lock,
    // and waits on the other until it may end.
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);

    // The rival has to be another process, since within one process a second lock is already
    // refused by its path.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        char answer = (fd >= 0 && Dirs::lockOpenFile(fd, path)) ? 'L' : 'F';
        (void)!::write(toParent[1], &answer, 1);
        char go;
        (void)!::read(toChild[0], &go, 1);
        ::_exit(0);
    }
    char answer = 0;
    // Blocks until the child has answered, so the parent does not try the lock before the child
    // holds it.
    ASSERT_EQ(::read(toParent[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'L');

    LogCapture capture(3);
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Dirs::lockOpenFile(fd, path));
    EXPECT_FALSE(Dirs::lockOpenFile(fd, path));
    EXPECT_EQ(capture.count("failed to lock with code"), 1u) << "one report per descriptor";
    // This code means that the lock was taken and the call did not wait for it.
    EXPECT_TRUE(capture.contains(Utils::stringWithFormat("failed to lock with code %d", EWOULDBLOCK)));

    (void)!::write(toChild[1], "g", 1);
    int status = 0;
    // The child unlocks nothing itself. Its end closes the descriptor and with it the lock, so the
    // parent must wait for that end before it tries again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_TRUE(Dirs::lockOpenFile(fd, path)) << "the child's lock ended with it";
    EXPECT_TRUE(Dirs::unlockOpenFile(fd, path));
    ::close(fd);
}

TEST(DirsLocks, PathKeysAreExactAndUnlockNeedsALock)
{
    TempDir dir;
    const std::string lower = dir.file("name");
    const std::string upper = dir.file("NAME");
    VtlTest::writeFile(lower, "x");
    VtlTest::writeFile(upper, "x");
    FILE* lowerFile = ::fopen(lower.c_str(), "r+");
    FILE* upperFile = ::fopen(upper.c_str(), "r+");
    // A second handle on the same file, to show that a lock is refused by path even when it comes
    // through a different handle.
    FILE* lowerAgain = ::fopen(lower.c_str(), "r+");
    ASSERT_TRUE(lowerFile && upperFile && lowerAgain);
    LogCapture capture(2);

    EXPECT_TRUE(Dirs::lockOpenFile(lowerFile, lower));
    EXPECT_FALSE(Dirs::lockOpenFile(lowerAgain, lower)) << "the path is locked in this process";
    EXPECT_TRUE(Dirs::lockOpenFile(upperFile, upper)) << "another file, though its name differs only in case";
    EXPECT_TRUE(capture.lines().empty()) << "refused by path, the descriptor is never tried";

    EXPECT_TRUE(Dirs::unlockOpenFile(lowerFile, lower));
    // The first unlock removed the path from the locked ones, so a repeated unlock fails and says
    // so.
    EXPECT_FALSE(Dirs::unlockOpenFile(lowerFile, lower));
    EXPECT_TRUE(capture.contains("file not locked by path " + lower));
    EXPECT_TRUE(Dirs::unlockOpenFile(upperFile, upper));

    EXPECT_FALSE(Dirs::lockOpenFile(static_cast<FILE*>(nullptr), lower));
    // Cleared so that the failed check found below must come from the unlock and not from the lock
    // before it.
    capture.clear();
    EXPECT_FALSE(Dirs::unlockOpenFile(static_cast<FILE*>(nullptr), lower));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'file' evaluates to false"));
    ::fclose(lowerFile);
    ::fclose(upperFile);
    ::fclose(lowerAgain);
}

// ---------------------------------------------------------------------------------------------
// Launching
// ---------------------------------------------------------------------------------------------

TEST(DirsLaunch, PathReachesXdgOpenAsOneArgument)
{
    TempDir dir;
    const std::string bin = dir.path() + "/bin";
    makeFolder(bin);
    const std::string record = dir.file("record");
    VtlTest::writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record + "'\n");
    ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);
    const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

    // Blanks, quotes and shell characters stay part of the one argument.
    const std::string document = dir.file("my doc; $(touch pwned) 'x\".txt");
    VtlTest::writeFile(document, "d");
    EXPECT_TRUE(Dirs::launchApp(document));
    // Waited for, because the started script may still be running when launchApp returns.
    EXPECT_EQ(waitForContent(record), "1|" + document);
    // If a shell had read the name, the command inside it would have left this file in the working
    // folder.
    EXPECT_FALSE(Dirs::exists("pwned"));
    ::waitpid(-1, nullptr, 0);

    LogCapture capture(2);
    EXPECT_FALSE(Dirs::launchApp(dir.file("missing")));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Dirs::exists(appPath)' evaluates to false"));

    // Without xdg-open on the search path nothing can be started.
    ::setenv("PATH", dir.path().c_str(), 1);
    // The search path now holds a single folder without xdg-open. The failure to start must reach
    // the caller as false, although the document itself exists.
    EXPECT_FALSE(Dirs::launchApp(document));
    ::setenv("PATH", oldPath.c_str(), 1);
}
