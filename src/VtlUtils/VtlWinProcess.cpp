#include "VtlUtils/VtlWinProcess.h"

#include <windows.h>
#include <tlhelp32.h>

#include <limits>
#include <unordered_map>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

namespace {

// Launch key to the id of the child that launch started. Runtime thread only.
std::unordered_map<std::string, ProcessId>& launchProcessMap()
{
    static std::unordered_map<std::string, ProcessId>* map = new std::unordered_map<std::string, ProcessId>();
    return *map;
}

// The handles of the children launched and not yet seen ended, by process id: an open handle
// keeps the id from being given to another process. Runtime thread only.
std::unordered_map<ProcessId, HANDLE>& launchedChildren()
{
    static std::unordered_map<ProcessId, HANDLE>* children = new std::unordered_map<ProcessId, HANDLE>();
    return *children;
}

bool isValidHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Whether the process runs: one that cannot be opened does not (nothing tells an ended process
// whose exit code is STILL_ACTIVE from a running one).
bool isProcessAlive(ProcessId processId)
{
    HANDLE hProcess = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!isValidHandle(hProcess)) {
        return false;
    }
    DWORD exitCode = 0;
    const bool isAlive = ::GetExitCodeProcess(hProcess, &exitCode) && exitCode == STILL_ACTIVE;
    ::CloseHandle(hProcess);
    return isAlive;
}

// One argument as the C runtime's command-line splitter reads it back: quotes around it when it
// has a blank, a tab, a quote or nothing at all; a quote inside escaped by a backslash; and the
// backslashes in front of a quote (also the closing one) doubled. Other backslashes are literal.
void appendQuotedArgument(std::string& commandLine, const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        commandLine += argument;
        return;
    }
    commandLine += '"';
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            commandLine.append(backslashes * 2 + 1, '\\');
        } else {
            commandLine.append(backslashes, '\\');
        }
        backslashes = 0;
        commandLine += c;
    }
    commandLine.append(backslashes * 2, '\\');
    commandLine += '"';
}

// UTF-16 to UTF-8; a text that is not valid UTF-16 throws.
std::string toUtf8(const wchar_t* text)
{
    int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        throw std::runtime_error("bad conversion");
    }
    std::string retVal(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, retVal.data(), length, nullptr, nullptr);
    retVal.resize(static_cast<size_t>(length) - 1);
    return retVal;
}

} // namespace

ProcessId Process::getMyProcessId()
{
    return ::GetCurrentProcessId();
}

bool Process::init(bool embedded)
{
    return true;
}

bool Process::isRunning(ProcessId processId, const std::string& coordinatorName)
{
    bool retVal = false;
    VTL_TRY
        bool isAlive = false;
        HANDLE hProcess = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
        if (isValidHandle(hProcess)) {
            DWORD exitCode = 0;
            // Nothing tells an ended process whose exit code is STILL_ACTIVE from a running one.
            isAlive = ::GetExitCodeProcess(hProcess, &exitCode) && exitCode == STILL_ACTIVE;
            // A handle that will not close leaves the liveness as found, without clean-up.
            retVal = isAlive;
            VERIFY(::CloseHandle(hProcess));
            if (isAlive) {
                break;
            }
        }
        if (getLogLevel() >= 3) {
            if (coordinatorName.empty()) {
                LOG_NOTE(Utils::stringWithFormat("not running any more processId = %ld", static_cast<long>(processId)));
            } else {
                LOG_NOTE(Utils::stringWithFormat("not running any more processId = %ld, coordinatorName = %s",
                                                 static_cast<long>(processId), coordinatorName.c_str()));
            }
        }
        // Without a session-data folder the name alone would be a path in the current folder.
        const std::string& sessionDataFolderPath = IRuntimeHost::get().getSessionDataFolderPath();
        if (!sessionDataFolderPath.empty()) {
            removeProcessIdFile(sessionDataFolderPath + coordinatorName + ".pid", processId);
        }
    VTL_CATCH
    return retVal;
}

ProcessId Process::launchProcess(const CmdAndLaunchArgs& launchArgs, const std::string& pidFilePath)
{
    ProcessId retVal = 0;
    VTL_TRY
        SANITY_CHECK(! launchArgs.empty());
        const std::string& processPath = launchArgs[0];
        SANITY_CHECK(Dirs::fileExists(processPath));
        ProcessId runningProcessId = getProcessId(launchArgs);
        if (runningProcessId != 0) {
            retVal = runningProcessId;
            break;
        }
        // A process-id file of an earlier child must not pass for the new child's; a live owner's
        // stays.
        const ProcessId named = readProcessIdFile(pidFilePath);
        if (named != 0 && !isRunning(named, std::string())) {
            removeProcessIdFile(pidFilePath, named);
        }
        std::string commandLineText = commandLine(launchArgs);
        std::vector<char> commandLineBuffer(commandLineText.begin(), commandLineText.end());
        commandLineBuffer.push_back('\0');
        STARTUPINFOA startupInfo;
        ::ZeroMemory(&startupInfo, sizeof(startupInfo));
        startupInfo.cb = sizeof(startupInfo);
        PROCESS_INFORMATION processInformation;
        ::ZeroMemory(&processInformation, sizeof(processInformation));
        bool createProcessResult =
            ::CreateProcessA(processPath.c_str(), commandLineBuffer.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startupInfo,
                             &processInformation) != 0;
        SANITY_CHECK(createProcessResult);
        launchProcessMap()[launchProcessMapKey(launchArgs)] = processInformation.dwProcessId;
        if (isValidHandle(processInformation.hProcess)) {
            HANDLE& kept = launchedChildren()[processInformation.dwProcessId];
            if (isValidHandle(kept)) {
                ::CloseHandle(kept);
            }
            kept = processInformation.hProcess;
        }
        if (isValidHandle(processInformation.hThread)) {
            ::CloseHandle(processInformation.hThread);
        }
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("launched %s, processId = %lu", processPath.c_str(),
                                             static_cast<unsigned long>(processInformation.dwProcessId)));
        }
        retVal = processInformation.dwProcessId;
    VTL_CATCH
    return retVal;
}

