/*
 * Finds the well-known folders, takes paths apart and joins them, and makes, lists, locks and
 * removes files and folders, with separate Windows and POSIX code where the system calls differ.
 * The getters of the well-known folders look a path up once and keep it in a static string; while
 * that string is empty, the next call looks again. Folder paths end in the separator, and joining
 * by plain concatenation relies on it. A tree is removed by rmDir, which lists the folder with
 * scanDir and passes the names to removeDirEntries, which calls rmDir again for subfolders.
 */
#include "VtlUtils/VtlDirs.h"

#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "VtlLogger/VtlLogger.h"

#ifndef _WIN32
// POSIX leaves this declaration to the program. launchApp passes it on, so the started program
// gets this process's environment.
extern char** environ;
#endif

namespace Vtl {

// Constant-initialised, so callers from other files' static initialisation find them ready.
VTL_CONSTINIT_STRING std::string Dirs::fAppName;
VTL_CONSTINIT_STRING std::string Dirs::fAppDirPath;
VTL_CONSTINIT_STRING std::string Dirs::fAppPath;
VTL_CONSTINIT_STRING std::string Dirs::fDesktopPath;
VTL_CONSTINIT_STRING std::string Dirs::fDocumentsPath;
VTL_CONSTINIT_STRING std::string Dirs::fLogDirPath;
VTL_CONSTINIT_STRING std::string Dirs::fHomePath;
VTL_CONSTINIT_STRING std::string Dirs::fSystemDataPath;
VTL_CONSTINIT_STRING std::string Dirs::fTmpPath;
VTL_CONSTINIT_STRING std::string Dirs::fUserDataPath;
bool Dirs::fIsLogDirRefused = false;

namespace {

// Both characters count on every platform. It is also asked about a separator argument: false, as
// for 0, then means that the separator is to be detected from the path.
bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

#ifdef __MINGW32__
// The msvcrt.dll that mingw-w64 links (and wine's) lacks the secure environment call; this one
// keeps its contract: 0 and a copy to free, or 0 and null when the variable is missing.
int _dupenv_s(char** buffer, size_t* size, const char* name)
{
    *buffer = nullptr;
    *size = 0;
    const char* value = ::getenv(name);
    if (!value) {
        // A missing variable is no error, so callers test the buffer for null as well as the
        // return value.
        return 0;
    }
    *size = ::strlen(value) + 1;
    *buffer = static_cast<char*>(::malloc(*size));
    // A failed allocation is the one case with a return value other than 0; the size goes back to
    // 0 with it.
    if (!*buffer) {
        *size = 0;
        return ENOMEM;
    }
    ::memcpy(*buffer, value, *size);
    return 0;
}
#endif

#ifdef _WIN32
// Frees the copy of an environment variable that _dupenv_s made (none when it made none).
struct EnvironmentBuffer {
    explicit EnvironmentBuffer(char* buffer) : fBuffer(buffer) {}
    // free accepts null, so a missing variable needs no case of its own.
    ~EnvironmentBuffer() { ::free(fBuffer); }
    // A copy would free the same buffer twice.
    EnvironmentBuffer(const EnvironmentBuffer&) = delete;
    EnvironmentBuffer& operator=(const EnvironmentBuffer&) = delete;
    char* fBuffer;
};
#else
std::string getEnvironmentValue(const char* name)
{
    const char* value = ::getenv(name);
    // A std::string must not be built from a null pointer. Callers cannot tell an unset variable
    // from an empty one, and treat both as missing.
    return value ? std::string(value) : std::string();
}
#endif

#ifdef _WIN32
// The C runtime finds no folder by a path with a trailing separator, except a drive's root.
bool statPath(const std::string& path, struct stat& status)
{
    if (path.empty()) {
        return false;
    }
    std::string statable = path;
    if (statable.size() > 1 && isSeparator(statable.back()) && statable[statable.size() - 2] != ':') {
        statable.pop_back();
    }
    return ::stat(statable.c_str(), &status) == 0;
}
#else
bool statPath(const std::string& path, struct stat& status)
{
    // stat follows links: a link to a folder counts as a folder, and a link whose target is gone
    // counts as missing. The code that removes things uses lstat where it must see the link
    // itself.
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}
#endif

// An absolute path starts with "/", or with "\" when the separator is to be detected.
bool isAbsolutePath(const std::string& path, char separator)
{
    if (path.empty()) {
        return false;
    }
#ifdef _WIN32
    // A drive letter with its colon starts an absolute path too.
    if (path.size() > 2 && path[1] == ':' && isSeparator(path[2])) {
        return true;
    }
#endif
    // With separator 0 the path \dir is absolute; with a slash or a backslash given it is not, and
    // only a leading slash counts.
    return path[0] == '/' || (path[0] == '\\' && !isSeparator(separator));
}

std::string withSeparatorWhenFolder(const std::string& path)
{
    // The path is asked about before it has its separator, so the check of the last character must
    // be off. A path that names no folder, or nothing at all, comes back unchanged.
    if (Dirs::dirExists(path, TrailingPathCharHandling::Ignore)) {
        return Dirs::addTrailingSeparator(path, Dirs::PATH_SEPARATOR);
    }
    return path;
}

// A folder in the home folder; empty without one. Optional folders (a headless machine has
// none): their absence is no error.
std::string folderInHome(const char* name)
{
    const std::string& home = Dirs::getHomePath();
    // The home path ends in the separator, so /home/u/ and Desktop give /home/u/Desktop/. Whether
    // the folder exists is not looked at.
    return home.empty() ? std::string() : home + name + Dirs::PATH_SEPARATOR;
}

// The segment `index` places from the path's left end, or from its right end.
std::string pathSegment(const std::string& path, size_t index, char separator, bool isFromRight)
{
    std::string retVal;
    VTL_TRY
        SANITY_CHECK(! path.empty());
        // splitPath writes the separator it detected into the local copy, which is why the check
        // for a real separator comes after the call.
        StringList segments = Dirs::splitPath(path, separator);
        SANITY_CHECK(separator == '/' || separator == '\\');
        if (index < segments.size()) {
            // With three segments, index 0 from the right is 3 - 1 - 0 = 2, the last one. The
            // bound tested before keeps the subtraction from wrapping below zero; an index past
            // the end gives an empty string without an error.
            retVal = segments[isFromRight ? segments.size() - 1 - index : index];
        }
    VTL_CATCH
    return retVal;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Well-known folders
// ---------------------------------------------------------------------------------------------

#ifdef _WIN32
const std::string& Dirs::getAppPath()
{
    VTL_TRY
        if (fAppPath.empty()) {
            // A path that fills the buffer may have been cut short: then a larger one.
            std::vector<char> buffer(MAX_PATH);
            // Holds the length the call returns, not an error code; 0 means that the call failed.
            DWORD getModuleFileNameError = 0;
            for (int maxDoublings = 6; maxDoublings > 0; --maxDoublings) {
                getModuleFileNameError = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
                // A path that was cut short returns the full buffer size, a complete one less,
                // because the terminating null is not counted. A failure, 0, also leaves the loop
                // here and is caught by the check after it.
                if (getModuleFileNameError < buffer.size()) {
                    break;
                }
                buffer.resize(buffer.size() * 2);
            }
            SANITY_CHECK(getModuleFileNameError != 0);
            if (getModuleFileNameError < buffer.size()) {
                fAppPath = buffer.data();
            }
            SANITY_CHECK(! fAppPath.empty());
        }
    VTL_CATCH
    return fAppPath;
}
#else
const std::string& Dirs::getAppPath()
{
    VTL_TRY
        if (fAppPath.empty()) {
            size_t bufferSize = 1024;
            // Six tries, with buffers of 1024, 2048 and so on up to 32768 bytes.
            int maxDoublings = 6;
            std::vector<char> buffer;
            for (; maxDoublings > 0; --maxDoublings) {
                buffer.resize(bufferSize);
                ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
                if (length < 0) {
                    break;
                }
                // A result that fills the buffer may have been cut short.
                if (static_cast<size_t>(length) < buffer.size()) {
                    // readlink writes no terminating null, so the length has to be given.
                    fAppPath.assign(buffer.data(), static_cast<size_t>(length));
                    break;
                }
                bufferSize *= 2;
            }
            // The two ways to fail need two checks: six full buffers leave maxDoublings at 0,
            // while a failed readlink leaves it above 0 with fAppPath still empty.
            SANITY_CHECK(maxDoublings > 0);
            SANITY_CHECK(! fAppPath.empty());
        }
    VTL_CATCH
    return fAppPath;
}
#endif

const std::string& Dirs::getAppName()
{
    VTL_TRY
        if (fAppName.empty()) {
            const std::string& appPath = getAppPath();
            SANITY_CHECK(Dirs::fileExists(appPath));
            // Segment 0 from the right is the file name, with its extension if it has one.
            fAppName = getPathSegmentFromRight(appPath, 0, PATH_SEPARATOR);
        }
    VTL_CATCH
    return fAppName;
}

const std::string& Dirs::getAppDirPath()
{
    VTL_TRY
        if (fAppDirPath.empty()) {
            // getParentPath puts a separator after each segment it keeps, so the result ends in
            // one, as other code here expects of a folder path.
            fAppDirPath = getParentPath(getAppPath(), PATH_SEPARATOR);
            SANITY_CHECK(Dirs::dirExists(fAppDirPath));
        }
    VTL_CATCH
    return fAppDirPath;
}

#ifdef _WIN32
const std::string& Dirs::getHomePath()
{
    VTL_TRY
        if (fHomePath.empty()) {
            char* userProfile = nullptr;
            size_t userProfileSize = 0;
            SANITY_CHECK(_dupenv_s(&userProfile, &userProfileSize, "USERPROFILE") == 0);
            // Takes the copy over before the next check, so it is freed also when that check
            // leaves the block.
            const EnvironmentBuffer userProfileOwner(userProfile);
            SANITY_CHECK(userProfile);
            fHomePath = addTrailingSeparator(userProfile, PATH_SEPARATOR);
            SANITY_CHECK(dirExists(fHomePath));
        }
    VTL_CATCH
    return fHomePath;
}
#else
const std::string& Dirs::getHomePath()
{
    VTL_TRY
        if (fHomePath.empty()) {
            std::string home = getEnvironmentValue("HOME");
            if (home.empty()) {
                // Without HOME the account database knows the home folder.
                struct passwd entry;
                struct passwd* found = nullptr;
                // The strings that entry points to lie in this buffer, so the home folder must be
                // copied out before the buffer goes.
                std::vector<char> buffer(16384);
                // The call also gives 0 when the user has no entry and then leaves found null, so
                // both are tested.
                if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
                    found->pw_dir) {
                    home = found->pw_dir;
                }
            }
            if (!home.empty()) {
                fHomePath = addTrailingSeparator(home, PATH_SEPARATOR);
            }
            // With no home found the string is still empty, the check fails and the next call
            // looks again. A path to a missing folder fails the check once and is kept all the
            // same.
            SANITY_CHECK(dirExists(fHomePath));
        }
    VTL_CATCH
    return fHomePath;
}
#endif

const std::string& Dirs::getDesktopPath()
{
    VTL_TRY
        if (fDesktopPath.empty()) {
            // Without a home folder this stays empty, which is no error, and the next call tries
            // again.
            fDesktopPath = folderInHome("Desktop");
        }
    VTL_CATCH
    return fDesktopPath;
}

const std::string& Dirs::getDocumentsPath()
{
    VTL_TRY
        if (fDocumentsPath.empty()) {
            fDocumentsPath = folderInHome("Documents");
        }
    VTL_CATCH
    return fDocumentsPath;
}

#ifdef _WIN32
const std::string& Dirs::getUserDataPath()
{
    VTL_TRY
        if (fUserDataPath.empty()) {
            char* appData = nullptr;
            size_t appDataSize = 0;
            SANITY_CHECK(_dupenv_s(&appData, &appDataSize, "APPDATA") == 0);
            const EnvironmentBuffer appDataOwner(appData);
            SANITY_CHECK(appData);
            fUserDataPath = addTrailingSeparator(appData, PATH_SEPARATOR);
            SANITY_CHECK(dirExists(fUserDataPath));
        }
    VTL_CATCH
    return fUserDataPath;
}
#else
const std::string& Dirs::getUserDataPath()
{
    VTL_TRY
        if (fUserDataPath.empty()) {
            std::string dataHome = getEnvironmentValue("XDG_DATA_HOME");
            // An empty variable counts as unset; the default is then .local/share in the home
            // folder.
            if (!dataHome.empty()) {
                fUserDataPath = addTrailingSeparator(dataHome, PATH_SEPARATOR);
            } else {
                const std::string& home = getHomePath();
                if (!home.empty()) {
                    fUserDataPath = home + ".local" + PATH_SEPARATOR + "share" + PATH_SEPARATOR;
                }
            }
            // Not made yet on a fresh account: those who keep files there make it.
        }
    VTL_CATCH
    return fUserDataPath;
}
#endif

#ifdef _WIN32
const std::string& Dirs::getSystemDataPath()
{
    VTL_TRY
        if (fSystemDataPath.empty()) {
            char* programData = nullptr;
            size_t programDataSize = 0;
            SANITY_CHECK(_dupenv_s(&programData, &programDataSize, "PROGRAMDATA") == 0);
            const EnvironmentBuffer programDataOwner(programData);
            SANITY_CHECK(programData);
            // Like the other folders: a value that ends in the separator gets no second one.
            fSystemDataPath = addTrailingSeparator(programData, PATH_SEPARATOR);
            SANITY_CHECK(dirExists(fSystemDataPath));
        }
    VTL_CATCH
    return fSystemDataPath;
}
#else
const std::string& Dirs::getSystemDataPath()
{
    VTL_TRY
        if (fSystemDataPath.empty()) {
            // Starting with a std::string makes each + a concatenation; a char added to a literal
            // would move a pointer instead. The result is /usr/local/share/.
            fSystemDataPath = std::string(1, PATH_SEPARATOR) + "usr" + PATH_SEPARATOR + "local" + PATH_SEPARATOR +
                              "share" + PATH_SEPARATOR;
            SANITY_CHECK(dirExists(fSystemDataPath));
        }
    VTL_CATCH
    return fSystemDataPath;
}
#endif

#ifdef _WIN32
const std::string& Dirs::getTmpPath()
{
    VTL_TRY
        if (fTmpPath.empty()) {
            char* temp = nullptr;
            size_t tempSize = 0;
            SANITY_CHECK(_dupenv_s(&temp, &tempSize, "TEMP") == 0);
            const EnvironmentBuffer tempOwner(temp);
            SANITY_CHECK(temp);
            fTmpPath = addTrailingSeparator(temp, PATH_SEPARATOR);
            SANITY_CHECK(dirExists(fTmpPath));
        }
    VTL_CATCH
    return fTmpPath;
}
#else
const std::string& Dirs::getTmpPath()
{
    VTL_TRY
        if (fTmpPath.empty()) {
            std::string tmp = getEnvironmentValue("TMPDIR");
            // An empty TMPDIR counts as unset, which leaves /tmp/ as the folder.
            if (tmp.empty()) {
                tmp = std::string(1, PATH_SEPARATOR) + "tmp";
            }
            fTmpPath = addTrailingSeparator(tmp, PATH_SEPARATOR);
            SANITY_CHECK(dirExists(fTmpPath));
        }
    VTL_CATCH
    return fTmpPath;
}
#endif

const std::string& Dirs::getLogDirPath()
{
    VTL_TRY
        if (fLogDirPath.empty() && !fIsLogDirRefused) {
            // Private like the coordinator's folders: the logs carry scripts and payloads. A
            // folder that is not this user's is not used (said once): the logs go elsewhere.
            bool isUserDataFolderMissing = false;
            fLogDirPath = makeVantrelFolder("Logs", isUserDataFolderMissing);
            if (fLogDirPath.empty()) {
                // Remembers the refusal. Without it the string would still be empty on the next
                // call, and each call would try to make the folder again.
                fIsLogDirRefused = true;
                // Fails only when the user data folder is missing. After a refusal for another
                // reason it passes, and the caller just gets the empty path.
                SANITY_CHECK_AS("Dirs::mkDir(fLogDirPath, DirRecurse::RECURSE)", !isUserDataFolderMissing);
            }
        }
    VTL_CATCH
    return fLogDirPath;
}

#ifdef _WIN32
std::string Dirs::getCurrentDir()
{
    std::string retVal;
    VTL_TRY
        char currentDir[MAX_PATH + 1];
        DWORD length = ::GetCurrentDirectoryA(sizeof(currentDir), currentDir);
        // The call gives 0 when it fails and the size it needs when the buffer is too small. That
        // size is not below the size of the buffer, so one range test refuses both.
        VERIFY(length > 0 && length < sizeof(currentDir));
        retVal = addTrailingSeparator(currentDir, PATH_SEPARATOR);
    VTL_CATCH
    return retVal;
}
#else
std::string Dirs::getCurrentDir()
{
    std::string retVal;
    VTL_TRY
        char currentDir[1025];
        // getcwd gives null when the path and its terminating null do not fit, so paths of up to
        // 1024 characters pass.
        VERIFY(getcwd(currentDir, sizeof(currentDir)));
        retVal = addTrailingSeparator(currentDir, PATH_SEPARATOR);
    VTL_CATCH
    return retVal;
}
#endif

// ---------------------------------------------------------------------------------------------
// Path algebra
// ---------------------------------------------------------------------------------------------

StringList Dirs::splitPath(const std::string& path, char& separator)
{
    StringList retVal;
    VTL_TRY
        if (path.empty()) {
            // No segments, and the separator stays as it was given. Callers that need a detected
            // separator must refuse an empty path first or check the separator afterwards.
            break;
        }
        if (isSeparator(separator)) {
            retVal = Utils::strSplit(path, separator, false);
        } else {
            // Splits by both characters and keeps the split with more segments: a/b\c/d gives
            // three by the slash and two by the backslash, so the slash wins and b\c stays one
            // segment. The winner is also written to the caller's separator.
            StringList slashSplit = Utils::strSplit(path, '/', false);
            StringList backslashSplit = Utils::strSplit(path, '\\', false);
            // A tie, such as a path without any separator, goes to the backslash.
            if (slashSplit.size() > backslashSplit.size()) {
                retVal = std::move(slashSplit);
                separator = '/';
            } else {
                retVal = std::move(backslashSplit);
                separator = '\\';
            }
        }
        // Separators at the end leave empty last segments, which go: a/b/ gives a and b. The limit
        // keeps one segment, so a lone separator gives one empty segment and not an empty list.
        while (retVal.size() > 1 && retVal.back().empty()) {
            retVal.pop_back();
        }
    VTL_CATCH
    return retVal;
}

std::string Dirs::addTrailingSeparator(const std::string& path, char separator)
{
    std::string retVal;
    VTL_TRY
        retVal = path;
        // An empty path stays empty: a lone separator would name the root folder.
        if (path.empty()) {
            break;
        }
        if (isSeparator(separator)) {
            // Only the given character counts: a path that ends in the other separator still gets
            // this one.
            if (path.back() != separator) {
                retVal += separator;
            }
        } else {
            // Called for the separator it detects; the segments are not used. A bare name ties and
            // so gets a backslash on every platform, which is why callers after the platform's own
            // separator pass PATH_SEPARATOR.
            splitPath(path, separator);
            if (!isSeparator(path.back())) {
                retVal += separator;
            }
        }
    VTL_CATCH
    return retVal;
}

std::string Dirs::removeTrailingSeparator(const std::string& path, char separator)
{
    std::string retVal;
    VTL_TRY
        retVal = path;
        if (path.empty()) {
            break;
        }
        // Takes off one character at most: a// becomes a/, and a lone separator becomes an empty
        // string. A given separator must match exactly, otherwise either kind goes.
        if (isSeparator(separator) ? path.back() == separator : isSeparator(path.back())) {
            retVal.pop_back();
        }
    VTL_CATCH
    return retVal;
}

std::string Dirs::cleanupMixedSeparators(const std::string& path, char separator)
{
    std::string retVal;
    VTL_TRY
        std::string cleaned = path;
        for (char& c : cleaned) {
            if (isSeparator(c)) {
                // The separator is written as it is given, with no detection, so the caller must
                // pass a real one.
                c = separator;
            }
        }
        retVal = std::move(cleaned);
    VTL_CATCH
    return retVal;
}

std::string Dirs::getParentPath(const std::string& path, char separator)
{
    std::string retVal;
    VTL_TRY
        SANITY_CHECK(! path.empty());
        StringList segments = splitPath(path, separator);
        SANITY_CHECK(separator == '/' || separator == '\\');
        std::string parent;
        // Leaves out the last segment: /a/b/ splits into an empty segment, a and b, and gives /a/.
        // Writing i + 1 on the left avoids size() - 1, which would wrap on an empty list. A single
        // segment gives an empty parent, which is what ends the upward walk in
        // resolvePartialFilePath.
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            parent += segments[i];
            parent += separator;
        }
        retVal = std::move(parent);
    VTL_CATCH
    return retVal;
}

std::string Dirs::getPathSegmentFromLeft(const std::string& path, size_t index, char separator)
{
    return pathSegment(path, index, separator, false);
}

std::string Dirs::getPathSegmentFromRight(const std::string& path, size_t index, char separator)
{
    return pathSegment(path, index, separator, true);
}

std::string Dirs::getFileNameExtension(const std::string& path)
{
    std::string retVal;
    VTL_TRY
        SANITY_CHECK(! path.empty());
        size_t dot = path.rfind('.');
        if (dot != std::string::npos) {
            // substr allows a start equal to the length, so a dot at the very end gives an empty
            // extension. Only the text after the last dot counts: a.tar.gz gives gz.
            retVal = path.substr(dot + 1);
        }
    VTL_CATCH
    return retVal;
}

std::string Dirs::getLowerCaseFileNameExtension(const std::string& path)
{
    std::string retVal;
    VTL_TRY
        retVal = Utils::toLowerCase(getFileNameExtension(path));
    VTL_CATCH
    return retVal;
}

std::string Dirs::fullPath(const std::string& path, char separator)
{
    std::string retVal;
    VTL_TRY
        std::unique_ptr<char, decltype(&::free)> cwdBuffer(::getcwd(nullptr, 0), &::free);
        // Given a null buffer, getcwd allocates the result with malloc, so the pointer frees it
        // with free and not with delete.
        SANITY_CHECK(cwdBuffer);
        // The path is joined, not normalised: from /a, the path ../b gives /a/../b, with a
        // separator at the end when that is a folder.
        retVal = resolvePartialFilePath(path, addTrailingSeparator(cwdBuffer.get(), PATH_SEPARATOR),
                                        DirRecurse::DONT_RECURSE, separator);
    VTL_CATCH
    return retVal;
}

std::string Dirs::resolvePartialFilePath(const std::string& path, const std::string& baseFolderPath,
                                         DirRecurse recurse, char separator)
{
    std::string retVal;
    VTL_TRY
        SANITY_CHECK(Dirs::dirExists(baseFolderPath));
        if (isAbsolutePath(path, separator)) {
            retVal = withSeparatorWhenFolder(path);
            break;
        }
        // Plain concatenation, so the base folder must already end in its separator.
        std::string candidate = baseFolderPath + path;
        if (recurse == DirRecurse::DONT_RECURSE) {
            retVal = withSeparatorWhenFolder(candidate);
            break;
        }
        // Walk up from the base folder until some folder holds the path.
        std::string folder = baseFolderPath;
        bool isFound = exists(candidate);
        while (!isFound) {
            // From the base /a/b/ the path x is tried as /a/b/x, then /a/x, then /x. The parent of
            // / is empty, which ends the walk.
            std::string parent = getParentPath(folder, PATH_SEPARATOR);
            if (parent.empty()) {
                break;
            }
            folder = parent;
            // A parent that does not exist is passed over, and the walk goes on above it.
            if (dirExists(parent)) {
                candidate = parent + path;
                isFound = exists(candidate);
            }
        }
        // After a walk without success the candidate names the last folder tried, so the path is
        // built again from the base folder.
        retVal = isFound ? withSeparatorWhenFolder(candidate) : baseFolderPath + path;
    VTL_CATCH
    return retVal;
}

std::string Dirs::resolvePartialFilePath(const std::string& path, DirRecurse recurse, char separator)
{
    std::string retVal;
    VTL_TRY
        std::string appDirPath = getAppDirPath();
        SANITY_CHECK(Dirs::dirExists(appDirPath));
        std::string resolved = resolvePartialFilePath(path, appDirPath, recurse, separator);
        // A program kept in a folder "Vantrel" finds its documents in "VantrelDocs" beside it.
        if (!exists(resolved) && Utils::endsWith(appDirPath, std::string("Vantrel") + PATH_SEPARATOR)) {
            // This result replaces the first one whether or not the path exists there. The parent
            // path ends in the separator, so the neighbour's name can follow it directly.
            resolved = resolvePartialFilePath(
                path, getParentPath(appDirPath, PATH_SEPARATOR) + "VantrelDocs" + PATH_SEPARATOR, recurse,
                separator);
        }
        retVal = std::move(resolved);
    VTL_CATCH
    return retVal;
}

std::string Dirs::resolvePartialFilePath(const std::string& path, char separator)
{
    std::string retVal;
    VTL_TRY
        retVal = resolvePartialFilePath(path, DirRecurse::DONT_RECURSE, separator);
    VTL_CATCH
    return retVal;
}

std::string Dirs::resolveRelativePath(const std::string& rootPath, const std::string& path, char separator)
{
    std::string retVal;
    VTL_TRY
        if (isAbsolutePath(path, separator)) {
            retVal = withSeparatorWhenFolder(path);
            break;
        }
        // Absolute paths are settled before this check, so the root folder must exist only for a
        // relative path. resolvePartialFilePath checks its base folder in both cases.
        SANITY_CHECK(Dirs::dirExists(rootPath));
        retVal = withSeparatorWhenFolder(addTrailingSeparator(rootPath, PATH_SEPARATOR) + path);
    VTL_CATCH
    return retVal;
}

std::string Dirs::joinRelativePath(const std::string& folderPath, const std::string& path)
{
#ifdef _WIN32
    // A path from the root of the drive ("\\dir") is kept as well.
    const char separator = 0;
#else
    // Naming the separator makes isAbsolutePath go by the leading slash alone, since a backslash
    // is an ordinary character in a file name here.
    const char separator = PATH_SEPARATOR;
#endif
    // Never asks the file system: lib and a.txt give lib/a.txt whether or not either exists. An
    // empty path stays empty and does not turn into the folder.
    if (folderPath.empty() || path.empty() || isAbsolutePath(path, separator)) {
        return path;
    }
    return addTrailingSeparator(folderPath, PATH_SEPARATOR) + path;
}

// ---------------------------------------------------------------------------------------------
// Existence and attributes
// ---------------------------------------------------------------------------------------------

bool Dirs::exists(const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        struct stat status;
        retVal = statPath(path, status);
    VTL_CATCH
    return retVal;
}

bool Dirs::dirExists(const std::string& dirPath, TrailingPathCharHandling trailingPathCharHandling)
{
    bool retVal = false;
    VTL_TRY
        if (dirPath.empty()) {
            // Must come before the look at the last character, which an empty string does not
            // have.
            break;
        }
#ifdef _WIN32
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(dirPath.rbegin()) == '\\');
#else
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(dirPath.rbegin()) == '/');
#endif
        struct stat status;
        retVal = statPath(dirPath, status) && S_ISDIR(status.st_mode);
    VTL_CATCH
    return retVal;
}

