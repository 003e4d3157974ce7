/*
 * Runs the path, folder and pipe helpers against fixed examples and the real file system, and
 * reports one bool for the whole run. test() first checks pure string results, then the platform
 * folders, then builds a nested scratch folder under the temporary path. That folder must exist
 * before the FIFO passes, because the pipe's path lies inside it, and it is removed only after
 * they succeed. sendThroughFifo() does one complete open, write, read and close cycle per call,
 * and its read deadline comes from the static limit that callers may change beforehand. The
 * remaining string checks need nothing from the file system.
 */
#include "VtlUtils/VtlDirsTest.h"

#include <chrono>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"

namespace Vtl {

const std::string DirsTest::TEST_NAME = "DirsTest";
TestPtr DirsTest::fSingleton;
// Read by test() on each pass, so a changed limit applies per pass and not to all ten together:
// with 1000 ms, the reads may take up to about 10 s in total.
std::chrono::milliseconds DirsTest::fFifoReadTimeLimit(1000);

TestPtr DirsTest::factory()
{
    VTL_TRY
        if (!fSingleton) {
            // The constructor is private, so the object is created here inside a member; later
            // calls find fSingleton set and return the same object.
            fSingleton = TestPtr(new DirsTest());
        }
    VTL_CATCH
    return fSingleton;
}

namespace {

// How often the text goes through the FIFO.
constexpr int FIFO_PASS_COUNT = 10;
// The scheduler's budget between two reads.
constexpr OMInt FIFO_TASK_BUDGET_MICROSECONDS = 10000;

// Closes what a failed pass left open; each handle once.
void closeLeftOpen(int32_t& fdOut, int32_t& fdIn)
{
    // Zero means "not open", so after a successful pass both tests fail and nothing is closed. The
    // results of these closes are not looked at, as the pass has already failed when they run.
    if (fdOut != 0) {
        Pipes::closeNamedPipe(fdOut);
        fdOut = 0;
    }
    if (fdIn != 0) {
        Pipes::closeNamedPipe(fdIn);
        fdIn = 0;
    }
}

// One text written into the FIFO and read back whole; the handles are closed whatever happens.
bool sendThroughFifo(const std::string& pipePath, std::chrono::milliseconds readTimeLimit)
{
    bool retVal = false;
    // Both handles start at zero and live outside the guarded block, so closeLeftOpen() can see
    // after it which of them were opened.
    int32_t fdIn = 0;
    int32_t fdOut = 0;
    VTL_TRY
        fdIn = Pipes::openReadNamedPipe(pipePath, TrailingPathCharHandling::Check);
        SANITY_CHECK(fdIn);
        // The reading end is opened first: on POSIX, opening a FIFO for writing without a reader
        // blocks, or fails with ENXIO in non-blocking mode.
        fdOut = Pipes::openWriteNamedPipe(pipePath, 0, "", TrailingPathCharHandling::Check);
        SANITY_CHECK(fdOut);
        // The explicit length keeps the embedded NUL and what follows: 13 characters, the NUL and
        // "XXX" make 17. Without it the string would end at the NUL with 13 characters, and the
        // pass would no longer show that binary content survives.
        const std::string outString("TestString123\0XXX", 17);
        SANITY_CHECK(Pipes::writeToNamedPipe(fdOut, outString));
        // The steady clock keeps the limit independent of changes to the system time. The
        // countdown starts after the write, so opening and writing do not use it up; a limit of
        // zero skips the loop and fails the pass.
        const auto deadline = std::chrono::steady_clock::now() + readTimeLimit;
        std::string inString;
        bool readComplete = false;
        while (!readComplete && std::chrono::steady_clock::now() < deadline) {
            // Set anew in each round, so every round offers the full 10000 microseconds whatever
            // the call did with the variable before.
            OMInt availableMicroseconds = FIFO_TASK_BUDGET_MICROSECONDS;
            // Active tasks get their turn before each read, since this loop otherwise keeps the
            // thread to itself until the text is complete or the time is up.
            Task::runActiveTasks(availableMicroseconds);
            Pipes::readFromNamedPipe(inString, fdIn, readComplete, 0);
        }
        // A text that does not arrive in time is a failed transport, not a pass.
        SANITY_CHECK(readComplete);
        // The handle is copied and zeroed before the close, so that a failing close is not
        // repeated by closeLeftOpen(). By then the same descriptor number could already belong to
        // something else.
        const int32_t closingOut = fdOut;
        fdOut = 0;
        SANITY_CHECK(Pipes::closeNamedPipe(closingOut));
        const int32_t closingIn = fdIn;
        fdIn = 0;
        SANITY_CHECK(Pipes::closeNamedPipe(closingIn));
        SANITY_CHECK(inString == outString);
        // Equality alone would also hold if both strings were cut at the NUL; the size pins the
        // full 17 bytes.
        SANITY_CHECK(inString.size() == 17);
        retVal = true;
    VTL_CATCH
    closeLeftOpen(fdOut, fdIn);
    return retVal;
}

} // namespace

// A folder of the platform: named, present, a folder, and neither a file nor a pipe.
#define DIRS_TEST_FOLDER(pathName, getter)                                               \
    const std::string pathName = Dirs::getter();                                         \
    SANITY_CHECK(! pathName.empty());                                                    \
    SANITY_CHECK(Dirs::exists(pathName));                                                \
    SANITY_CHECK(Dirs::dirExists(pathName));                                             \
    SANITY_CHECK(! Dirs::fileExists(pathName, TrailingPathCharHandling::Ignore));        \
    SANITY_CHECK(! Pipes::namedPipeExists(pathName, TrailingPathCharHandling::Ignore));

// Each check logs the checked expression as written here, so the text of a check is part of its
// vector: keep the spelling (blanks included) when editing. The rows without a separator argument
// use this build's separator: "/", and on Windows the backslash (those rows have Windows results).
bool DirsTest::test()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        const std::string testPath1 = "C:\\Users\\orlen\\Desktop";
        const std::string testPath2 = "/Users/orlen/Desktop";
        const std::string testPath3 = "/Users/orlen\\Desktop/t.1";