bool Process::isLaunchedChildRunning(ProcessId processId)
{
    bool retVal = false;
    VTL_TRY
        std::unordered_map<ProcessId, HANDLE>& children = launchedChildren();
        auto found = children.find(processId);
        if (found == children.end()) {
            break;
        }
        if (::WaitForSingleObject(found->second, 0) == WAIT_TIMEOUT) {
            retVal = true;
            break;
        }
        ::CloseHandle(found->second);
        children.erase(found);
    VTL_CATCH
    return retVal;
}

ProcessId Process::readProcessIdFile(const std::string& pidFilePath)
{
    const OMInt processId = Dirs::readNumberFile(pidFilePath);
    // Anything that is no process id of this system reads as none.
    return processId > 0 && processId <= static_cast<OMInt>(std::numeric_limits<ProcessId>::max())
               ? static_cast<ProcessId>(processId)
               : 0;
}

ProcessId Process::readLiveProcessIdFile(const std::string& pidFilePath)
{
    ProcessId retVal = 0;
    VTL_TRY
        const ProcessId named = readProcessIdFile(pidFilePath);
        if (named == 0) {
            break;
        }
        if (isProcessAlive(named)) {
            retVal = named;
            break;
        }
        removeProcessIdFile(pidFilePath, named);
    VTL_CATCH
    return retVal;
}

bool PreparedProcessIdFile::publish(const std::string& fileName, std::string& problem)
{
    problem.clear();
    return !fFolderPath.empty() &&
           Dirs::replaceFile(fFolderPath + fileName,
                             Utils::stringWithFormat("%lu", static_cast<unsigned long>(Process::getMyProcessId())),
                             FileReplacement::PRIVATE, problem);
}

bool Process::removeProcessIdFile(const std::string& pidFilePath, ProcessId processId, FolderLockWait wait)
{
    (void)wait;
    bool retVal = false;
    VTL_TRY
        if (pidFilePath.empty() || processId == 0 || readProcessIdFile(pidFilePath) != processId) {
            break;
        }
        // An id that a new process has got since names that process now.
        if (processId != getMyProcessId() && isProcessAlive(processId)) {
            break;
        }
        retVal = Dirs::deleteFile(pidFilePath);
    VTL_CATCH
    return retVal;
}

ProcessId Process::getProcessId(const CmdAndLaunchArgs& launchArgs)
{
    ProcessId retVal = 0;
    VTL_TRY
        SANITY_CHECK(launchArgs.size() > 0);
        std::unordered_map<std::string, ProcessId>& map = launchProcessMap();
        auto found = map.find(launchProcessMapKey(launchArgs));
        if (found == map.end()) {
            break;
        }
        if (!isLaunchedChildRunning(found->second)) {
            map.erase(found);
            break;
        }
        retVal = found->second;
    VTL_CATCH
    return retVal;
}

ProcessId Process::getProcessId(const std::string& executableFileName)
{
    ProcessId retVal = 0;
    VTL_TRY
        HANDLE hProcessSnap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        VERIFY(hProcessSnap && hProcessSnap != INVALID_HANDLE_VALUE);
        // The snapshot is closed on every path, also when a name does not convert.
        std::unique_ptr<void, void (*)(HANDLE)> snapshotCloser(hProcessSnap, [](HANDLE hProcessSnap) {
            VTL_TRY
                VERIFY(::CloseHandle(hProcessSnap));
            VTL_CATCH
        });
        std::string lowerCaseName = Utils::toLowerCase(executableFileName);
        PROCESSENTRY32W entry;
        entry.dwSize = sizeof(entry);
        for (BOOL isEntry = ::Process32FirstW(hProcessSnap, &entry); isEntry;
             isEntry = ::Process32NextW(hProcessSnap, &entry)) {
            if (Utils::toLowerCase(toUtf8(entry.szExeFile)) == lowerCaseName) {
                retVal = entry.th32ProcessID;
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

std::string Process::launchProcessMapKey(const CmdAndLaunchArgs& launchArgs)
{
    std::string retVal;
    VTL_TRY
        std::string key;
        for (const std::string& element : launchArgs) {
            if (!key.empty()) {
                key += ' ';
            }
            key += '"';
            key += element;
            key += '"';
        }
        retVal = std::move(key);
    VTL_CATCH
    return retVal;
}

std::string Process::commandLine(const CmdAndLaunchArgs& launchArgs)
{
    std::string retVal;
    VTL_TRY
        SANITY_CHECK(! launchArgs.empty());
        // The program path is read up to the next quote, without escapes: a Windows path has none.
        std::string text = "\"" + launchArgs[0] + "\"";
        for (size_t i = 1; i < launchArgs.size(); ++i) {
            text += ' ';
            appendQuotedArgument(text, launchArgs[i]);
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
