#include "TestSupport.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "VtlLogger/VtlLogger.h"

extern char** environ;

namespace VtlTest {

namespace {
LogCapture* gCurrentCapture = nullptr;
bool gHookInstalled = false;
} // namespace

void forwardLine(int level, const std::string& function, const std::string& message)
{
    if (gCurrentCapture) {
        gCurrentCapture->fLines.push_back({level, function, message});
    }
}

LogCapture::LogCapture(int level) : fPreviousLevel(Vtl::getLogLevel()), fPrevious(gCurrentCapture)
{
    if (!gHookInstalled) {
        gHookInstalled = true;
        Vtl::addLogHook(&forwardLine);
    }
    gCurrentCapture = this;
    Vtl::setLogLevel(level);
}

LogCapture::~LogCapture()
{
    gCurrentCapture = fPrevious;
    Vtl::setLogLevel(fPreviousLevel);
}

bool LogCapture::contains(const std::string& text) const
{
    return count(text) > 0;
}

size_t LogCapture::count(const std::string& text) const
{
    size_t n = 0;
    for (const LogLine& line : fLines) {
        if (line.message.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vtltest-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    fPath = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

TempHome::TempHome()
{
    ::setenv("HOME", fDir.path().c_str(), 1);
    std::string data = fDir.path() + "/.local/share";
    std::filesystem::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    std::string tmp = fDir.path() + "/tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool pathExists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

std::string runInChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return "child failed";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text = body();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t count = ::write(fds[1], text.data() + done, text.size() - done);
            if (count <= 0) {
                break;
            }
            done += static_cast<size_t>(count);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed";
    }
    return text;
}

void runOnSmallStack(const std::function<void()>& function, size_t stackSize)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, stackSize) != 0) {
        throw std::runtime_error("cannot set the stack size");
    }
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    int result = pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&function));
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        throw std::runtime_error("cannot start the thread");
    }
    pthread_join(thread, nullptr);
}

int runOpenssl(const std::vector<std::string>& args, const std::string& inPath, const std::string& outPath)
{
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.empty() ? "/dev/null" : inPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace VtlTest