        std::shared_ptr<InternalCoordinator> internalCoordinator;
        // The cast yields null if the factory's object is not an InternalCoordinator. The pointer
        // is needed further down for the pipe's name.
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));

        // Separator 0 takes the separator from the path itself: a backslash for testPath1, a slash
        // for testPath2.
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1, 0) == "C:\\Users\\orlen\\Desktop\\");
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1, '\\') == "C:\\Users\\orlen\\Desktop\\");
        // An explicit separator is appended as given, even if the path uses the other one; the
        // separators already in the path stay as they are.
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1, '/') == "C:\\Users\\orlen\\Desktop/");
#ifdef _WIN32
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1) == "C:\\Users\\orlen\\Desktop\\");
#else
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1) == "C:\\Users\\orlen\\Desktop/");
#endif
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath2, 0) == "/Users/orlen/Desktop/");
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath2, '\\') == "/Users/orlen/Desktop\\");
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath2, '/') == "/Users/orlen/Desktop/");
#ifdef _WIN32
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath2) == "/Users/orlen/Desktop\\");
#else
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath2) == "/Users/orlen/Desktop/");
#endif

        // Each use declares a constant with the given name in this scope, so the names must
        // differ; tmpPath is used again below.
        DIRS_TEST_FOLDER(homePath, getHomePath)
        DIRS_TEST_FOLDER(documentsPath, getDocumentsPath)
        DIRS_TEST_FOLDER(desktopPath, getDesktopPath)
        DIRS_TEST_FOLDER(systemDataPath, getSystemDataPath)
        DIRS_TEST_FOLDER(tmpPath, getTmpPath)
        DIRS_TEST_FOLDER(userDataPath, getUserDataPath)

        const std::string dummyDir = tmpPath + "dummyDir_123" + Dirs::PATH_SEPARATOR;
        // The paths are joined by plain concatenation, so each part has to bring its own trailing
        // separator; tmpPath must end with one for the scratch folder to lie inside it.
        const std::string dummyDirNested = dummyDir + "dummyDir_456" + Dirs::PATH_SEPARATOR;
        SANITY_CHECK(! Dirs::fileExists(dummyDir, TrailingPathCharHandling::Ignore));
        if (Dirs::dirExists(dummyDir)) {
            // Left over by a run that failed half-way.
            SANITY_CHECK(Dirs::rmDir(dummyDir, DirRecurse::RECURSE));
        }
        SANITY_CHECK(! Dirs::dirExists(dummyDir));
        // Creating the nested folder without recursion has to fail while its parent is missing,
        // which is why dummyDir must be gone at this point. The recursive call then creates both
        // levels.
        SANITY_CHECK(! Dirs::mkDir(dummyDirNested, DirRecurse::DONT_RECURSE));
        SANITY_CHECK(! Dirs::dirExists(dummyDirNested));
        SANITY_CHECK(Dirs::mkDir(dummyDirNested, DirRecurse::RECURSE));
        SANITY_CHECK(Dirs::dirExists(dummyDirNested));
        SANITY_CHECK(Dirs::dirExists(dummyDir));

        SANITY_CHECK(! Dirs::getAppPath().empty());
        SANITY_CHECK(Dirs::fileExists(Dirs::getAppPath()));
        // Round trip: the last segment of the program's path, resolved as a partial path, must
        // give the full path again.
        SANITY_CHECK(Dirs::resolvePartialFilePath(Dirs::getPathSegmentFromRight( Dirs::getAppPath())) == Dirs::getAppPath());
        const StringList itemList = Dirs::scanDir(dummyDir);
        // The size is checked before the element is accessed. One entry means that "." and ".."
        // are not listed, and the name comes without its parent path or a trailing separator.
        SANITY_CHECK(itemList.size() == 1);
        SANITY_CHECK(itemList[0] == "dummyDir_456");

        const std::string pipePath = dummyDirNested + internalCoordinator->getCoordinatorName() + "_Pipe";
        int passCount = 0;
        // Repeating the cycle on the same path shows that a closed FIFO can be opened and used
        // again; the first failing pass ends the loop.
        while (passCount < FIFO_PASS_COUNT && sendThroughFifo(pipePath, fFifoReadTimeLimit)) {
            ++passCount;
        }
        if (passCount < FIFO_PASS_COUNT) {
            // Leaves the guarded block with retVal still false. The scratch folder stays behind,
            // and the next run removes it before creating its own.
            break;
        }

        // Every separator of either kind becomes the requested one, while the dot in "t.1" is left
        // alone.
        SANITY_CHECK(Dirs::cleanupMixedSeparators(testPath3,'\\') == "\\Users\\orlen\\Desktop\\t.1");
        SANITY_CHECK(Dirs::cleanupMixedSeparators(testPath3,'/') == "/Users/orlen/Desktop/t.1");
