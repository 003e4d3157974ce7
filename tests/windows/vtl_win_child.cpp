// The child the Windows tests launch.
//   vtl_win_child <report file> <exit|stay> [arguments...]
// writes each argument it received (length, colon, bytes, line feed) into the report file (whole
// or not at all), then ends at once ("exit") or when "<report file>.stop" appears ("stay", with a
// deadline). Started without arguments (as the shell's open verb starts it) it makes
// "<own path>.launched".
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

bool writeWhole(const std::string& path, const std::string& content)
{
    std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        return false;
    }
    bool isWritten = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    isWritten = std::fclose(file) == 0 && isWritten;
    return isWritten && ::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        char ownPath[MAX_PATH + 1];
        DWORD length = ::GetModuleFileNameA(nullptr, ownPath, sizeof(ownPath));
        return length > 0 && writeWhole(std::string(ownPath, length) + ".launched", "launched\n") ? 0 : 1;
    }
    std::string report;
    for (int i = 3; i < argc; ++i) {
        std::string argument = argv[i];
        report += std::to_string(argument.size()) + ":" + argument + "\n";
    }
    if (!writeWhole(argv[1], report)) {
        return 2;
    }
    if (argc > 2 && std::string(argv[2]) == "stay") {
        std::string stopPath = std::string(argv[1]) + ".stop";
        const ULONGLONG end = ::GetTickCount64() + 60000;
        while (::GetFileAttributesA(stopPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
            if (::GetTickCount64() > end) {
                return 3;
            }
            ::Sleep(10);
        }
    }
    return 0;
}
