#include "VtlUtils/VtlMacLinProcess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

namespace {

// The children this runtime launched and has not reaped: only those are ours to reap, the host
// application's own children keep their exit status for the host.
struct LaunchedChildren {
    std::mutex fMutex;
    std::set<ProcessId> fProcessIds;
    // The reading end of each child's standard error while its start is watched, with the
    // program's file name (the prefix of its lines).
    std::map<ProcessId, std::pair<int, std::string>> fErrorOutputs;
};

LaunchedChildren& launchedChildren()
{
    static LaunchedChildren* children = new LaunchedChildren();
    return *children;
}

// Reaps the process when it is a child this runtime launched and it has ended.
void reapIfLaunchedChild(ProcessId processId)
{
    LaunchedChildren& children = launchedChildren();
    std::lock_guard<std::mutex> lock(children.fMutex);
    if (children.fProcessIds.count(processId) == 0) {
        return;
    }
    pid_t result = ::waitpid(processId, nullptr, WNOHANG);
    // Reaped now, or by someone else already (no longer a child of ours).
    if (result == processId || (result < 0 && errno == ECHILD)) {
        children.fProcessIds.erase(processId);
    }
}

// The one-letter state of the process as the system lists it ('R', 'S', 'T', 'Z', ...); 0 when it
// does not tell.
char processState(ProcessId processId)
{
#ifdef __linux__
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(processId));
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return 0;
    }
    // "pid (name) state ...": the name may hold ')' itself, the fields after it never do.
    char text[512];
    const ssize_t length = ::read(descriptor, text, sizeof text - 1);
    ::close(descriptor);
    if (length <= 0) {
        return 0;
    }
    const std::string line(text, static_cast<size_t>(length));
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) {
        return 0;
    }
    return line[nameEnd + 2];
#else
    (void)processId;
    return 0;
#endif
}

// Whether the process has ended and waits for its parent to reap it (a zombie, or one that is
// being reaped): it still takes signal 0, but it runs no more, reads no pipe and holds no lock.
// Under a first process that does not reap orphans it stays so for ever.
bool hasEndedUnreaped(ProcessId processId)
{
    const char state = processState(processId);
    return state == 'Z' || state == 'X';
}

// Whether the process is stopped (a terminal's stop key, a signal, a debugger): it makes no
// progress until someone lets it go on.
bool isStopped(ProcessId processId)
{
    const char state = processId > 0 ? processState(processId) : 0;
    return state == 'T' || state == 't';
}

// The process exists and has not ended (a child of ours that has ended is reaped first; one that
// another parent has not reaped is not alive either).
bool isAlive(ProcessId processId)
{
    if (processId <= 0) {
        return false;
    }
    reapIfLaunchedChild(processId);
    return ::kill(processId, 0) == 0 && !hasEndedUnreaped(processId);
}

// The folder locks this process holds: one descriptor per folder, with the number of FolderLock
// objects that hold it; and per folder, the process that kept its lock past a whole bound (0 when
// the system does not tell which), so that the bound is not paid again while that one holds it.
// The mutex is held by the thread that holds the locks, for as long as it does.
struct FolderLocks {
    std::recursive_mutex fMutex;
    std::map<std::string, std::pair<int, int>> fHeld;
    std::map<std::string, ProcessId> fOutwaitedHolders;
};

FolderLocks& folderLocks()
{
    static FolderLocks* locks = new FolderLocks();
    return *locks;
}

// Closes every descriptor above standard error in a forked child, which must not keep the host's
// files and sockets open for its whole life. Only system calls: the parent may have threads.
void closeInheritedDescriptors(int openMax)
{
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
    for (int fd = 3; fd < openMax; ++fd) {
        ::close(fd);
    }
}

// The process that holds the flock of the folder open at the descriptor, as the system lists it
// (/proc/locks); 0 when it does not tell.
ProcessId folderLockHolder(int descriptor)
{
#ifdef __linux__
    struct stat folder;
    if (::fstat(descriptor, &folder) != 0) {
        return 0;
    }
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" before FLOCK.
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        std::string mode;
        std::string access;
        long holder = 0;
        std::string identity;
        if (!(fields >> number >> kind >> mode >> access >> holder >> identity) || kind != "FLOCK") {
            continue;
        }
        unsigned int majorNumber = 0;
        unsigned int minorNumber = 0;
        unsigned long long inode = 0;
        if (std::sscanf(identity.c_str(), "%x:%x:%llu", &majorNumber, &minorNumber, &inode) == 3 &&
            majorNumber == major(folder.st_dev) && minorNumber == minor(folder.st_dev) &&
            inode == static_cast<unsigned long long>(folder.st_ino)) {
            return holder > 0 && holder <= std::numeric_limits<ProcessId>::max() ? static_cast<ProcessId>(holder) : 0;
        }
    }
