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

// The operating system's processes as the coordinator needs them.
class Process {
public:
    static ProcessId getMyProcessId();
    // Ignores SIGPIPE, and SIGCHLD too unless the runtime is embedded in a host application.
    static bool init(bool embedded);
    // Whether the process lives; when it does not, the coordinator's process-id file is deleted.
    static bool isRunning(ProcessId processId, const std::string& coordinatorName);
    // Starts the program with its arguments; the new process's id, or 0.
    static ProcessId launchProcess(const CmdAndLaunchArgs& launchArgs, const std::string& pidFilePath);
};

} // namespace Vtl

#endif // _WIN32

#endif
