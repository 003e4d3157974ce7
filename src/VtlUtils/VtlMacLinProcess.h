#ifndef VTL_MAC_LIN_PROCESS_H
#define VTL_MAC_LIN_PROCESS_H

#ifdef _WIN32
#include "VtlUtils/VtlWinProcess.h"
#else

#include <string>

#include "VtlUtils/VtlUtils.h"

namespace Vtl {

typedef int ProcessId; // 0 stands for no process
// The program's path, then its arguments.
typedef StringList CmdAndLaunchArgs;

// How long a FolderLock waits for a lock that another process holds.
enum class FolderLockWait {
    // Woken by the release, while the lock changes hands; given up only when one holder has kept
    // it for maxFolderLockWaitMilliseconds, and then not waited for again while that holder still
    // holds it (a stopped process costs the others one bound, once).
    WithinBound,
    // As WithinBound, without the warning: the caller tells the user itself (describeHeldByAnother).
    WithinBoundToldByCaller,
    // As a process ends: as WithinBound while the holder goes on, not at all for one that is
    // stopped, and nothing said (what the lock guards is left to the next process that looks).
    WhileHolderGoesOn,
    // Not at all: a loop that finds the lock held tries again on a later pass.
    None,
};

// The operating system's processes as the coordinator needs them.
class Process {
public:
    static ProcessId getMyProcessId();
    // Ignores SIGPIPE, and SIGCHLD too unless the runtime is embedded in a host application.
    static bool init(bool embedded);
    // Whether the process lives (one that has ended and is not reaped does not); when it does not,
    // the coordinator's process-id file goes if it still names that process (another process may
    // have taken the name since) and its folder's lock is free now: a later look removes it else.
    static bool isRunning(ProcessId processId, const std::string& coordinatorName);
    // Whether a child that launchProcess started has not ended: its end is seen by this process
    // (waitpid), so that another process that got its id since is never taken for it.
    static bool isLaunchedChildRunning(ProcessId processId);
    // Starts the program with its arguments; the new process's id, or 0. A process-id file at the
    // path goes first when no living process holds it; a live owner's file stays. The child's
    // standard error is kept for takeLaunchedChildError until forgetLaunchedChildError.
    static ProcessId launchProcess(const CmdAndLaunchArgs& launchArgs, const std::string& pidFilePath);
    // The first line that a launched child wrote on standard error (without its program's name
    // in front, escaped), once, for a child that has ended; "" when it said nothing.
    static std::string takeLaunchedChildError(ProcessId processId);
    // The launched child's start went well: what it writes on standard error is not kept.
    static void forgetLaunchedChildError(ProcessId processId);
    // The process id a process-id file holds; 0 when there is none (no file, no number, no id of
    // this system).
    static ProcessId readProcessIdFile(const std::string& pidFilePath);
    // The id in the process-id file while the coordinator that published it lives, else 0. A
    // coordinator holds its file's lock for its whole life (see PreparedProcessIdFile), so neither
    // an ended process, a zombie, nor another program that got the id since passes for it. A file
    // that no living process holds goes, when the folder's lock is free now.
    static ProcessId readLiveProcessIdFile(const std::string& pidFilePath);
    // Removes the process-id file when it names that process and the process is this one or no
    // living process holds the file any more, compared and removed under the folder's lock, waited
    // for as said; true when it was removed. This process's own file takes its lock with it.
    static bool removeProcessIdFile(const std::string& pidFilePath, ProcessId processId,
                                    FolderLockWait wait = FolderLockWait::WithinBound);
};

// This process's next process-id file, made in the folder under a name of its own before it gets
// its name: written, locked by this process and on the disk. A file that bears a coordinator's name
// is so never found unlocked while that coordinator lives, and the lock goes with the process
// however it ends. Not published, the file goes with the object.
class PreparedProcessIdFile {
public:
    explicit PreparedProcessIdFile(const std::string& folderPath);
    ~PreparedProcessIdFile();
    // Gives the file the name in its folder, in place of whatever bears it, and keeps its lock for
    // the process's life (the lock of the file published before goes). The caller holds the
    // folder's lock, which covers the rename only. False with the problem ("cannot write PATH:
    // reason"); false with no problem without a folder (a refused folder, said where it was found).
    bool publish(const std::string& fileName, std::string& problem);
    PreparedProcessIdFile(const PreparedProcessIdFile&) = delete;
    PreparedProcessIdFile& operator=(const PreparedProcessIdFile&) = delete;

private:
    std::string fFolderPath;
    int fFolder = -1;
    int fFile = -1;
    std::string fTemporaryName;
    // Why the file could not be made, said by publish.
    std::string fReason;
};

// An exclusive lock on a folder between the processes of its user, held while the object lives
// (and released with the process, should it die): the files in it that name their owner (process
// ids, pipes) are compared and removed or made under it. Nested locks of this process on one folder
// are one lock; folders are locked in the order session folder, then pipe folder. An empty path
// locks nothing.
class FolderLock {
public:
    explicit FolderLock(const std::string& folderPath, FolderLockWait wait = FolderLockWait::WithinBound);
    ~FolderLock() { release(); }
    void release();
    // Whether this process holds the lock: false for an empty path, a folder that cannot be opened,
    // or a lock that another process holds (see isHeldByAnother).
    bool isLocked() const { return fIsLocked; }
    // Whether the lock was not taken because another process holds it (it may be stopped).
    bool isHeldByAnother() const { return fIsHeldByAnother; }
    // The one line for a caller that cannot go on without the lock: the folder is locked by
    // another process, named where the system tells which.
    std::string describeHeldByAnother() const;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    std::string fFolderPath;
    bool fIsHeld = false;
    bool fIsLocked = false;
    bool fIsHeldByAnother = false;
    // The process that holds the lock when another does, as far as the system tells; else 0.
    ProcessId fHolderProcessId = 0;
};

} // namespace Vtl

#endif // _WIN32

#endif
