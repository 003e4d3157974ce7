// A host process that loads the library, starts the runtime and evaluates, then ends without
// stopping it: "exit" ends the process with ExitProcess, "return" returns from main. Exit codes:
// 0 done, 3 no library, 4 the runtime did not start, 5 a wrong result.

#include <windows.h>

#include <cstring>
#include <string>

#include "ESSDK/VtlHostInterface.h"

namespace {

long hostEval(SoHServer, char*, TaggedData*)
{
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    HMODULE library = ::LoadLibraryA("VantrelESDLL_x64R.dll");
    if (!library) {
        return 3;
    }
    SoServerInterface serverInterface{};
    serverInterface.eval = &hostEval;
    int server = 0;
    auto clientInterface = reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(
        reinterpret_cast<void*>(::GetProcAddress(library, "ESClientInterface")));
    auto vtlInit = reinterpret_cast<ESCallableFtn>(reinterpret_cast<void*>(::GetProcAddress(library, "vtlInit")));
    auto evalVQL = reinterpret_cast<ESCallableFtn>(reinterpret_cast<void*>(::GetProcAddress(library, "evalVQL")));
    if (!clientInterface || !vtlInit || !evalVQL ||
        clientInterface(kSoCClient_init, &serverInterface, reinterpret_cast<SoHServer>(&server)) != 0) {
        return 3;
    }
    TaggedData name{};
    name.data.string = const_cast<char*>("win.host.ends");
    name.type = kTypeString;
    TaggedData result{};
    if (vtlInit(&name, 1, &result) != 0) {
        return 4;
    }
    TaggedData script{};
    script.data.string = const_cast<char*>("20 + 22");
    script.type = kTypeString;
    result = TaggedData{};
    if (evalVQL(&script, 1, &result) != 0 || result.type != kTypeString || std::strcmp(result.data.string, "42") != 0) {
        return 5;
    }
    if (argc > 1 && std::string(argv[1]) == "exit") {
        ::ExitProcess(0);
    }
    return 0;
}