#ifdef _WIN32
        SANITY_CHECK(Dirs::cleanupMixedSeparators(testPath3) == "\\Users\\orlen\\Desktop\\t.1");
#else
        SANITY_CHECK(Dirs::cleanupMixedSeparators(testPath3) == "/Users/orlen/Desktop/t.1");
#endif

        // Recursion is needed because dummyDir still contains dummyDir_456.
        SANITY_CHECK(Dirs::rmDir(dummyDir, DirRecurse::RECURSE));
        SANITY_CHECK(! Dirs::dirExists(dummyDir));

        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1, 0) == "C:\\Users\\orlen\\Desktop\\");
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1, '\\') == "C:\\Users\\orlen\\Desktop\\");
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1, '/') == "C:\\Users\\orlen\\Desktop/");
#ifdef _WIN32
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1) == "C:\\Users\\orlen\\Desktop\\");
#else
        SANITY_CHECK(Dirs::addTrailingSeparator(testPath1) == "C:\\Users\\orlen\\Desktop/");
#endif

        // The parent path keeps its trailing separator.
        SANITY_CHECK(Dirs::getParentPath(testPath1, 0) == "C:\\Users\\orlen\\");
        SANITY_CHECK(Dirs::getParentPath(testPath1, '\\') == "C:\\Users\\orlen\\");
#ifdef _WIN32
        SANITY_CHECK(Dirs::getParentPath(testPath1) == "C:\\Users\\orlen\\");
#else
        // The path has no slash, so with "/" as separator there is no parent and the result is
        // empty.
        SANITY_CHECK(Dirs::getParentPath(testPath1) == "");
#endif
        SANITY_CHECK(Dirs::getParentPath(testPath2, 0) == "/Users/orlen/");
        SANITY_CHECK(Dirs::getParentPath(testPath2, '\\') == "");
#ifdef _WIN32
        SANITY_CHECK(Dirs::getParentPath(testPath2) == "");
#else
        SANITY_CHECK(Dirs::getParentPath(testPath2) == "/Users/orlen/");
#endif

        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath1, 0, 0) == "C:");
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath1, 1, 0) == "Users");
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath1, 0, '\\') == "C:");
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath1, 1, '\\') == "Users");
#ifdef _WIN32
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath1, 0) == "C:");
#else
        // Without a matching separator the whole path is segment 0, and segment 1 is empty.
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath1, 0) == "C:\\Users\\orlen\\Desktop");
#endif
#ifdef _WIN32
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath1, 1) == "Users");
#else
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath1, 1) == "");
#endif
        // The leading slash puts an empty segment at index 0, so "Users" is at index 1; in
        // testPath1 the drive takes index 0.
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath2, 0, 0) == "");
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath2, 1, 0) == "Users");
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath2, 0, '\\') == "/Users/orlen/Desktop");
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath2, 1, '\\') == "");
#ifdef _WIN32
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath2, 0) == "/Users/orlen/Desktop");
#else
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath2, 0) == "");
#endif
#ifdef _WIN32
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath2, 1) == "");
#else
        SANITY_CHECK(Dirs::getPathSegmentFromLeft(testPath2, 1) == "Users");
#endif

        // Counting starts at 0 from the right end, so the leading slash of an absolute path does
        // not shift these indexes.
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath1, 0, 0) == "Desktop");
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath1, 1, 0) == "orlen");
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath1, 0, '\\') == "Desktop");
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath1, 1, '\\') == "orlen");
#ifdef _WIN32
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath1, 0) == "Desktop");
#else
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath1, 0) == "C:\\Users\\orlen\\Desktop");
#endif
#ifdef _WIN32
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath1, 1) == "orlen");
#else
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath1, 1) == "");
#endif
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath2, 0, 0) == "Desktop");
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath2, 1, 0) == "orlen");
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath2, 0, '\\') == "/Users/orlen/Desktop");
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath2, 1, '\\') == "");
#ifdef _WIN32
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath2, 0) == "/Users/orlen/Desktop");
#else
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath2, 0) == "Desktop");
#endif
#ifdef _WIN32
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath2, 1) == "");
#else
        SANITY_CHECK(Dirs::getPathSegmentFromRight(testPath2, 1) == "orlen");
#endif
        // The only place that sets success, so leaving the block earlier reports a failed test.
        retVal = true;
    VTL_CATCH
    return retVal;
}

#undef DIRS_TEST_FOLDER

} // namespace Vtl
