// Whole files: reading (bounded, and checked where the content is trusted), writing by replacing,
// appending, removing, and the private folders below "net.vantrel".

#include "VtlUtils/VtlDirs.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

namespace {

const char* const kByteOrderMark = "\xEF\xBB\xBF";

// The text of a file past the bound of String values.
std::string tooLongText(const std::string& path)
{
    return Utils::stringWithFormat("%s: %s", path.c_str(), Limits::exceededText(Limit::MAX_STRING_LENGTH).c_str());
}

// The text read becomes the content when it stayed within the bound (a file may grow while it is
// read), without a leading UTF-8 byte-order mark.
bool takeContent(std::string& text, int64_t maxBytes, const std::string& path, std::string& content,
                 std::string& problem)
{
    if (static_cast<int64_t>(text.size()) > maxBytes) {
        problem = tooLongText(path);
        return false;
    }
    if (text.size() >= 3 && text.compare(0, 3, kByteOrderMark) == 0) {
        text.erase(0, 3);
    }
    content = std::move(text);
    return true;
}

// Distinguishes the temporary files of replacements running at once in this process.
std::atomic<unsigned> gReplacementNumber{0};

#ifndef _WIN32
// Closes the descriptor with the object.
struct Descriptor {
    explicit Descriptor(int fd) : fFd(fd) {}
    ~Descriptor()
    {
        if (fFd >= 0) {
            ::close(fFd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fFd;
};

// The file a path finally names, its links followed as the system follows them (a link may point
// at a file not made yet). The links are read here, so the system's own protection is applied here
// too (Linux's fs.protected_symlinks): in a folder that is sticky and open to every user's writing,
// a link is followed only when this user or the folder's owner owns it, so that no other user can
// point a name there at a file of this user. False with the reason when a link is refused.
bool followLinks(const std::string& path, std::string& target, std::string& problem)
{
    std::string current = path;
    // As many links as the system follows itself.
    for (int depth = 0; depth < 40; ++depth) {
        struct stat status;
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            break;
        }
        const std::string parentPath = Dirs::getParentPath(current);
        if (status.st_uid != ::geteuid()) {
            struct stat folderStatus;
            const mode_t sharedBits = S_ISVTX | S_IWOTH;
            if (::stat(parentPath.empty() ? "." : parentPath.c_str(), &folderStatus) != 0) {
                problem = ::strerror(errno);
                return false;
            }
            if ((folderStatus.st_mode & sharedBits) == sharedBits && status.st_uid != folderStatus.st_uid) {
                problem = Utils::stringWithFormat("a link of another user (uid %ld) in a folder that every user may "
                                                  "write, not followed",
                                                  static_cast<long>(status.st_uid));
                return false;
            }
        }
        std::string linkText(static_cast<size_t>(status.st_size > 0 ? status.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(current.c_str(), linkText.data(), linkText.size());
        if (length <= 0 || static_cast<size_t>(length) >= linkText.size()) {
            break;
        }
        linkText.resize(static_cast<size_t>(length));
        current = linkText[0] == '/' ? linkText : parentPath + linkText;
    }
    target = std::move(current);
    return true;
}

#endif

} // namespace

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

#ifdef _WIN32
bool Dirs::readWholeFile(const std::string& path, std::string& content, std::string& problem, FileTrust trust)
{
    bool retVal = false;
    content.clear();
    problem.clear();
    VTL_TRY
        if (!fileExists(path, TrailingPathCharHandling::Ignore)) {
            break;
        }
        // The folders that hold trusted files admit this user alone (their access lists); a link
        // or junction there is not followed.
        const DWORD attributes = ::GetFileAttributesA(path.c_str());
        if (trust != FileTrust::ANY && (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
            problem = Utils::stringWithFormat("%s is a link - not read", path.c_str());
            break;
        }
        std::unique_ptr<FILE, decltype(&::fclose)> file(::fopen(path.c_str(), "rb"), &::fclose);
        if (!file) {
            break;
        }
        const int64_t maxBytes = Limits::get(Limit::MAX_STRING_LENGTH);
        struct _stat64 status;
        if (::_fstat64(::_fileno(file.get()), &status) == 0 && status.st_size > maxBytes) {
            problem = tooLongText(path);
            break;
        }
        std::string text;
        char buffer[4096];
        size_t count;
        while (static_cast<int64_t>(text.size()) <= maxBytes &&
               (count = ::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
            text.append(buffer, count);
        }
        retVal = takeContent(text, maxBytes, path, content, problem);
    VTL_CATCH
    return retVal;
}
#else
bool Dirs::readWholeFile(const std::string& path, std::string& content, std::string& problem, FileTrust trust)
{
    bool retVal = false;
    content.clear();
    problem.clear();
    VTL_TRY
        if (path.empty()) {
            break;
        }
        // Not blocking: a named pipe at the path must not hold the reader up. A trusted file is
        // never reached through a link, which another user could have placed.
        const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (trust == FileTrust::ANY ? 0 : O_NOFOLLOW);
        Descriptor file(::open(path.c_str(), flags));
        if (file.fFd < 0) {
            if (trust != FileTrust::ANY && errno == ELOOP) {
                problem = Utils::stringWithFormat("%s is a link - not read", path.c_str());
            } else if (trust != FileTrust::ANY && errno != ENOENT && errno != ENOTDIR) {
                problem = Utils::stringWithFormat("cannot read %s: %s", path.c_str(), ::strerror(errno));
            }
            break;
        }
        struct stat status;
        if (::fstat(file.fFd, &status) != 0 || !S_ISREG(status.st_mode)) {
            if (trust != FileTrust::ANY) {
                problem = Utils::stringWithFormat("%s is not a regular file - not read", path.c_str());
            }
            break;
        }
        if (trust != FileTrust::ANY) {
            // The same rule as for the access token: this user's file, closed to the others.
            const mode_t othersBits = trust == FileTrust::PRIVATE ? 077 : 022;
            if (status.st_uid != ::geteuid()) {
                problem = Utils::stringWithFormat("%s belongs to another user (uid %ld) - not read", path.c_str(),
                                                  static_cast<long>(status.st_uid));
                break;
            }
            if ((status.st_mode & othersBits) != 0) {
                problem = Utils::stringWithFormat("%s is open to other users (mode %03o) - not read", path.c_str(),
                                                  static_cast<unsigned>(status.st_mode & 0777));
                break;
            }
        }
        // The size first, so that a large file is refused before anything is held; a file that
        // grows while it is read stops at the bound all the same.
        const int64_t maxBytes = Limits::get(Limit::MAX_STRING_LENGTH);
        if (status.st_size > maxBytes) {
            problem = tooLongText(path);
            break;
        }
        std::string text;
        text.reserve(static_cast<size_t>(status.st_size));
        char buffer[65536];
        bool isRead = true;
        while (static_cast<int64_t>(text.size()) <= maxBytes) {
            const ssize_t count = ::read(file.fFd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                isRead = count == 0;
                break;
            }
            text.append(buffer, static_cast<size_t>(count));
        }
        if (!isRead) {
            problem = Utils::stringWithFormat("cannot read %s: %s", path.c_str(), ::strerror(errno));
            break;
        }
        retVal = takeContent(text, maxBytes, path, content, problem);
    VTL_CATCH
    return retVal;
}
#endif

std::string Dirs::slurpFile(const std::string& path)
{
    std::string retVal;
    VTL_TRY
        std::string problem;
        if (!readWholeFile(path, retVal, problem) && !problem.empty()) {
            LOG_ERROR(problem);
        }
    VTL_CATCH
    return retVal;
}

OMInt Dirs::readNumberFile(const std::string& path)
{
    // No file reads as empty text; empty text, or text that is no whole number, reads as 0.
    return Utils::toOMInt(slurpFile(path));
}

std::string Dirs::slurpStdIn()
{
    std::string retVal;
    VTL_TRY
        std::string content;
        char buffer[4096];
        for (;;) {
            ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count > 0) {
                content.append(buffer, static_cast<size_t>(count));
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        retVal = std::move(content);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

namespace {

// The worker of Dirs::replaceFile: false with the reason (as after "cannot write PATH: ").
#ifdef _WIN32
bool replaceContent(const std::string& path, const std::string& text, FileReplacement replacement,
                    std::string& reason)
{
    // The private folders admit this user alone (their access lists); one that is a link or
    // junction is not written into.
    const std::string folder = Dirs::getParentPath(path, Dirs::PATH_SEPARATOR);
    const DWORD attributes = ::GetFileAttributesA(Dirs::removeTrailingSeparator(folder, Dirs::PATH_SEPARATOR).c_str());
    if (replacement == FileReplacement::PRIVATE &&
        (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        reason = Utils::stringWithFormat("folder %s is not a folder", folder.c_str());
        return false;
    }
    std::string temporaryPath;
    HANDLE file = INVALID_HANDLE_VALUE;
    const std::string fileName = Dirs::getPathSegmentFromRight(path, 0, Dirs::PATH_SEPARATOR);
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporaryPath = folder + Dirs::besideName("", fileName,
                                        Utils::stringWithFormat(".%lu.%u.tmp",
                                                                static_cast<unsigned long>(::GetCurrentProcessId()),
                                                                gReplacementNumber.fetch_add(1)));
        file = ::CreateFileA(temporaryPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        reason = Utils::stringWithFormat("cannot make a file beside it: error %lu",
                                         static_cast<unsigned long>(::GetLastError()));
        return false;
    }
    size_t done = 0;
    bool isWritten = true;
    while (isWritten && done < text.size()) {
        DWORD count = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        isWritten = ::WriteFile(file, text.data() + done, chunk, &count, nullptr) && count > 0;
        done += count;
    }
    isWritten = isWritten && ::FlushFileBuffers(file);
    isWritten = ::CloseHandle(file) && isWritten;
    if (isWritten &&
        ::MoveFileExA(temporaryPath.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    reason = Utils::stringWithFormat("error %lu", static_cast<unsigned long>(::GetLastError()));
    ::DeleteFileA(temporaryPath.c_str());
    return false;
}
#else
bool replaceContent(const std::string& path, const std::string& text, FileReplacement replacement,
                    std::string& reason)
{
    const char separator = Dirs::PATH_SEPARATOR;
    const bool isPrivate = replacement == FileReplacement::PRIVATE;
    // Writing through a link writes the file it names, as writing in place did.
    std::string target = path;
    if (!isPrivate && !followLinks(path, target, reason)) {
        return false;
    }
    // A path that ends with the separator names a folder, never a file to make.
    const std::string fileName = target.empty() || target.back() == separator
                                     ? std::string()
                                     : Dirs::getPathSegmentFromRight(target, 0, separator);
    if (fileName.empty()) {
        reason = "no file name";
        return false;
    }
    const std::string parentPath = Dirs::getParentPath(target, separator);
    const std::string folderPath = parentPath.empty() ? std::string(".") : parentPath;
    Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isPrivate ? O_NOFOLLOW : 0)));
    struct stat folderStatus;
    if (folder.fFd < 0 || ::fstat(folder.fFd, &folderStatus) != 0) {
        // The system's words, as for a file opened in place; the folder named when it is the
        // target's rather than the path's own.
        reason = target == path ? std::string(::strerror(errno))
                                : Utils::stringWithFormat("folder %s: %s", folderPath.c_str(), ::strerror(errno));
        return false;
    }
    if (isPrivate && folderStatus.st_uid != ::geteuid()) {
        reason = Utils::stringWithFormat("folder %s belongs to another user - not written", folderPath.c_str());
        return false;
    }
    // The old file's mode, owner and group go to the new one; a new file is this user's alone.
    struct stat oldStatus;
    const bool isOld = !isPrivate && ::fstatat(folder.fFd, fileName.c_str(), &oldStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(oldStatus.st_mode);
    const long nameMax = ::fpathconf(folder.fFd, _PC_NAME_MAX);
    std::string temporaryName;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporaryName = Dirs::besideName(".", fileName,
                                         Utils::stringWithFormat(".%ld.%u.tmp", static_cast<long>(::getpid()),
                                                                 gReplacementNumber.fetch_add(1)),
                                         nameMax > 0 ? static_cast<size_t>(nameMax) : Dirs::MAX_NAME_LENGTH);
        fd = ::openat(folder.fFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        reason = Utils::stringWithFormat("cannot make a file beside it: %s", ::strerror(errno));
        return false;
    }
    bool isWritten = Dirs::writeAll(fd, text);
    if (isWritten && isOld) {
        // Only root gives a file to another user; failing that, the file becomes this user's.
        bool isOwnerKept = oldStatus.st_uid == ::geteuid() && oldStatus.st_gid == ::getegid();
        if (!isOwnerKept) {
            isOwnerKept = ::fchown(fd, oldStatus.st_uid, oldStatus.st_gid) == 0;
        }
        // Set-id bits are not carried over to a file of another owner.
        isWritten = ::fchmod(fd, oldStatus.st_mode & (isOwnerKept ? 07777 : 0777)) == 0;
    }
    isWritten = isWritten && ::fsync(fd) == 0;
    const int writeError = errno;
    isWritten = ::close(fd) == 0 && isWritten;
    if (isWritten && ::renameat(folder.fFd, temporaryName.c_str(), folder.fFd, fileName.c_str()) == 0) {
        // The rename itself reaches the disk with the folder.
        ::fsync(folder.fFd);
        return true;
    }
    reason = ::strerror(isWritten ? errno : writeError);
    ::unlinkat(folder.fFd, temporaryName.c_str(), 0);
    return false;
}
#endif

} // namespace

bool Dirs::replaceFile(const std::string& path, const std::string& text, FileReplacement replacement,
                       std::string& problem)
{
    bool retVal = false;
    problem.clear();
    VTL_TRY
        std::string reason;
        retVal = replaceContent(path, text, replacement, reason);
        if (!retVal) {
            problem = Utils::stringWithFormat("cannot write %s: %s", path.c_str(), reason.c_str());
        }
    VTL_CATCH
    return retVal;
}

bool Dirs::writeAll(int descriptor, const std::string& text)
{
    std::string problem;
    return writeOutput(descriptor, text, problem);
}

std::string Dirs::besideName(const std::string& prefix, const std::string& fileName, const std::string& suffix,
                             size_t maxLength)
{
    const size_t fixedLength = prefix.size() + suffix.size();
    size_t nameLength = fixedLength < maxLength ? std::min(fileName.size(), maxLength - fixedLength) : 0;
    // Cut before a character, never inside one (UTF-8 continuation bytes are 10xxxxxx).
    while (nameLength > 0 && nameLength < fileName.size() &&
           (static_cast<unsigned char>(fileName[nameLength]) & 0xC0) == 0x80) {
        --nameLength;
    }
    return prefix + fileName.substr(0, nameLength) + suffix;
}

OutputFile Dirs::openOutputFile(const std::string& path, OutputOpening opening, OutputKind kind, int mode)
{
    std::string target = path;
#ifndef _WIN32
    std::string problem;
    if (!followLinks(path, target, problem)) {
        OutputFile refused;
        refused.problem = std::move(problem);
        // What the system says of a link it does not follow.
        errno = EACCES;
        return refused;
    }
#endif
    return ::Vtl::openOutputFile(target, opening, kind, mode);
}

bool Dirs::writeWholeFile(const std::string& path, const std::string& text, const char* mode, bool isNoted,
                          std::string& reason)
{
    bool retVal = false;
    VTL_TRY
        // Made as the C library's fopen makes a file (the mask decides); a named pipe that nobody
        // reads is refused rather than waited on, and one whose reader stops taking the text is
        // given up after a bound.
        const OutputFile output = openOutputFile(path, mode[0] == 'a' ? OutputOpening::APPEND : OutputOpening::TRUNCATE,
                                                 OutputKind::ANY, 0666);
        if (isNoted) {
            LOG_NOTE(Utils::stringWithFormat("opened %s", path.c_str()));
        }
        if (output.fd < 0) {
            reason = output.problem;
            break;
        }
        // The data has only reached the disk once both the write and the close succeeded.
        bool isWritten = writeOutput(output.fd, text, reason);
        if (::close(output.fd) != 0 && isWritten) {
            isWritten = false;
            reason = ::strerror(errno);
        }
        if (isNoted) {
            LOG_NOTE(Utils::stringWithFormat("closed %s", path.c_str()));
        }
        retVal = isWritten;
    VTL_CATCH
    return retVal;
}

bool Dirs::writeFile(const std::string& path, const std::string& text, std::string& problem)
{
    bool retVal = false;
    problem.clear();
    VTL_TRY
        std::string reason;
        std::string target = path;
#ifndef _WIN32
        // Resolved once here, so that a refused link is neither written through in place nor
        // replaced.
        if (!followLinks(path, target, reason)) {
            LOG_NOTE(Utils::stringWithFormat("opened %s", path.c_str()));
            problem = Utils::stringWithFormat("cannot write %s: %s", path.c_str(), reason.c_str());
            break;
        }
#endif
        // A device or a named pipe is written where it is: there is no content to keep, and it
        // must not be replaced by a file.
        if (exists(target) && !fileExists(target, TrailingPathCharHandling::Ignore)) {
            retVal = writeWholeFile(path, text, "wb", true, reason);
        } else {
            retVal = replaceContent(target, text, FileReplacement::KEEP_MODE, reason);
            LOG_NOTE(Utils::stringWithFormat("opened %s", path.c_str()));
            if (retVal) {
                LOG_NOTE(Utils::stringWithFormat("closed %s", path.c_str()));
            }
        }
        if (!retVal) {
            problem = Utils::stringWithFormat("cannot write %s: %s", path.c_str(), reason.c_str());
        }
    VTL_CATCH
    return retVal;
}

bool Dirs::writeFile(const std::string& path, const std::string& text)
{
    std::string problem;
    const bool retVal = writeFile(path, text, problem);
    if (!retVal && !problem.empty()) {
        LOG_ERROR(problem);
    }
    return retVal;
}

bool Dirs::appendFile(const std::string& path, const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        std::string reason;
        retVal = writeWholeFile(path, text, "ab", true, reason);
        if (!retVal) {
            LOG_ERROR(Utils::stringWithFormat("cannot write %s: %s", path.c_str(), reason.c_str()));
        }
    VTL_CATCH
    return retVal;
}

bool Dirs::deleteFile(const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        retVal = !path.empty() && ::unlink(path.c_str()) == 0;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Private folders
// ---------------------------------------------------------------------------------------------

#ifdef _WIN32
// A folder below the user's application-data folder inherits that folder's access list, which
// admits this user (and the system) only; an existing one is taken when it is a real folder (no
// link or junction).
bool Dirs::makePrivateFolder(const std::string& folderPath, std::string& problem)
{
    const std::string path = removeTrailingSeparator(folderPath, PATH_SEPARATOR);
    if (!::CreateDirectoryA(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        problem = Utils::stringWithFormat("cannot create folder %s: error %lu", folderPath.c_str(),
                                          static_cast<unsigned long>(::GetLastError()));
        return false;
    }
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        problem = Utils::stringWithFormat("not a folder: %s", folderPath.c_str());
        return false;
    }
    return true;
}
#else
bool Dirs::makePrivateFolder(const std::string& folderPath, std::string& problem)
{
    const std::string path = removeTrailingSeparator(folderPath, PATH_SEPARATOR);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = Utils::stringWithFormat("cannot create folder %s: %s", folderPath.c_str(), ::strerror(errno));
        return false;
    }
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        problem = Utils::stringWithFormat("not a folder: %s", folderPath.c_str());
        return false;
    }
    if (status.st_uid != ::geteuid()) {
        problem = Utils::stringWithFormat("folder %s belongs to another user (uid %ld) - not used", folderPath.c_str(),
                                          static_cast<long>(status.st_uid));
        return false;
    }
    if ((status.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        problem = Utils::stringWithFormat("cannot make folder %s private: %s", folderPath.c_str(), ::strerror(errno));
        return false;
    }
    return true;
}
#endif

std::string Dirs::makeVantrelFolder(const std::string& folderName, bool& isUserDataFolderMissing)
{
    // The folders refused, by path: each refusal is said once, and "net.vantrel" is asked for by
    // every folder below it. Any thread may ask: the set is guarded by its own mutex.
    static std::mutex refusedMutex;
    static std::set<std::string> refused;
    std::string retVal;
    isUserDataFolderMissing = false;
    VTL_TRY
        const std::string& userDataPath = getUserDataPath();
        if (userDataPath.empty() || !mkDir(userDataPath, DirRecurse::RECURSE)) {
            isUserDataFolderMissing = true;
            break;
        }
        const std::string vantrelFolderPath = userDataPath + "net.vantrel" + PATH_SEPARATOR;
        const std::string folderPath = vantrelFolderPath + folderName + PATH_SEPARATOR;
        for (const std::string& path : {vantrelFolderPath, folderPath}) {
            {
                std::lock_guard<std::mutex> lock(refusedMutex);
                if (refused.count(path) != 0) {
                    return retVal;
                }
            }
            std::string problem;
            if (!makePrivateFolder(path, problem)) {
                bool isNew = false;
                {
                    std::lock_guard<std::mutex> lock(refusedMutex);
                    isNew = refused.insert(path).second;
                }
                if (isNew) {
                    LOG_ERROR(problem);
                }
                return retVal;
            }
        }
        retVal = folderPath;
    VTL_CATCH
    return retVal;
}

std::string Dirs::pathInFolder(const std::string& folderPath, const std::string& name)
{
    return folderPath.empty() ? std::string() : folderPath + name;
}

} // namespace Vtl
