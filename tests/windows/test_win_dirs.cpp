/*
 * Checks the folder, existence, scan, lock and launch functions of Dirs against real files,
 * folders and environment variables. Tests of the environment-based getters set the variable first
 * and call the getter afterwards, because a found folder is kept for the rest of the process.
 * Where a call is refused or a check fails, LogCapture lets the test compare the log text as well
 * as the result. The lock tests share a fixture with one open, empty file, and play its handle and
 * path off against other handles and other spellings of the path.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "VtlUtils/VtlDirs.h"
#include "WinTestSupport.h"

using namespace Vtl;
using VtlWinTest::LogCapture;
using VtlWinTest::TempDir;

namespace {

// Takes the list by value, so the result of a scan can be passed directly. Scan order depends on
// the file system, so both sides of a comparison are sorted or written in sorted order.
StringList sorted(StringList names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Ties a getter to the environment variable it reads. The name becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores.
struct FolderCase {
    const char* name;
    const char* variable;
    const std::string& (*getter)();
    bool hasTrailingSeparator;
};

// GoogleTest finds this through the namespace of FolderCase, so the two must stay in the same one;
// otherwise failures print the raw bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* out)
{
    *out << c.name;
}

const FolderCase FOLDER_CASES[] = {
    {"Home", "USERPROFILE", &Dirs::getHomePath, false},
    {"HomeWithSeparator", "USERPROFILE", &Dirs::getHomePath, true},
    {"UserData", "APPDATA", &Dirs::getUserDataPath, false},
    {"UserDataWithSeparator", "APPDATA", &Dirs::getUserDataPath, true},
    {"SystemData", "PROGRAMDATA", &Dirs::getSystemDataPath, false},
    {"SystemDataWithSeparator", "PROGRAMDATA", &Dirs::getSystemDataPath, true},
    {"Tmp", "TEMP", &Dirs::getTmpPath, false},
    {"TmpWithSeparator", "TEMP", &Dirs::getTmpPath, true},
};

class FolderFromEnvironment : public ::testing::TestWithParam<FolderCase> {};

} // namespace

// Each case runs in a process of its own: the getters keep the first folder they find.
TEST_P(FolderFromEnvironment, EndsInOneSeparator)
{
    const FolderCase& c = GetParam();
    TempDir dir;
    // For a folder C:\t the variable holds C:\t or C:\t\, and both must come back as C:\t\: a
    // missing separator is added, a present one is not doubled.
    const std::string value = dir.path() + (c.hasTrailingSeparator ? "\\" : "");
    ASSERT_EQ(::_putenv_s(c.variable, value.c_str()), 0);
    EXPECT_EQ(c.getter(), dir.path() + "\\");
}

INSTANTIATE_TEST_SUITE_P(Dirs, FolderFromEnvironment, ::testing::ValuesIn(FOLDER_CASES),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

TEST(Dirs, MissingVariableIsReportedAndTriedAgain)
{
    struct Case {
        const char* variable;
        const std::string& (*getter)();
        const char* message;
    };
    // The messages contain the text of the checked expression, so renaming a local variable such
    // as 'userProfile' in the getter changes what must be expected here.
    const Case cases[] = {
        {"USERPROFILE", &Dirs::getHomePath, "SANITY_CHECK failed: 'userProfile' evaluates to false"},
        {"APPDATA", &Dirs::getUserDataPath, "SANITY_CHECK failed: 'appData' evaluates to false"},
        {"PROGRAMDATA", &Dirs::getSystemDataPath, "SANITY_CHECK failed: 'programData' evaluates to false"},
        {"TEMP", &Dirs::getTmpPath, "SANITY_CHECK failed: 'temp' evaluates to false"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ASSERT_EQ(::_putenv_s(c.variable, ""), 0); // removes it
        {
            LogCapture capture(1);
            EXPECT_EQ(c.getter(), "") << c.variable;
            EXPECT_TRUE(capture.contains(c.message)) << c.message;
        }
        // Nothing was kept: once the variable is there, the folder is found.
        ASSERT_EQ(::_putenv_s(c.variable, dir.path().c_str()), 0);
        EXPECT_EQ(c.getter(), dir.path() + "\\") << c.variable;
    }
}

// Unlike a missing variable, which gives an empty string, a variable naming a folder that does not
// exist still yields that path; only the log tells of the problem.
TEST(Dirs, MissingFolderIsReportedButKept)
{
    TempDir dir;
    const std::string missing = dir.file("gone");
    ASSERT_EQ(::_putenv_s("APPDATA", missing.c_str()), 0);
    LogCapture capture(1);
    EXPECT_EQ(Dirs::getUserDataPath(), missing + "\\");
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'dirExists(fUserDataPath)' evaluates to false"));
}

TEST(Dirs, FoldersBelowHomeAndUserData)
{
    TempDir dir;
    ::CreateDirectoryA(dir.file("Desktop").c_str(), nullptr);
    ::CreateDirectoryA(dir.file("Documents").c_str(), nullptr);
    // One temporary folder serves as both home and user data. Desktop and Documents exist
    // beforehand, while the log folder does not, so its existence at the end shows that the getter
    // made it.
    ASSERT_EQ(::_putenv_s("USERPROFILE", dir.path().c_str()), 0);
    ASSERT_EQ(::_putenv_s("APPDATA", dir.path().c_str()), 0);
    EXPECT_EQ(Dirs::getDesktopPath(), dir.path() + "\\Desktop\\");
    EXPECT_EQ(Dirs::getDocumentsPath(), dir.path() + "\\Documents\\");
    // The log folder is made when missing.
    EXPECT_EQ(Dirs::getLogDirPath(), dir.path() + "\\net.vantrel\\Logs\\");
    EXPECT_TRUE(Dirs::dirExists(Dirs::getLogDirPath()));
}

TEST(Dirs, ApplicationAndCurrentFolder)
{
    char modulePath[MAX_PATH + 1];
    // A null module means the running executable. The returned length excludes the terminating
    // zero and is 0 on failure, which is why it is checked before it is used to build the string.
    DWORD length = ::GetModuleFileNameA(nullptr, modulePath, sizeof(modulePath));
    ASSERT_GT(length, 0u);
    EXPECT_EQ(Dirs::getAppPath(), std::string(modulePath, length));
    EXPECT_TRUE(Dirs::fileExists(Dirs::getAppPath()));
    // parent_path drops the last separator, so C:\t\x.exe gives C:\t and the backslash has to be
    // added again.
    EXPECT_EQ(Dirs::getAppDirPath(), std::filesystem::path(modulePath).parent_path().string() + "\\");

    TempDir dir;
    ASSERT_TRUE(::SetCurrentDirectoryA(dir.path().c_str()));
    EXPECT_EQ(Dirs::getCurrentDir(), dir.path() + "\\");
}

TEST(Dirs, ExistenceWithAndWithoutTrailingSeparator)
{
    TempDir dir;
    VtlWinTest::writeFile(dir.file("f.txt"), "x");
    EXPECT_TRUE(Dirs::dirExists(dir.path() + "\\"));
    EXPECT_TRUE(Dirs::dirExists(dir.path(), TrailingPathCharHandling::Ignore));
    EXPECT_TRUE(Dirs::exists(dir.path() + "\\"));
    EXPECT_TRUE(Dirs::dirExists("C:\\"));
    EXPECT_TRUE(Dirs::fileExists(dir.file("f.txt")));
    // The kind of entry matters, not just its presence: a folder is no file, and a file's path
    // with a separator appended is no folder.
    EXPECT_FALSE(Dirs::fileExists(dir.path() + "\\"));
    EXPECT_FALSE(Dirs::dirExists(dir.file("f.txt") + "\\"));
    EXPECT_FALSE(Dirs::exists(dir.file("none")));
}

TEST(Dirs, MakeAndRemoveFolderTrees)
{
    TempDir dir;
    const std::string tree = dir.path() + "\\a\\b c\\d\\";
    // None of the three levels exists yet, so mkDir has to create the parents too. The files added
    // at two depths then make rmDir empty the tree before it can remove it, without touching the
    // parent folder.
    EXPECT_TRUE(Dirs::mkDir(tree));
    EXPECT_TRUE(Dirs::dirExists(tree));
    VtlWinTest::writeFile(tree + "file.txt", "x");
    VtlWinTest::writeFile(dir.path() + "\\a\\top.txt", "y");
    EXPECT_TRUE(Dirs::rmDir(dir.path() + "\\a\\"));
    EXPECT_FALSE(Dirs::exists(dir.path() + "\\a\\"));
    EXPECT_TRUE(Dirs::dirExists(dir.path() + "\\"));
}

TEST(Dirs, ScanDirListsEveryEntry)
{
    TempDir dir;
    VtlWinTest::writeFile(dir.file("a.txt"), "a");
    VtlWinTest::writeFile(dir.file("hidden.txt"), "h");
    // A hidden entry must be listed like the others.
    ASSERT_TRUE(::SetFileAttributesA(dir.file("hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(::CreateDirectoryA(dir.file("sub folder").c_str(), nullptr));
    const StringList expected = {"a.txt", "hidden.txt", "sub folder"};
    EXPECT_EQ(sorted(Dirs::scanDir(dir.path())), expected);
    EXPECT_EQ(sorted(Dirs::scanDir(dir.path() + "\\")), expected);
    EXPECT_TRUE(Dirs::scanDir(dir.file("sub folder")).empty());
}

// A drive's root has no "." and ".." entries: its first entry is a real one.
TEST(Dirs, ScanDirOfDriveRootKeepsTheFirstEntry)
{
    // The content of the drive is unknown, so the standard library supplies the expected names;
    // its iterator skips "." and ".." by itself. The root must not change between the two scans.
    StringList expected;
    for (const auto& entry : std::filesystem::directory_iterator("C:\\")) {
        expected.push_back(entry.path().filename().string());
    }
    // With an empty root the comparison would prove nothing about the first entry.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sorted(Dirs::scanDir("C:\\")), sorted(expected));
}

TEST(Dirs, ScanDirOfMissingFolder)
{
    TempDir dir;
    LogCapture capture(3);
    // An empty folder gives an empty list too, so only the log message tells the two cases apart.
    EXPECT_TRUE(Dirs::scanDir(dir.file("missing")).empty());
    EXPECT_TRUE(capture.contains("invalid directory"));
}

// Opens the file for reading and writing, without truncating it, before each test. TearDown closes
// it before fDir is destroyed, since Windows normally refuses to delete a file that is still open
// this way.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fPath = fDir.file("Lock.txt");
        VtlWinTest::writeFile(fPath, "");
        fFile = std::fopen(fPath.c_str(), "rb+");
        ASSERT_NE(fFile, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when the assertion in SetUp failed, and then there is no file to
        // close.
        if (fFile) {
            std::fclose(fFile);
        }
    }
    static std::string upper(std::string text)
    {
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        for (char& c : text) {
            c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    }

    TempDir fDir;
    std::string fPath;
    FILE* fFile = nullptr;
};

// The first byte of an empty file locks too; the path is the key in any letter case.
TEST_F(LockTest, OneLockPerPathInAnyLetterCase)
{
    EXPECT_TRUE(Dirs::lockOpenFile(fFile, fPath));
    // Even the handle that holds the lock is refused a second one, because the path in capitals is
    // the same key.
    EXPECT_FALSE(Dirs::lockOpenFile(fFile, upper(fPath)));
    EXPECT_TRUE(Dirs::unlockOpenFile(fFile, upper(fPath)));
    EXPECT_TRUE(Dirs::lockOpenFile(::_fileno(fFile), fPath));
    EXPECT_TRUE(Dirs::unlockOpenFile(::_fileno(fFile), fPath));
}

// Another handle (as another process would have) cannot take the byte while it is locked.
TEST_F(LockTest, LockedByteRefusesAnotherHandle)
{
    ASSERT_TRUE(Dirs::lockOpenFile(fFile, fPath));
    FILE* other = std::fopen(fPath.c_str(), "rb+");
    ASSERT_NE(other, nullptr);
    // The extra "\.\" names the same file but makes a different key. The refusal below therefore
    // comes from the locked byte itself and not from the table of locked paths.
    const std::string otherSpelling = fDir.path() + "\\.\\Lock.txt";
    {
        LogCapture capture(3);
        EXPECT_FALSE(Dirs::lockOpenFile(other, otherSpelling));
        EXPECT_TRUE(capture.contains("failed to lock"));
    }
    // The failed lock left no entry behind.
    {
        LogCapture capture(1);
        EXPECT_FALSE(Dirs::unlockOpenFile(other, otherSpelling));
        EXPECT_TRUE(capture.contains("file not locked by path"));
    }
    EXPECT_TRUE(Dirs::unlockOpenFile(fFile, fPath));
    EXPECT_TRUE(Dirs::lockOpenFile(other, otherSpelling));
    EXPECT_TRUE(Dirs::unlockOpenFile(other, otherSpelling));
    std::fclose(other);
}

TEST_F(LockTest, RefusedLocksAndUnlocks)
{
    LogCapture capture(1);
    EXPECT_FALSE(Dirs::unlockOpenFile(fFile, upper(fPath)));
    // The path was passed in capitals, yet the message shows it in lower case, the form used as
    // the key.
    EXPECT_TRUE(capture.contains("file not locked by path " + Utils::toLowerCase(fPath)));
    EXPECT_FALSE(Dirs::lockOpenFile(static_cast<FILE*>(nullptr), fPath));
    EXPECT_FALSE(Dirs::unlockOpenFile(static_cast<FILE*>(nullptr), fPath));
    // Each of the two calls with a null file must log the check once.
    EXPECT_EQ(capture.count("SANITY_CHECK failed: 'file' evaluates to false"), 2u);
}

TEST(Dirs, LaunchAppHandsTheShellOneFile)
{
    struct Case {
        std::string path;
        std::string file;
    };
    // Quotes appear only around a path with a blank; without them the second path could be cut
    // after C:\Program.
    const Case cases[] = {
        {"C:\\Tools\\app.exe", "C:\\Tools\\app.exe"},
        {"C:\\Program Files\\app.exe", "\"C:\\Program Files\\app.exe\""},
        {"C:\\docs\\a b.txt", "\"C:\\docs\\a b.txt\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Dirs::launchAppShellFile(c.path), c.file);
    }
}

// The open verb starts the program at a path with a blank in a folder name, as one file.
TEST(Dirs, LaunchAppOpensThePath)
{
    TempDir dir("vtl launch");
    const std::string program = VtlWinTest::copyChildProgram(dir, "launched child.exe");
    EXPECT_TRUE(Dirs::launchApp(program));
    // A true result alone does not show which program ran. The child leaves a file next to itself,
    // and it may appear only after launchApp has returned, so the test polls for it.
    EXPECT_TRUE(VtlWinTest::waitUntil([&] { return VtlWinTest::fileExists(program + ".launched"); }));

    LogCapture capture(1);
    EXPECT_FALSE(Dirs::launchApp(dir.file("missing.exe")));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Dirs::exists(appPath)' evaluates to false"));
}