#else
    (void)descriptor;
#endif
    return 0;
}

// " (process 1234)" for a holder the system named, else nothing.
std::string namedHolder(ProcessId holder)
{
    return holder != 0 ? Utils::stringWithFormat(" (process %ld)", static_cast<long>(holder)) : std::string();
}

bool tryFolderLock(int descriptor)
{
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// A blocking wait for a folder's lock, on a thread of its own, so that the waiter is woken by the
// holder's release rather than polling for it (a poller loses hand-over after hand-over to the
// processes that are awake). The thread locks through its own duplicate of the waiter's
// descriptor, which it closes when its call returns: a lock it took belongs to the open folder
// that both share, and stays with the waiter's descriptor; once the waiter has given up and
// closed its own, that close frees the lock at once.
struct FolderLockWaiter {
    std::mutex fMutex;
    std::condition_variable fDone;
    bool fIsDone = false;
    bool fIsTaken = false;
};

void waitForFolderLock(const std::shared_ptr<FolderLockWaiter>& waiter, int descriptor)
{
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(waiter->fMutex);
    waiter->fIsDone = true;
    waiter->fIsTaken = result == 0;
    ::close(descriptor);
    waiter->fDone.notify_all();
}

// How often a waiter looks which process holds the lock: a new holder is progress.
constexpr std::chrono::milliseconds HOLDER_LOOK_INTERVAL{20};

enum class FolderLockWaitEnd { Taken, KeptByHolder, HolderStopped, Failed };

// Waits for the lock of the folder open at the descriptor while its holders make progress: the
// bound starts again whenever the lock has changed hands, and ends the wait only when one holder
// has kept it for the whole bound (holder, the holder seen when the wait began, is then that one,
// or 0 when the system does not tell); asked to, it leaves a holder that it finds stopped at once.
FolderLockWaitEnd waitWhileHoldersChange(int descriptor, ProcessId& holder, bool isStoppedHolderLeft)
{
    const int waiterDescriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (waiterDescriptor < 0) {
        return FolderLockWaitEnd::Failed;
    }
    auto waiter = std::make_shared<FolderLockWaiter>();
    try {
        std::thread(waitForFolderLock, waiter, waiterDescriptor).detach();
    } catch (const std::system_error&) {
        ::close(waiterDescriptor);
        return FolderLockWaitEnd::Failed;
    }
    const auto bound = std::chrono::milliseconds(Limits::get(Limit::MAX_FOLDER_LOCK_WAIT_MILLISECONDS));
    auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(waiter->fMutex);
    while (!waiter->fDone.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + HOLDER_LOOK_INTERVAL),
                                     [&] { return waiter->fIsDone; })) {
        const ProcessId seen = folderLockHolder(descriptor);
        if (seen != holder) {
            holder = seen;
            deadline = std::chrono::steady_clock::now() + bound;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return FolderLockWaitEnd::KeptByHolder;
        }
        if (isStoppedHolderLeft && isStopped(holder)) {
            return FolderLockWaitEnd::HolderStopped;
        }
    }
    return waiter->fIsTaken ? FolderLockWaitEnd::Taken : FolderLockWaitEnd::Failed;
}