bool Dirs::fileExists(const std::string& filePath, TrailingPathCharHandling trailingPathCharHandling)
{
    bool retVal = false;
    VTL_TRY
        if (filePath.empty()) {
            break;
        }
#ifdef _WIN32
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(filePath.rbegin()) != '\\');
#else
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(filePath.rbegin()) != '/');
#endif
        struct stat status;
        // True for regular files only: a named pipe, a device or a folder gives false here
        // although exists gives true.
        retVal = statPath(filePath, status) && S_ISREG(status.st_mode);
    VTL_CATCH
    return retVal;
}

OMInt Dirs::fileSize(const std::string& path)
{
    // Stands for a path that cannot be looked up, so that it differs from the 0 of an empty file.
    OMInt retVal = -1;
    VTL_TRY
        struct stat status;
        if (statPath(path, status)) {
            retVal = static_cast<OMInt>(status.st_size);
        }
    VTL_CATCH
    return retVal;
}

time_t Dirs::getFileLastModified(const std::string& path)
{
    // Stands for a path that cannot be looked up; such a path compares as older than any file
    // changed after the start of 1970.
    time_t retVal = 0;
    VTL_TRY
        struct stat status;
        if (statPath(path, status)) {
            retVal = status.st_mtime;
        }
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Files and folders
// ---------------------------------------------------------------------------------------------

bool Dirs::makeMissingDirs(const StringList& segments, DirRecurse recurse, char separator)
{
    std::string prefix;
    bool isExistingFound = false;
    for (size_t i = 0; i < segments.size(); ++i) {
        // Builds each prefix with its separator: the segments of /a/b give /, /a/ and /a/b/ in
        // turn.
        prefix += segments[i];
        prefix += separator;
        if (exists(prefix)) {
            if (!dirExists(prefix)) {
                // Something other than a folder stands in the way, so nothing can be made below
                // it.
                return false;
            }
            isExistingFound = true;
            continue;
        }
        // Without recursion only the last segment may be missing; a gap before it ends the work
        // before anything is made.
        if (recurse == DirRecurse::DONT_RECURSE && i + 1 < segments.size()) {
            return false;
        }
        // Folders are only made below one that exists.
        if (!isExistingFound) {
            // For a relative x/y with no x, no prefix exists, so nothing is made and the result is
            // still true. mkDir finds that out with its last check, so that check must stay.
            continue;
        }
#ifdef _WIN32
        const bool isMade = ::_mkdir(prefix.c_str()) == 0;
#else
        // The process's umask may take bits away from this mode.
        const bool isMade = ::mkdir(prefix.c_str(), 0775) == 0;
#endif
        // Another process (a second coordinator starting) may make the same folder in between.
        if (!isMade && !(errno == EEXIST && dirExists(prefix))) {
            return false;
        }
    }
    return true;
}

bool Dirs::mkDir(const std::string& dirPath, DirRecurse recurse, char separator)
{
    bool retVal = false;
    VTL_TRY
        // A folder named without the closing separator (as scripts do) is no reason to warn.
        if (dirExists(dirPath, TrailingPathCharHandling::Ignore)) {
            retVal = true;
            break;
        }
        // A folder path ends with the separator, so the file test must not warn about it.
        if (fileExists(dirPath, TrailingPathCharHandling::Ignore)) {
            // A file of that name already stands there, so the result is false, without a failed
            // check.
            break;
        }
        SANITY_CHECK(! dirPath.empty());
        StringList segments = splitPath(dirPath, separator);
        SANITY_CHECK(! segments.empty());
        SANITY_CHECK(separator == '/' || separator == '\\');
        if (!makeMissingDirs(segments, recurse, separator)) {
            break;
        }
        SANITY_CHECK_AS("Dirs::dirExists(dirPath)", Dirs::dirExists(dirPath, TrailingPathCharHandling::Ignore));
        retVal = true;
    VTL_CATCH
    return retVal;
}

#ifdef _WIN32
// Windows has no FIFO nodes (a pipe's proxy is an ordinary file) and links are left out here.
bool Dirs::removeDirEntries(const std::string& dirPath, const StringList& names, char separator)
{
    // Tells about the last entry only, and true for an empty list. An earlier failure does not
    // stop the loop; it shows when rmDir then cannot remove the folder because it is not empty.
    bool isLastRemoved = true;
    std::string folder = addTrailingSeparator(dirPath, separator);
    for (const std::string& name : names) {
        std::string path = folder + name;
        // For a link these are the attributes of the link itself. A junction carries the folder
        // bit as well, so the reparse test has to come before the folder test.
        DWORD attributes = ::GetFileAttributesA(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            isLastRemoved = false;
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A junction or link goes, never what it points to: it may lie outside this tree.
            isLastRemoved = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryA(path.c_str()) != 0
                                                                    : ::DeleteFileA(path.c_str()) != 0;
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            isLastRemoved = rmDir(path + separator, DirRecurse::RECURSE, separator);
        } else {
            isLastRemoved = ::remove(path.c_str()) == 0;
        }
    }
    return isLastRemoved;
}
#else
bool Dirs::removeDirEntries(const std::string& dirPath, const StringList& names, char separator)
{
    bool isLastRemoved = true;
    std::string folder = addTrailingSeparator(dirPath, separator);
    for (const std::string& name : names) {
        std::string path = folder + name;
        struct stat status;
        // lstat and not stat: stat would report the kind of a link's target, and the branch for
        // links would never be reached.
        if (::lstat(path.c_str(), &status) != 0) {
            isLastRemoved = false;
        } else if (S_ISREG(status.st_mode)) {
            isLastRemoved = ::remove(path.c_str()) == 0;
        } else if (S_ISFIFO(status.st_mode)) {
            isLastRemoved = Pipes::deleteNamedPipe(path, TrailingPathCharHandling::Check);
        } else if (S_ISLNK(status.st_mode)) {
            // A link goes, never what it points to: it may lie outside this tree.
            isLastRemoved = ::unlink(path.c_str()) == 0;
        } else {
            // The recursive step: rmDir lists the subfolder and comes back here with its names, so
            // the depth of the calls follows the depth of the tree.
            isLastRemoved = rmDir(path + "/", DirRecurse::RECURSE, separator);
        }
    }
    return isLastRemoved;
}
#endif

bool Dirs::rmDir(const std::string& dirPath, DirRecurse recurse, char separator)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! dirPath.empty());
        if (!exists(dirPath)) {
            // A folder that is already gone counts as removed, so a removal can be repeated.
            retVal = true;
            break;
        }
        if (!dirExists(dirPath)) {
            break;
        }
        if (recurse == DirRecurse::DONT_RECURSE) {
            // rmdir takes away empty folders only, so without recursion a folder with content
            // stays and the result is false.
            retVal = ::rmdir(dirPath.c_str()) == 0;
            break;
        }
        // A link to a folder is removed as a link; its target is not emptied.
        std::string linkPath = dirPath;
        // With a separator at the end, lstat would follow the link and report the target folder.
        // The length test keeps a lone / from becoming empty.
        while (linkPath.size() > 1 && isSeparator(linkPath.back())) {
            linkPath.pop_back();
        }
