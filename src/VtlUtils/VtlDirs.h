#ifndef VTL_DIRS_H
#define VTL_DIRS_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "VtlLogger/VtlOutputFile.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

class Ini;
typedef std::shared_ptr<Ini> IniPtr;

enum class DirRecurse {
    RECURSE = 0,
    DONT_RECURSE = 1,
};

// Whose file is read. A file read for trust (configuration, keys, certificates, tokens) must be a
// regular file of this user, named without a link, that no other user may change; a file holding
// a secret must also be closed to other users' reading.
enum class FileTrust {
    ANY,     // whatever regular file the path names, links followed
    OWN,     // this user's, no link, not writable by others
    PRIVATE, // as OWN, and not readable by others either
};

// How a file's content is replaced. Either way the text goes into a new file beside the old one,
// reaches the disk and is renamed over it: a write that fails leaves the old content.
enum class FileReplacement {
    PRIVATE,   // the new file is this user's alone (0600); a link at the path is replaced
    KEEP_MODE, // a link is followed to its target as the system would follow it (see
               // openOutputFile), which keeps its mode (0600 when new)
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
    // The longest file name that the usual file systems take (Linux's NAME_MAX, a part of a
    // Windows path), where the file system cannot be asked.
    static constexpr size_t MAX_NAME_LENGTH = 255;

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
    // The private folder "Logs" below "net.vantrel" (see makeVantrelFolder); empty when it is
    // refused, which is logged once.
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
    // The path in the folder when it is relative; unchanged when it is absolute or empty, or when
    // there is no folder (it then stays relative to the current folder). No file-system access.
    static std::string joinRelativePath(const std::string& folderPath, const std::string& path);

    // Existence and attributes, following links.
    static bool exists(const std::string& path);
    static bool dirExists(const std::string& dirPath,
                          TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);
    static bool fileExists(const std::string& filePath,
                           TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);
    static OMInt fileSize(const std::string& path);
    static time_t getFileLastModified(const std::string& path);

    // Files and folders.
    // The whole content of a regular file, a leading UTF-8 byte-order mark dropped; empty when
    // nothing is there. A file past maxStringLength, or refused, is logged and reads as empty.
    static std::string slurpFile(const std::string& path);
    // The whole number a small file holds (a process id, say); 0 when there is no file or no number.
    static OMInt readNumberFile(const std::string& path);
    // The same with the outcome told: false with an empty problem when the path names no regular
    // file (nothing is opened that could block); false with the problem when the file is longer
    // than maxStringLength (its size is checked before reading), or fails the trust asked for
    // (then also when it cannot be read).
    static bool readWholeFile(const std::string& path, std::string& content, std::string& problem,
                              FileTrust trust = FileTrust::ANY);
    // Replaces the content (see FileReplacement); false with the problem when it is not written.
    // PRIVATE also needs the folder to be a real folder of this user.
    static bool replaceFile(const std::string& path, const std::string& text, FileReplacement replacement,
                            std::string& problem);
    // Makes the folder private to this user (0700) when it is missing; an existing one is taken
    // only when it is a real folder (no link) of this user, and is closed to others when open.
    // False with the problem otherwise.
    static bool makePrivateFolder(const std::string& folderPath, std::string& problem);
    // The folder of that name below "net.vantrel" in the user-data folder, both made private to
    // this user; empty when either cannot be made or is not this user's. Such a refusal is logged
    // here with its reason, once for each folder (a refused "net.vantrel" once for all the folders
    // below it). isUserDataFolderMissing: the user-data folder itself could not be made (mkDir's
    // failure, for the caller to name).
    static std::string makeVantrelFolder(const std::string& folderName, bool& isUserDataFolderMissing);
    // The path of the name in a folder that may have been refused: empty when the folder has no
    // path (never a path relative to the working folder).
    static std::string pathInFolder(const std::string& folderPath, const std::string& name);
    static std::string slurpStdIn();
    // Replaces the content (FileReplacement::KEEP_MODE); a device or named pipe is written in place,
    // given up when its reader takes nothing for maxOutputWaitMilliseconds (writeOutput). A failure
    // (a missing folder, a link of another user, a named pipe that nobody reads) is logged once.
    static bool writeFile(const std::string& path, const std::string& text);
    // The same, the failure not logged but given to the caller to report: false with the problem,
    // the whole line ("cannot write PATH: reason").
    static bool writeFile(const std::string& path, const std::string& text, std::string& problem);
    // Writes every byte to the descriptor as writeOutput does; false when it cannot.
    static bool writeAll(int descriptor, const std::string& text);
    static bool appendFile(const std::string& path, const std::string& text);
    // Opens the file a path names for writing (see the free openOutputFile): a link at the path is
    // followed only where the system itself would follow it, which a link of another user in a
    // sticky folder that every user may write is not.
    static OutputFile openOutputFile(const std::string& path, OutputOpening opening, OutputKind kind, int mode);
    // The name of a temporary file beside the file of that name, within maxLength bytes: the
    // prefix, as much of the name as fits (cut between characters) and the suffix.
    static std::string besideName(const std::string& prefix, const std::string& fileName, const std::string& suffix,
                                  size_t maxLength = MAX_NAME_LENGTH);
    static bool deleteFile(const std::string& path);
    // A configuration read for trust (FileTrust::OWN) that fails the check is logged and not read.
    static IniPtr readIni(const std::string& iniFilePath, FileTrust trust = FileTrust::ANY);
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
    // False with the reason (as after "cannot write PATH: ") when the text was not written.
    static bool writeWholeFile(const std::string& path, const std::string& text, const char* mode, bool isNoted,
                               std::string& reason);
    static bool fIsLogDirRefused;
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