// The lock is held for a few system calls at a time; a holder that is stopped (a debugger, a
// terminal's stop key) must not hold every other process of this user, so the wait is bounded,
// and paid once per holder: while the holder that outlasted it keeps the lock, it is only tried.
// False when the lock is not taken; holder is then the process that holds it, where known.
// The caller holds the folder locks' mutex.
bool takeFolderLock(int descriptor, const std::string& folderPath, FolderLockWait wait, bool& isHeldByAnother,
                    ProcessId& holder)
{
    FolderLocks& locks = folderLocks();
    isHeldByAnother = false;
    holder = 0;
    if (tryFolderLock(descriptor)) {
        locks.fOutwaitedHolders.erase(folderPath);
        return true;
    }
    if (errno != EWOULDBLOCK) {
        return false;
    }
    isHeldByAnother = true;
    holder = folderLockHolder(descriptor);
    if (wait == FolderLockWait::None) {
        return false;
    }
    auto outwaited = locks.fOutwaitedHolders.find(folderPath);
    if (outwaited != locks.fOutwaitedHolders.end() && outwaited->second == holder) {
        return false;
    }
    const bool isEnding = wait == FolderLockWait::WhileHolderGoesOn;
    if (isEnding && isStopped(holder)) {
        return false;
    }
    const FolderLockWaitEnd end = waitWhileHoldersChange(descriptor, holder, isEnding);
    if (end == FolderLockWaitEnd::HolderStopped) {
        return false;
    }
    if (end != FolderLockWaitEnd::KeptByHolder) {
        isHeldByAnother = false;
        holder = 0;
        if (end == FolderLockWaitEnd::Taken) {
            locks.fOutwaitedHolders.erase(folderPath);
            return true;
        }
        return false;
    }
    locks.fOutwaitedHolders[folderPath] = holder;
    // Said once per holder too, when the caller does not say it.
    if (wait == FolderLockWait::WithinBound) {
        LOG_WARNING(Utils::stringWithFormat("the lock of %s is held by another process: %s%s", folderPath.c_str(),
                                            Limits::exceededText(Limit::MAX_FOLDER_LOCK_WAIT_MILLISECONDS).c_str(),
                                            namedHolder(holder).c_str()));
    }
    return false;
}

// The process-id file this process published last: its descriptor holds the file's lock for
// the process's life (closed on exec: a launched program does not hold it), with the file's
// device and inode, by which its removal is told from another file's.
struct OwnProcessIdFile {
    std::mutex fMutex;
    int fDescriptor = -1;
    dev_t fDevice = 0;
    ino_t fInode = 0;
};

OwnProcessIdFile& ownProcessIdFile()
{
    static OwnProcessIdFile* own = new OwnProcessIdFile();
    return *own;
}