#ifdef _WIN32
        DWORD attributes = ::GetFileAttributesA(linkPath.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            retVal = ::RemoveDirectoryA(linkPath.c_str()) != 0;
            break;
        }
#else
        struct stat status;
        if (::lstat(linkPath.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            retVal = ::unlink(linkPath.c_str()) == 0;
            break;
        }
#endif
        // The whole list is read before the first entry goes, so removing does not disturb a
        // listing in progress. A folder that cannot be read gives an empty list, and the final
        // rmdir then decides.
        StringList names = scanDir(dirPath);
        if (!removeDirEntries(dirPath, names, separator)) {
            break;
        }
        retVal = ::rmdir(dirPath.c_str()) == 0;
    VTL_CATCH
    return retVal;
}

#ifdef _WIN32
StringList Dirs::scanDir(const std::string& dirPath)
{
    StringList retVal;
    VTL_TRY
        std::string pattern = addTrailingSeparator(dirPath, PATH_SEPARATOR) + "*";
        WIN32_FIND_DATAA findData;
        HANDLE hFind = ::FindFirstFileA(pattern.c_str(), &findData);
        if (hFind == INVALID_HANDLE_VALUE) {
            LOG_NOTE("invalid directory");
            break;
        }
        // In the platform's order, hidden entries included; a drive's root has no "." and "..".
        StringList names;
        // FindFirstFileA has already filled in the first entry, so the body must run once before
        // the next one is asked for.
        do {
            std::string name = findData.cFileName;
            if (name != "." && name != "..") {
                names.push_back(std::move(name));
            }
        } while (::FindNextFileA(hFind, &findData));
        ::FindClose(hFind);
        retVal = std::move(names);
    VTL_CATCH
    return retVal;
}
#else
StringList Dirs::scanDir(const std::string& dirPath)
{
    StringList retVal;
    VTL_TRY
        DIR* dir = ::opendir(dirPath.c_str());
        if (!dir) {
            // An unreadable folder gives the same empty list as an empty one, without an error.
            break;
        }
        StringList names;
        while (struct dirent* entry = ::readdir(dir)) {
            // Copied because the next readdir may overwrite the entry.
            std::string name = entry->d_name;
            // rmDir relies on this: with ".." in the list it would climb into the parent folder
            // and empty that too.
            if (name != "." && name != "..") {
                names.push_back(std::move(name));
            }
        }
        SANITY_CHECK(closedir(dir) == 0);
        retVal = std::move(names);
    VTL_CATCH
    return retVal;
}
#endif

