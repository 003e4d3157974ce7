// The Windows library loaded as a scripting host loads it (LoadLibrary, GetProcAddress), a round
// trip through its runtime (start, an evaluation, the published process id, stop), and a host
// process that ends while the runtime runs.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "ESSDK/VtlHostInterface.h"

namespace {

// The library lies beside this program.
constexpr const char* kLibraryName = "VantrelESDLL_x64R.dll";

// The entry points, as the Linux library's version script names them (given by the build).
std::vector<std::string> exportedNames()
{
    std::vector<std::string> names;
    std::stringstream list(VTL_LIBRARY_EXPORTS);
    for (std::string name; std::getline(list, name, ',');) {
        names.push_back(name);
    }
    return names;
}

TaggedData cellString(const char* text)
{
    TaggedData cell{};
    cell.data.string = const_cast<char*>(text);
    cell.type = kTypeString;
    return cell;
}

long hostEval(SoHServer, char*, TaggedData*)
{
    return 0;
}

class WinLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime's folders (application data, profile) in a folder of this test's own.
        char temp[MAX_PATH + 1] = {};
        ASSERT_GT(::GetTempPathA(sizeof(temp), temp), 0u);
        fHome = std::string(temp) + "vtl-library-" + std::to_string(::GetCurrentProcessId());
        std::filesystem::remove_all(fHome);
        ASSERT_TRUE(std::filesystem::create_directories(fHome + "\\AppData"));
        ASSERT_EQ(::_putenv_s("APPDATA", (fHome + "\\AppData").c_str()), 0);
        ASSERT_EQ(::_putenv_s("USERPROFILE", fHome.c_str()), 0);
        fModule = ::LoadLibraryA(kLibraryName);
        ASSERT_NE(fModule, nullptr) << "LoadLibrary failed: error " << ::GetLastError();
        fFree = reinterpret_cast<void (*)(void*)>(symbol("ESFreeMem"));
        ASSERT_NE(fFree, nullptr);
        fInterface.eval = &hostEval;
    }
    void TearDown() override
    {
        if (fModule) {
            call("vtlShutdown");
        }
        std::error_code ignored;
        std::filesystem::remove_all(fHome, ignored);
    }

    void* symbol(const char* name) const { return reinterpret_cast<void*>(::GetProcAddress(fModule, name)); }

    // Calls a script-callable function; the result's text, if any, is copied and freed.
    long call(const char* name, std::initializer_list<TaggedData> args = {})
    {
        std::vector<TaggedData> argv(args);
        fResult = TaggedData{};
        fResult.type = -1;
        auto function = reinterpret_cast<ESCallableFtn>(symbol(name));
        const long code = function(argv.data(), static_cast<long>(argv.size()), &fResult);
        fText.clear();
        if (fResult.type == kTypeString && fResult.data.string) {
            fText = fResult.data.string;
            fFree(fResult.data.string);
            fResult.data.string = nullptr;
        }
        return code;
    }

    // The runtime's log lines queued for the host, for the message of a failed check.
    std::string drainLog()
    {
        std::string lines;
        while (call("vtlGetLogMessageQueueSize") == 0 && fResult.type == kTypeUInteger && fResult.data.intval > 0) {
            if (call("vtlGetLogMessage") != 0) {
                break;
            }
            lines += fText + "\n";
            call("vtlAdvanceLogMessageQueue");
        }
        return lines;
    }

    std::string fHome;
    HMODULE fModule = nullptr;
    void (*fFree)(void*) = nullptr;
    SoServerInterface fInterface{};
    int fServer = 0;
    TaggedData fResult{};
    std::string fText;
};

TEST_F(WinLibraryTest, ExportsEveryEntryPointOfTheLinuxLibrary)
{
    const std::vector<std::string> names = exportedNames();
    ASSERT_GE(names.size(), 6u);
    for (const std::string& name : names) {
        EXPECT_NE(symbol(name.c_str()), nullptr) << name;
    }
    auto initialize = reinterpret_cast<const char* (*)()>(symbol("ESInitialize"));
    const std::string functionList = initialize();
    EXPECT_NE(functionList.find("evalVQL_ss"), std::string::npos) << functionList;
    EXPECT_EQ(initialize(), functionList);
    EXPECT_EQ(reinterpret_cast<long (*)()>(symbol("ESGetVersion"))(), 35);
}

TEST_F(WinLibraryTest, StartsEvaluatesAndStops)
{
    auto clientInterface = reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(symbol("ESClientInterface"));
    ASSERT_EQ(clientInterface(kSoCClient_init, &fInterface, reinterpret_cast<SoHServer>(&fServer)), 0);
    ASSERT_EQ(call("vtlInit", {cellString("win.smoke")}), 0) << drainLog();
    ASSERT_EQ(call("evalVQL", {cellString("1 + 2 * 3")}), 0) << drainLog();
    EXPECT_EQ(fText, "7");
    ASSERT_EQ(call("evalVQL", {cellString("x = 5"), cellString("a")}), 0);
    ASSERT_EQ(call("evalVQL", {cellString("x * 2"), cellString("a")}), 0);
    EXPECT_EQ(fText, "10");
    const std::string pidFile = fHome + "\\AppData\\net.vantrel\\SessionData\\win.smoke.pid";
    EXPECT_TRUE(std::filesystem::exists(pidFile)) << drainLog();
    EXPECT_EQ(call("vtlShutdown"), 0);
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_EQ(clientInterface(kSoCClient_term, nullptr, nullptr), 0);
}

// A host that ends without stopping the runtime: the system ends the runtime thread first (perhaps
// holding the sleep mutex), and the library's exit handlers must not wait for it.
TEST_F(WinLibraryTest, AHostProcessThatEndsWithTheRuntimeRunningEnds)
{
    for (const char* way : {"exit", "return"}) {
        std::string commandLine = std::string("vtl_win_library_host.exe ") + way;
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &startup, &process))
            << ::GetLastError();
        const DWORD waited = ::WaitForSingleObject(process.hProcess, 60000);
        DWORD exitCode = 0;
        ::GetExitCodeProcess(process.hProcess, &exitCode);
        if (waited != WAIT_OBJECT_0) {
            ::TerminateProcess(process.hProcess, 99);
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        EXPECT_EQ(waited, WAIT_OBJECT_0) << way << ": the host process did not end";
        EXPECT_EQ(exitCode, 0u) << way;
    }
}

} // namespace