// A process-id file as found: the number it holds and whether a living process holds its lock.
struct ProcessIdFileLook {
    bool isFound = false;
    bool isHeld = false;
    OMInt number = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// Reads the file and tries its lock, shared, so that two processes that look at once do not take
// each other for its owner, who holds it exclusively. No link is followed and nothing waits (a
// FIFO in its place is opened without a writer).
ProcessIdFileLook lookAtProcessIdFile(const std::string& pidFilePath)
{
    ProcessIdFileLook look;
    const int descriptor = ::open(pidFilePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return look;
    }
    struct stat status;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        look.isFound = true;
        look.device = status.st_dev;
        look.inode = status.st_ino;
        char text[64];
        const ssize_t length = ::pread(descriptor, text, sizeof text, 0);
        look.number = length > 0 && length < static_cast<ssize_t>(sizeof text)
                          ? Utils::toOMInt(std::string(text, static_cast<size_t>(length)))
                          : 0;
        int result = 0;
        do {
            result = ::flock(descriptor, LOCK_SH | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        look.isHeld = result != 0 && errno == EWOULDBLOCK;
    }
    // Closing the descriptor gives back the shared lock it may have taken.
    ::close(descriptor);
    return look;
}

ProcessId asProcessId(OMInt number)
{
    return number > 0 && number <= static_cast<OMInt>(std::numeric_limits<ProcessId>::max())
               ? static_cast<ProcessId>(number)
               : 0;
}

} // namespace

ProcessId Process::getMyProcessId()
{
    return ::getpid();
}

bool Process::init(bool embedded)
{
    bool retVal = false;
    VTL_TRY
        // A write to a pipe without reader then fails with an error instead of ending the process.
        ::signal(SIGPIPE, SIG_IGN);
        if (!embedded) {
            // Children that end are reaped by the system.
            ::signal(SIGCHLD, SIG_IGN);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Process::isRunning(ProcessId processId, const std::string& coordinatorName)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(processId != 0);
        // A negative id would name a process group (-1: every process we may signal), never the
        // recorded process.
        if (isAlive(processId)) {
            retVal = true;
            break;
        }
        if (getLogLevel() >= 3) {
            if (coordinatorName.empty()) {
                LOG_NOTE(Utils::stringWithFormat("not running any more processId = %ld", static_cast<long>(processId)));
            } else {
                LOG_NOTE(Utils::stringWithFormat("not running any more processId = %ld, coordinatorName = %s",
                                                 static_cast<long>(processId), coordinatorName.c_str()));
            }
        }
        const std::string& folderPath = IRuntimeHost::get().getSessionDataFolderPath();
        if (!folderPath.empty()) {
            // Looks are made in loops: a lock that another process holds is not waited for.
            removeProcessIdFile(Dirs::pathInFolder(folderPath, coordinatorName + ".pid"), processId,
                                FolderLockWait::None);
        }
    VTL_CATCH
    return retVal;
}

bool Process::isLaunchedChildRunning(ProcessId processId)
{
    bool retVal = false;
    VTL_TRY
        LaunchedChildren& children = launchedChildren();
        std::lock_guard<std::mutex> lock(children.fMutex);
        // Not launched here, or its end has been seen already.
        if (processId <= 0 || children.fProcessIds.count(processId) == 0) {
            break;
        }
        // Still a child that has not ended; else ended now, or reaped already (by the system when
        // children are not waited for, or by the host).
        if (::waitpid(processId, nullptr, WNOHANG) == 0) {
            retVal = true;
            break;
        }
        children.fProcessIds.erase(processId);
    VTL_CATCH
    return retVal;
}

std::string Process::takeLaunchedChildError(ProcessId processId)
{
    std::string retVal;
    VTL_TRY
        LaunchedChildren& children = launchedChildren();
        std::lock_guard<std::mutex> lock(children.fMutex);
        auto found = children.fErrorOutputs.find(processId);
        if (found == children.fErrorOutputs.end()) {
            break;
        }
        const auto [descriptor, programName] = found->second;
        children.fErrorOutputs.erase(found);
        // Its first line, bounded: what a start that fails says is one line.
        char text[1024];
        ssize_t length = 0;
        do {
            length = ::read(descriptor, text, sizeof text);
        } while (length < 0 && errno == EINTR);
        ::close(descriptor);
        if (length <= 0) {
            break;
        }
        std::string line(text, static_cast<size_t>(length));
        line = line.substr(0, line.find('\n'));
        const std::string prefix = programName + ": ";
        if (line.compare(0, prefix.size(), prefix) == 0) {
            line.erase(0, prefix.size());
        }
        retVal = Utils::escapeSerializer(line);
    VTL_CATCH
    return retVal;
}

void Process::forgetLaunchedChildError(ProcessId processId)
{
    LaunchedChildren& children = launchedChildren();
    std::lock_guard<std::mutex> lock(children.fMutex);
    auto found = children.fErrorOutputs.find(processId);
    if (found != children.fErrorOutputs.end()) {
        // Its later lines find no reader: the child's writes fail instead of waiting.
        ::close(found->second.first);
        children.fErrorOutputs.erase(found);
    }
}

ProcessId Process::readProcessIdFile(const std::string& pidFilePath)
{
    // Anything that is no process id of this system reads as none.
    return asProcessId(Dirs::readNumberFile(pidFilePath));
}

ProcessId Process::readLiveProcessIdFile(const std::string& pidFilePath)
{
    ProcessId retVal = 0;
    VTL_TRY
        if (pidFilePath.empty()) {
            break;
        }
        const ProcessIdFileLook look = lookAtProcessIdFile(pidFilePath);
        if (look.isHeld) {
            retVal = asProcessId(look.number);
            break;
        }
        // Looks are made in loops: a lock that another process holds is not waited for.
        const ProcessId named = asProcessId(look.number);
        if (look.isFound && named != 0 && named != getMyProcessId()) {
            removeProcessIdFile(pidFilePath, named, FolderLockWait::None);
        }
    VTL_CATCH
    return retVal;
}

bool Process::removeProcessIdFile(const std::string& pidFilePath, ProcessId processId, FolderLockWait wait)
{
    bool retVal = false;
    VTL_TRY
        if (pidFilePath.empty() || processId == 0) {
            break;
        }
        // Between the look and the removal no process of this user can publish its id there.
        FolderLock folderLock(Dirs::getParentPath(pidFilePath), wait);
        if (!folderLock.isLocked()) {
            break;
        }
        const ProcessIdFileLook look = lookAtProcessIdFile(pidFilePath);
        if (!look.isFound || look.number != static_cast<OMInt>(processId)) {
            break;
        }
        // A living coordinator's file is its own, whatever process has got the id it names since.
        const bool isMine = processId == getMyProcessId();
        if (!isMine && look.isHeld) {
            break;
        }
        retVal = Dirs::deleteFile(pidFilePath);
        OwnProcessIdFile& own = ownProcessIdFile();
        std::lock_guard<std::mutex> lock(own.fMutex);
        if (retVal && isMine && own.fDescriptor >= 0 && own.fDevice == look.device && own.fInode == look.inode) {
            ::close(own.fDescriptor);
            own.fDescriptor = -1;
        }
    VTL_CATCH
    return retVal;
}

PreparedProcessIdFile::PreparedProcessIdFile(const std::string& folderPath) : fFolderPath(folderPath)
{
    VTL_TRY
        if (fFolderPath.empty()) {
            break;
        }
        fFolder = ::open(fFolderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fFolder < 0) {
            fReason = Utils::stringWithFormat("folder %s: %s", fFolderPath.c_str(), ::strerror(errno));
            break;
        }
        const long nameMax = ::fpathconf(fFolder, _PC_NAME_MAX);
        static std::atomic<unsigned int> number{0};
        fTemporaryName = Dirs::besideName(".", "process",
                                          Utils::stringWithFormat(".%ld.%u.pid.tmp", static_cast<long>(::getpid()),
                                                                  number.fetch_add(1)),
                                          nameMax > 0 ? static_cast<size_t>(nameMax) : Dirs::MAX_NAME_LENGTH);
        fFile = ::openat(fFolder, fTemporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fFile < 0) {
            fReason = Utils::stringWithFormat("cannot make a file beside it: %s", ::strerror(errno));
            break;
        }
        // Locked before anything else: nobody has the file open yet.
        const std::string text = Utils::stringWithFormat("%ld", static_cast<long>(::getpid()));
        if (::flock(fFile, LOCK_EX | LOCK_NB) != 0 || !Dirs::writeAll(fFile, text) || ::fsync(fFile) != 0) {
            fReason = ::strerror(errno);
            ::close(fFile);
            fFile = -1;
            ::unlinkat(fFolder, fTemporaryName.c_str(), 0);
        }
    VTL_CATCH
}

PreparedProcessIdFile::~PreparedProcessIdFile()
{
    if (fFile >= 0) {
        ::unlinkat(fFolder, fTemporaryName.c_str(), 0);
        ::close(fFile);
    }
    if (fFolder >= 0) {
        ::close(fFolder);
    }
}

bool PreparedProcessIdFile::publish(const std::string& fileName, std::string& problem)
{
    bool retVal = false;
    problem.clear();
    VTL_TRY
        if (fFolderPath.empty()) {
            break;
        }
        const std::string path = Dirs::pathInFolder(fFolderPath, fileName);
        if (fFile < 0) {
            problem = Utils::stringWithFormat("cannot write %s: %s", path.c_str(),
                                              fReason.empty() ? "published already" : fReason.c_str());
            break;
        }
        struct stat status;
        if (::renameat(fFolder, fTemporaryName.c_str(), fFolder, fileName.c_str()) != 0 ||
            ::fstat(fFile, &status) != 0) {
            problem = Utils::stringWithFormat("cannot write %s: %s", path.c_str(), ::strerror(errno));
            break;
        }
        // Without a folder sync: after a crash the lock is gone with the process, whatever name
        // the disk kept, and the file reads as nobody's.
        OwnProcessIdFile& own = ownProcessIdFile();
        std::lock_guard<std::mutex> lock(own.fMutex);
        if (own.fDescriptor >= 0) {
            ::close(own.fDescriptor);
        }
        own.fDescriptor = fFile;
        own.fDevice = status.st_dev;
        own.fInode = status.st_ino;
        fFile = -1;
        retVal = true;
    VTL_CATCH
    return retVal;
}

ProcessId Process::launchProcess(const CmdAndLaunchArgs& launchArgs, const std::string& pidFilePath)
{
    ProcessId retVal = 0;
    VTL_TRY
        VERIFY(! launchArgs.empty());
        // A file that no living coordinator holds must not pass for the new one's; a living
        // coordinator's file is its own (the program started then finds its name taken). Launches
        // are made from a running coordinator's loop: while another process holds the folder's
        // lock, the file is left to the started program, which looks at it under that lock.
        readLiveProcessIdFile(pidFilePath);
        const std::string& processPath = launchArgs[0];
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("processPath = %s", processPath.c_str()));
        }
        if (!Dirs::fileExists(processPath, TrailingPathCharHandling::Check)) {
            LOG_ERROR(Utils::stringWithFormat("does not exist: processPath = %s", processPath.c_str()));
            break;
        }
        // Everything the child needs is ready before the fork: it only replaces its image.
        std::vector<std::string> args(launchArgs.begin(), launchArgs.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        long openMaxValue = ::sysconf(_SC_OPEN_MAX);
        const int openMax = openMaxValue > 0 && openMaxValue < 65536 ? static_cast<int>(openMaxValue) : 65536;
        // A coordinator started in the background holds no one's terminal or pipe: otherwise a
        // reader of the launching process's output (a shell's pipe, `$(...)`) would wait for it.
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // What the child says on standard error before its start is known to have gone well is
        // kept for the launcher: a start that fails says why there (the pipe is not waited for).
        int errorOutput[2] = {-1, -1};
        if (::pipe2(errorOutput, O_CLOEXEC) != 0) {
            errorOutput[0] = errorOutput[1] = -1;
        }
        // Held across the fork, so that the child is entered before anyone can ask about it.
        LaunchedChildren& children = launchedChildren();
        std::lock_guard<std::mutex> lock(children.fMutex);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (devNull >= 0) {
                ::dup2(devNull, STDIN_FILENO);
                ::dup2(devNull, STDOUT_FILENO);
                ::dup2(errorOutput[1] >= 0 ? errorOutput[1] : devNull, STDERR_FILENO);
            }
            closeInheritedDescriptors(openMax);
            ::execv(argv[0], argv.data());
            // A program that could not be started must not look like one that ran and ended well.
            ::_exit(127);
        }
        if (devNull >= 0) {
            ::close(devNull);
        }
        if (errorOutput[1] >= 0) {
            ::close(errorOutput[1]);
        }
        if (pid > 0) {
            children.fProcessIds.insert(pid);
            if (errorOutput[0] >= 0 && ::fcntl(errorOutput[0], F_SETFL, O_NONBLOCK) == 0) {
                children.fErrorOutputs[pid] = {errorOutput[0], Dirs::getPathSegmentFromRight(processPath, 0, '/')};
                errorOutput[0] = -1;
            }
            retVal = pid;
        }
        if (errorOutput[0] >= 0) {
            ::close(errorOutput[0]);
        }
    VTL_CATCH
    return retVal;
}