// ---------------------------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------------------------

std::set<std::string>& Dirs::lockedOpenFilePaths()
{
    // The paths this process holds locked, spelt as the caller gave them (in lower case on
    // Windows): a.txt and ./a.txt are two entries. Locking adds a path and unlocking removes it,
    // so both calls must use the same spelling.
    static std::set<std::string> fLockedOpenFilePaths;
    return fLockedOpenFilePaths;
}

#ifdef _WIN32
bool Dirs::lockOpenFile(FILE* file, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(file);
        retVal = lockOpenFile(::_fileno(file), path);
    VTL_CATCH
    return retVal;
}

bool Dirs::lockOpenFile(int descriptor, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        retVal = lockOpenFileWindows(reinterpret_cast<void*>(::_get_osfhandle(descriptor)), path);
    VTL_CATCH
    return retVal;
}

bool Dirs::unlockOpenFile(FILE* file, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(file);
        retVal = unlockOpenFile(::_fileno(file), path);
    VTL_CATCH
    return retVal;
}

bool Dirs::unlockOpenFile(int descriptor, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        retVal = unlockOpenFileWindows(reinterpret_cast<void*>(::_get_osfhandle(descriptor)), path);
    VTL_CATCH
    return retVal;
}

bool Dirs::lockOpenFileWindows(void* handle, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        // Paths differing only in letter case name one file here.
        std::string lowerCasePath = Utils::toLowerCase(path);
        std::set<std::string>& lockedPaths = lockedOpenFilePaths();
        if (lockedPaths.count(lowerCasePath) > 0) {
            break;
        }
        // Entered before the system lock is asked for and taken out again when that fails, so the
        // set does not keep a path whose lock was refused.
        lockedPaths.insert(lowerCasePath);
        // Locks the one byte at offset 0, which stands for the whole file; unlocking must name the
        // same range. The call does not wait when another holder has the byte.
        if (!::LockFile(static_cast<HANDLE>(handle), 0, 0, 1, 0)) {
            lockedPaths.erase(lowerCasePath);
            LOG_NOTE("failed to lock");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Dirs::unlockOpenFileWindows(void* handle, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        std::string lowerCasePath = Utils::toLowerCase(path);
        std::set<std::string>& lockedPaths = lockedOpenFilePaths();
        if (lockedPaths.count(lowerCasePath) == 0) {
            LOG_ERROR(Utils::stringWithFormat("file not locked by path %s", lowerCasePath.c_str()));
            break;
        }
        // Taken out before the system call, so the path can be locked again even when UnlockFile
        // fails.
        lockedPaths.erase(lowerCasePath);
        retVal = ::UnlockFile(static_cast<HANDLE>(handle), 0, 0, 1, 0) != 0;
    VTL_CATCH
    return retVal;
}
#else
bool Dirs::lockOpenFile(FILE* file, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        if (!file) {
            // No file gives a plain false here, while unlocking without a file fails a check.
            break;
        }
        retVal = lockOpenFile(::fileno(file), path);
    VTL_CATCH
    return retVal;
}

bool Dirs::lockOpenFile(int descriptor, const std::string& path)
{
    // Repeated failures on one descriptor are reported once.
    static int lastReportedDescriptor = 0;
    bool retVal = false;
    VTL_TRY
        // Paths are case-sensitive here, so the path itself is the key.
        std::set<std::string>& lockedPaths = lockedOpenFilePaths();
        // flock succeeds again on a descriptor that already holds the lock, so it is the set that
        // makes a second lock of the same path fail within this process.
        if (lockedPaths.count(path) > 0) {
            break;
        }
        lockedPaths.insert(path);
        // LOCK_NB makes the call return at once when another holder has the lock; without it the
        // process would wait.
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            // Forgets the reported descriptor, so a later failure on it is logged again.
            lastReportedDescriptor = 0;
            retVal = true;
            break;
        }
        // Saved at once, because the calls that follow may change errno.
        int errorNumber = errno;
        lockedPaths.erase(path);
        // Two failures in a row on descriptor 5 log one line; failures on 5, 7 and 5 again log
        // three, since only the latest descriptor is remembered.
        if (descriptor != lastReportedDescriptor) {
            LOG_NOTE(Utils::stringWithFormat("failed to lock with code %d", errorNumber));
            lastReportedDescriptor = descriptor;
        }
    VTL_CATCH
    return retVal;
}

bool Dirs::unlockOpenFile(FILE* file, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(file);
        retVal = unlockOpenFile(::fileno(file), path);
    VTL_CATCH
    return retVal;
}

bool Dirs::unlockOpenFile(int descriptor, const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        std::set<std::string>& lockedPaths = lockedOpenFilePaths();
        if (lockedPaths.count(path) == 0) {
            LOG_ERROR(Utils::stringWithFormat("file not locked by path %s", path.c_str()));
            break;
        }
        // A path that was entered leaves the set even when flock then fails and the result is
        // false.
        lockedPaths.erase(path);
        if (::flock(descriptor, LOCK_UN) != 0) {
            LOG_NOTE(Utils::stringWithFormat("failed to unlock with code %d", errno));
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}
#endif

// ---------------------------------------------------------------------------------------------
// Launching
// ---------------------------------------------------------------------------------------------

#ifdef _WIN32
std::string Dirs::launchAppShellFile(const std::string& appPath)
{
    // Only a space brings the quotes: C:\My App\a.exe comes back quoted, C:\a.exe as it is.
    if (appPath.find(' ') != std::string::npos) {
        return "\"" + appPath + "\"";
    }
    return appPath;
}

bool Dirs::launchApp(const std::string& appPath)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Dirs::exists(appPath));
        // The path is the one file the open verb gets: no parameters, no command string.
        std::string shellFile = launchAppShellFile(appPath);
        ::ShellExecuteA(nullptr, "open", shellFile.c_str(), nullptr, nullptr, SW_SHOWDEFAULT);
        // True means that the path existed and the request was made; what ShellExecuteA returned
        // is not part of the result.
        retVal = true;
    VTL_CATCH
    return retVal;
}
#else
bool Dirs::launchApp(const std::string& appPath)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Dirs::exists(appPath));
        // The path goes to xdg-open as its one argument, never through a shell.
        std::string program = "xdg-open";
        // The argument list wants char pointers that are not const and a null at its end. The
        // program name is a std::string so that data() can give such a pointer.
        std::vector<char*> argv = {program.data(), const_cast<char*>(appPath.c_str()), nullptr};
        pid_t pid = 0;
        // posix_spawnp looks the program up in PATH and returns the error number itself instead of
        // setting errno, so the result is compared with 0 and logged directly.
        int spawnResult = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
        if (spawnResult != 0) {
            LOG_NOTE(Utils::stringWithFormat("failed to start xdg-open with code %d", spawnResult));
            break;
        }
        // True means that xdg-open was started; this does not wait to learn whether it opened the
        // path.
        retVal = true;
    VTL_CATCH
    return retVal;
}
#endif

} // namespace Vtl
