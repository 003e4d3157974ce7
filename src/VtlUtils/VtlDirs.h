#ifndef VTL_DIRS_H
#define VTL_DIRS_H

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

class Ini;
typedef std::shared_ptr<Ini> IniPtr;

enum class DirRecurse {
    RECURSE = 0,
    DONT_RECURSE = 1,
};

// Well-known folders, path texts, files and folders. Path operations accept "/" and "\" as
// separators: a separator argument of "/" or "\" is used as given, any other value (callers pass
// 0) makes the operation detect the separator from the path. Every folder path returned ends with
// the separator.
class Dirs {
public:
#ifdef _WIN32
    static constexpr char PATH_SEPARATOR = '\\';
#else
    static constexpr char PATH_SEPARATOR = '/';
#endif

    // Well-known folders, computed once and kept.
    static const std::string& getAppPath();
    static const std::string& getAppName();
    static const std::string& getAppDirPath();
    static const std::string& getHomePath();
    static const std::string& getDesktopPath();
    static const std::string& getDocumentsPath();
    static const std::string& getUserDataPath();
    static const std::string& getSystemDataPath();
    static const std::string& getTmpPath();
    static const std::string& getLogDirPath();
    static std::string getCurrentDir();

    // Path algebra; no file-system access unless stated.
    static StringList splitPath(const std::string& path, char& separator);
    static std::string addTrailingSeparator(const std::string& path, char separator = PATH_SEPARATOR);
    static std::string removeTrailingSeparator(const std::string& path, char separator = PATH_SEPARATOR);
    static std::string cleanupMixedSeparators(const std::string& path, char separator = PATH_SEPARATOR);
    static std::string getParentPath(const std::string& path, char separator = PATH_SEPARATOR);
    static std::string getPathSegmentFromLeft(const std::string& path, size_t index = 0,
                                              char separator = PATH_SEPARATOR);
    static std::string getPathSegmentFromRight(const std::string& path, size_t index = 0,
                                               char separator = PATH_SEPARATOR);
    static std::string getFileNameExtension(const std::string& path);
    static std::string getLowerCaseFileNameExtension(const std::string& path);
    static std::string fullPath(const std::string& path, char separator = PATH_SEPARATOR);
    static std::string resolvePartialFilePath(const std::string& path, const std::string& baseFolderPath,
                                              DirRecurse recurse, char separator = PATH_SEPARATOR);
    static std::string resolvePartialFilePath(const std::string& path, DirRecurse recurse,
                                              char separator = PATH_SEPARATOR);
    static std::string resolvePartialFilePath(const std::string& path, char separator = PATH_SEPARATOR);
    static std::string resolveRelativePath(const std::string& rootPath, const std::string& path,
                                           char separator = PATH_SEPARATOR);

    // Existence and attributes, following links.
    static bool exists(const std::string& path);
    static bool dirExists(const std::string& dirPath,
                          TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);
    static bool fileExists(const std::string& filePath,
                           TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);
    static OMInt fileSize(const std::string& path);
    static time_t getFileLastModified(const std::string& path);

    // Files and folders.
    static std::string slurpFile(const std::string& path);
    static std::string slurpStdIn();
    static bool writeFile(const std::string& path, const std::string& text);
    static bool appendFile(const std::string& path, const std::string& text);
    static bool deleteFile(const std::string& path);
    static IniPtr readIni(const std::string& iniFilePath);
    static bool writeIni(const std::string& iniFilePath, const Ini& ini);
    static bool mkDir(const std::string& dirPath, DirRecurse recurse = DirRecurse::RECURSE,
                      char separator = PATH_SEPARATOR);
    static bool rmDir(const std::string& dirPath, DirRecurse recurse = DirRecurse::RECURSE,
                      char separator = PATH_SEPARATOR);
    static StringList scanDir(const std::string& dirPath);

    // Advisory locks between processes on open files, keyed by path within this process.
    static bool lockOpenFile(FILE* file, const std::string& path);
    static bool lockOpenFile(int descriptor, const std::string& path);
    static bool unlockOpenFile(FILE* file, const std::string& path);
    static bool unlockOpenFile(int descriptor, const std::string& path);

    // Opens a file or an application with the desktop's default handler.
    static bool launchApp(const std::string& appPath);
#ifdef _WIN32
    // The workers of lockOpenFile and unlockOpenFile: one byte at offset 0 of the file.
    static bool lockOpenFileWindows(void* handle, const std::string& path);
    static bool unlockOpenFileWindows(void* handle, const std::string& path);
    // The text the shell's open verb is given for the path: quoted when it has a blank.
    static std::string launchAppShellFile(const std::string& appPath);
#endif

private:
    static bool writeWholeFile(const std::string& path, const std::string& text, const char* mode, bool isNoted);
    static bool makeMissingDirs(const StringList& segments, DirRecurse recurse, char separator);
    static bool removeDirEntries(const std::string& dirPath, const StringList& names, char separator);
    static std::set<std::string>& lockedOpenFilePaths();

    static std::string fAppName;
    static std::string fAppDirPath;
    static std::string fAppPath;
    static std::string fDesktopPath;
    static std::string fDocumentsPath;
    static std::string fLogDirPath;
    static std::string fHomePath;
    static std::string fSystemDataPath;
    static std::string fTmpPath;
    static std::string fUserDataPath;
};

} // namespace Vtl

#endif