FolderLock::FolderLock(const std::string& folderPath, FolderLockWait wait)
{
    VTL_TRY
        if (folderPath.empty()) {
            break;
        }
        // One key per folder, however the path ends: two descriptors of one folder would lock
        // each other out.
        fFolderPath = folderPath.size() > 1 && folderPath.back() == '/' ? folderPath.substr(0, folderPath.size() - 1)
                                                                         : folderPath;
        FolderLocks& locks = folderLocks();
        locks.fMutex.lock();
        fIsHeld = true;
        std::pair<int, int>& held = locks.fHeld.emplace(fFolderPath, std::make_pair(-1, 0)).first->second;
        if (held.second++ == 0) {
            held.first = ::open(fFolderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (held.first >= 0 && !takeFolderLock(held.first, fFolderPath, wait, fIsHeldByAnother, fHolderProcessId)) {
                ::close(held.first);
                held.first = -1;
            }
        }
        fIsLocked = held.first >= 0;
    VTL_CATCH
}

std::string FolderLock::describeHeldByAnother() const
{
    return Utils::stringWithFormat("the folder %s is locked by another process%s", fFolderPath.c_str(),
                                   namedHolder(fHolderProcessId).c_str());
}

void FolderLock::release()
{
    if (!fIsHeld) {
        return;
    }
    fIsHeld = false;
    FolderLocks& locks = folderLocks();
    auto found = locks.fHeld.find(fFolderPath);
    if (found != locks.fHeld.end() && --found->second.second == 0) {
        // Closing the last descriptor of the folder releases the lock.
        if (found->second.first >= 0) {
            ::close(found->second.first);
        }
        locks.fHeld.erase(found);
    }
    locks.fMutex.unlock();
}

} // namespace Vtl
