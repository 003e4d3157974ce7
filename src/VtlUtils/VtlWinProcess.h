#ifndef VTL_WIN_PROCESS_H
#define VTL_WIN_PROCESS_H

#include <cstdint>
#include <string>

#include "VtlUtils/VtlUtils.h"

namespace Vtl {

typedef uint32_t ProcessId; // 0 stands for no process
// The program's full path, then its arguments, each one string.
typedef StringList CmdAndLaunchArgs;

// How long a FolderLock waits (see VtlMacLinProcess.h); nothing waits on Windows.
enum class FolderLockWait {
    WithinBound,
    WithinBoundToldByCaller,
    WhileHolderGoesOn,
    None,
};

// The operating system's processes as the coordinator needs them (Windows bodies). Launches are
// remembered by their arguments, so that a second launch of a child that still runs hands back
// the running one. Runtime thread only.
class Process {
public:
    static ProcessId getMyProcessId();
    // Nothing to prepare on Windows; always true.
    static bool init(bool embedded);
    // Whether the process lives; when it does not, the coordinator's process-id file goes if it
    // still names that process.
    static bool isRunning(ProcessId processId, const std::string& coordinatorName);
    // Whether a child that launchProcess started has not ended: the handle of the child is kept
    // while it runs, so that its id is not given to another process meanwhile.
    static bool isLaunchedChildRunning(ProcessId processId);
    // Starts the program with its arguments, or hands back the child of an equal launch that
    // still runs; the process's id, or 0. A process-id file at the path goes first when it names
    // a process that has ended.
    static ProcessId launchProcess(const CmdAndLaunchArgs& launchArgs, const std::string& pidFilePath);
    // What a launched child said on standard error: nothing is kept on Windows ("").
    static std::string takeLaunchedChildError(ProcessId processId)
    {
        (void)processId;
        return std::string();
    }
    static void forgetLaunchedChildError(ProcessId processId) { (void)processId; }
    // The process id a process-id file holds; 0 when there is none.
    static ProcessId readProcessIdFile(const std::string& pidFilePath);
    // The id in the process-id file while that process lives, else 0 (the file then goes).
    static ProcessId readLiveProcessIdFile(const std::string& pidFilePath);
    // Removes the process-id file when it names that process and the process is this one or has
    // ended; true when it was removed.
    static bool removeProcessIdFile(const std::string& pidFilePath, ProcessId processId,
                                    FolderLockWait wait = FolderLockWait::WithinBound);
    // The child of an equal launch while it runs, else 0.
    static ProcessId getProcessId(const CmdAndLaunchArgs& launchArgs);
    // The first running process whose executable file name equals the name, ignoring case; else 0.
    static ProcessId getProcessId(const std::string& executableFileName);
    // Every element in double quotes, joined by blanks: equal keys are equal launches.
    static std::string launchProcessMapKey(const CmdAndLaunchArgs& launchArgs);
    // The command line that the C runtime of the child splits back into exactly these arguments.
    static std::string commandLine(const CmdAndLaunchArgs& launchArgs);
};

// This process's process-id file (see VtlMacLinProcess.h). Windows holds no lock on it: publish
// writes it in place of the old one.
class PreparedProcessIdFile {
public:
    explicit PreparedProcessIdFile(const std::string& folderPath) : fFolderPath(folderPath) {}
    bool publish(const std::string& fileName, std::string& problem);
    PreparedProcessIdFile(const PreparedProcessIdFile&) = delete;
    PreparedProcessIdFile& operator=(const PreparedProcessIdFile&) = delete;

private:
    std::string fFolderPath;
};

// A lock on a folder between processes (see VtlMacLinProcess.h). Windows has no advisory lock on
// a folder: it locks nothing there, and the compare before a removal stands alone.
class FolderLock {
public:
    explicit FolderLock(const std::string& folderPath, FolderLockWait wait = FolderLockWait::WithinBound)
    {
        (void)folderPath;
        (void)wait;
    }
    ~FolderLock() { release(); }
    void release() {}
    // No other process holds what is not locked.
    bool isHeldByAnother() const { return false; }
    std::string describeHeldByAnother() const { return std::string(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
};

} // namespace Vtl

#endif
