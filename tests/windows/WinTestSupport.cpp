/*
 * Gives the Windows tests scratch folders, file checks, polling and process counting through Win32
 * calls. A child executable is copied into a TempDir under a chosen file name, and that same name
 * is what countProcesses looks for. The TempDir must outlive the use of paths made from it, since
 * its destructor deletes the whole tree.
 */
#include "WinTestSupport.h"

#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"

namespace VtlWinTest {

TempDir::TempDir(const std::string& nameHint)
{
    char tempPath[MAX_PATH + 1];
    DWORD length = ::GetTempPathA(sizeof(tempPath), tempPath);
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("GetTempPathA failed");
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = std::string(tempPath) + nameHint + "-" + std::to_string(::GetCurrentProcessId()) +
                                "-" + std::to_string(::GetTickCount64()) + "-" + std::to_string(attempt);
        // Creation fails when the name exists, so success proves the folder is new and the
        // destructor deletes nothing older. A clash only changes the last number, as from "-0" to
        // "-1".
        if (::CreateDirectoryA(candidate.c_str(), nullptr)) {
            fPath = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error code overload keeps a failed removal, such as a file still open, from throwing out
    // of the destructor.
    std::filesystem::remove_all(fPath, ignored);
}

bool fileExists(const std::string& path)
{
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        // Checked only after the condition has failed, so even a zero deadline tests it once.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string copyChildProgram(const TempDir& dir, const std::string& fileName)
{
    char modulePath[MAX_PATH + 1];
    DWORD length = ::GetModuleFileNameA(nullptr, modulePath, sizeof(modulePath));
    // A truncated path returns the full buffer size, hence >= here.
    if (length == 0 || length >= sizeof(modulePath)) {
        throw std::runtime_error("GetModuleFileNameA failed");
    }
    std::filesystem::path child = std::filesystem::path(modulePath).parent_path() / "vtl_win_child.exe";
    std::string target = dir.file(fileName);
    // TRUE refuses to overwrite, so reusing a file name in one folder throws.
    if (!::CopyFileA(child.string().c_str(), target.c_str(), TRUE)) {
        throw std::runtime_error("cannot copy " + child.string());
    }
    return target;
}

int countProcesses(const std::string& executableFileName)
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        // Tells a failed snapshot apart from zero matches.
        return -1;
    }
    int count = 0;
    PROCESSENTRY32 entry;
    // Process32First fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL isEntry = ::Process32First(snapshot, &entry); isEntry; isEntry = ::Process32Next(snapshot, &entry)) {
        if (::lstrcmpiA(entry.szExeFile, executableFileName.c_str()) == 0) {
            ++count;
        }
    }
    ::CloseHandle(snapshot);
    return count;
}

} // namespace VtlWinTest
