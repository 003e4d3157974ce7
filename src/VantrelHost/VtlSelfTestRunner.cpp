#include "VantrelHost/VtlSelfTestRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace VantrelHost {

namespace {

// How long a coordinator left behind gets to end after it was asked to.
constexpr std::chrono::seconds LEFT_BEHIND_STOP_TIME(5);
constexpr std::chrono::milliseconds POLL_INTERVAL(10);

const char* const PASSED_PREFIX = "passed ";
const char* const FAILED_PREFIX = "FAILED ";
const char* const COUNTS_MIDDLE = " passed, ";
const char* const COUNTS_END = " failed";

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool writePrivateFile(const std::string& path, const std::string& content)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool isWritten = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && isWritten;
}

bool makePrivateFolder(const std::string& path)
{
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The private home of one run: every folder the folder self-test looks for, and a configuration
// that turns the suite on.
class PrivateHome {
public:
    ~PrivateHome()
    {
        if (!fPath.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(fPath, ignored);
        }
    }

    bool make(const std::string& tmpFolder, const std::string& config)
    {
        std::string base = tmpFolder;
        if (base.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            base = tmp && *tmp ? tmp : "/tmp";
        }
        std::string pattern = base + "/vtl-selftest-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            return false;
        }
        fPath = pattern;
        return makePrivateFolder(fPath + "/Desktop") && makePrivateFolder(fPath + "/Documents") &&
               makePrivateFolder(fPath + "/tmp") && makePrivateFolder(fPath + "/.local") &&
               makePrivateFolder(dataHome()) && makePrivateFolder(vantrelFolder()) &&
               makePrivateFolder(vantrelFolder() + "/SysConfig") &&
               writePrivateFile(vantrelFolder() + "/SysConfig/config.ini", config);
    }

    const std::string& path() const { return fPath; }
    std::string dataHome() const { return fPath + "/.local/share"; }
    std::string tmpPath() const { return fPath + "/tmp"; }
    std::string vantrelFolder() const { return dataHome() + "/net.vantrel"; }
    std::string sessionDataFolder() const { return vantrelFolder() + "/SessionData"; }

    // The variables that point the runtime at this home.
    std::vector<std::pair<std::string, std::string>> variables() const
    {
        return {{"HOME", fPath}, {"XDG_DATA_HOME", dataHome()}, {"TMPDIR", tmpPath()}};
    }

private:
    std::string fPath;
};

constexpr long long TEST_TIMEOUT_MICROSECONDS = 10000000;
constexpr long long INTER_COORDINATOR_TEST_TIME_MICROSECONDS = 7000000;
constexpr long long QUIT_REFLECTOR_MICROSECONDS = 2000000;
// How long a coordinator waits for the pipe of a sibling it launched: a sanitized program on a
// loaded machine may take longer than the default to make it, and would be launched again.
constexpr long long PIPE_WAIT_MICROSECONDS = 30000000;
const char* const REFLECTOR_NAME = "net.vantrel.coordinator.reflector";

// The configuration of a home; empty when the reflector's program cannot be written in it.
std::string homeConfig(const SelfTestRunnerOptions& options)
{
    const long long factor = options.budgetFactor > 1 ? options.budgetFactor : 1;
    std::string config = "[config]\nrunTests=1\n";
    config += "testTimeoutMicroseconds=" + std::to_string(TEST_TIMEOUT_MICROSECONDS * factor) + "\n";
    config += "interCoordinatorTestTimeMicroseconds=" +
              std::to_string(INTER_COORDINATOR_TEST_TIME_MICROSECONDS * factor) + "\n";
    config += "quitReflectorEventLoopForTestsMicroseconds=" + std::to_string(QUIT_REFLECTOR_MICROSECONDS * factor) +
              "\n";
    if (!options.reflectorProgram.empty()) {
        config += "maxWaitPipeReappearMicroseconds=" + std::to_string(PIPE_WAIT_MICROSECONDS * factor) + "\n";
    }
    for (const std::string& line : options.configLines) {
        config += line + "\n";
    }
    if (!options.reflectorProgram.empty()) {
        // Quoted items decode backslashes and expand placeholders: a path that needs either is
        // refused rather than changed.
        const std::string& program = options.reflectorProgram;
        if (program[0] != '/' || program.find_first_of("\"\\$\n\r") != std::string::npos) {
            return std::string();
        }
        config += std::string("[config.") + REFLECTOR_NAME + "]\nappPath=\"" + program + "\",\"-n\",\"" +
                  REFLECTOR_NAME + "\",\"-t\",\"n\"\n";
    }
    return config;
}

// This process's environment with the home's variables in place of its own.
std::vector<std::string> childEnvironment(const PrivateHome& home)
{
    std::vector<std::pair<std::string, std::string>> variables = home.variables();
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        bool isReplaced = false;
        for (const auto& variable : variables) {
            if (text.compare(0, variable.first.size() + 1, variable.first + "=") == 0) {
                isReplaced = true;
            }
        }
        if (!isReplaced) {
            result.push_back(text);
        }
    }
    for (const auto& variable : variables) {
        result.push_back(variable.first + "=" + variable.second);
    }
    return result;
}

// Sets the home's variables in this process and puts the earlier values back at the end.
class ProcessVariables {
public:
    explicit ProcessVariables(const PrivateHome& home)
    {
        for (const auto& variable : home.variables()) {
            const char* old = std::getenv(variable.first.c_str());
            fSaved.push_back({variable.first, old != nullptr, old ? old : ""});
            ::setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
    }
    ~ProcessVariables()
    {
        for (const Saved& saved : fSaved) {
            if (saved.isSet) {
                ::setenv(saved.name.c_str(), saved.value.c_str(), 1);
            } else {
                ::unsetenv(saved.name.c_str());
            }
        }
    }
    ProcessVariables(const ProcessVariables&) = delete;
    ProcessVariables& operator=(const ProcessVariables&) = delete;

private:
    struct Saved {
        std::string name;
        bool isSet;
        std::string value;
    };
    std::vector<Saved> fSaved;
};

// The child's exit status (128 + signal when a signal ended it); -1 when it could not start,
// -2 when it did not end in time (it is then killed).
int runChild(const std::vector<std::string>& command, const PrivateHome& home, int timeLimitSeconds,
             const std::string& outPath, const std::string& errPath)
{
    if (command.empty()) {
        return -1;
    }
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = childEnvironment(home);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawnResult = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawnResult != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds);
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -2;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// True when the process runs with this home: only such a process is ours to stop.
bool runsInHome(pid_t pid, const std::string& homePath)
{
    const std::string environment = readWholeFile("/proc/" + std::to_string(pid) + "/environ");
    const std::string wanted = "HOME=" + homePath;
    size_t start = 0;
    while (start < environment.size()) {
        size_t end = environment.find('\0', start);
        if (end == std::string::npos) {
            end = environment.size();
        }
        if (environment.compare(start, end - start, wanted) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The process id a coordinator published in the home under each name.
std::vector<std::pair<pid_t, std::string>> publishedCoordinators(const PrivateHome& home)
{
    std::vector<std::pair<pid_t, std::string>> published;
    DIR* folder = ::opendir(home.sessionDataFolder().c_str());
    if (!folder) {
        return published;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        const std::string suffix = ".pid";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
    }
    ::closedir(folder);
    for (const std::string& name : names) {
        const std::string text = readWholeFile(home.sessionDataFolder() + "/" + name);
        const long pid = std::strtol(text.c_str(), nullptr, 10);
        if (pid > 0 && pid != static_cast<long>(::getpid())) {
            published.push_back({static_cast<pid_t>(pid), name.substr(0, name.size() - 4)});
        }
    }
    return published;
}

// The short name of a process ("?" when it cannot be read).
std::string processName(pid_t pid)
{
    std::string name = readWholeFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
        name.pop_back();
    }
    return name.empty() ? std::string("?") : name;
}

bool isZombie(pid_t pid)
{
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Processes running with the home that have not ended.
std::vector<pid_t> processesOfTheHome(const PrivateHome& home)
{
    std::vector<pid_t> pids;
    DIR* folder = ::opendir("/proc");
    if (!folder) {
        return pids;
    }
    while (struct dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        if (pid > 0 && pid != ::getpid() && !isZombie(pid) && runsInHome(pid, home.path())) {
            pids.push_back(pid);
        }
    }
    ::closedir(folder);
    return pids;
}

// What the run left running, each named once in the result ("coordinator left running: NAME
// (process N)" for a published one, else "process left running in the home: NAME (process N)").
// A coordinator that is asked to end may launch a sibling while it ends (and one launched just
// before may not have published its id yet): the home is looked at again until two looks in a row
// find nothing. One empty look is not enough: a process that launches another and ends while /proc
// is being read can be missing from the listing, its child not yet in it. Each process is asked to
// end, and once the time for that is over, killed; the result comes only when every one has
// ended, or the time for killing is over too.
std::vector<std::string> stopLeftBehind(const PrivateHome& home)
{
    std::vector<std::string> leftBehind;
    std::set<pid_t> asked;
    const auto stopDeadline = std::chrono::steady_clock::now() + LEFT_BEHIND_STOP_TIME;
    const auto killDeadline = stopDeadline + LEFT_BEHIND_STOP_TIME;
    int emptyLooks = 0;
    while (true) {
        std::vector<pid_t> pids = processesOfTheHome(home);
        emptyLooks = pids.empty() ? emptyLooks + 1 : 0;
        if (emptyLooks == 2 || std::chrono::steady_clock::now() >= killDeadline) {
            break;
        }
        const std::vector<std::pair<pid_t, std::string>> published = publishedCoordinators(home);
        const bool isKilling = std::chrono::steady_clock::now() >= stopDeadline;
        for (pid_t pid : pids) {
            if (asked.insert(pid).second) {
                std::string coordinator;
                for (const auto& [publishedPid, name] : published) {
                    if (publishedPid == pid) {
                        coordinator = name;
                    }
                }
                leftBehind.push_back(
                    (coordinator.empty() ? "process left running in the home: " + processName(pid)
                                         : "coordinator left running: " + coordinator) +
                    " (process " + std::to_string(pid) + ")");
                ::kill(pid, isKilling ? SIGKILL : SIGTERM);
                // One that was stopped ends only once it runs again.
                ::kill(pid, SIGCONT);
            } else if (isKilling) {
                ::kill(pid, SIGKILL);
            }
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return leftBehind;
}

bool hasFailure(const std::vector<SelfTestOutcome>& outcomes)
{
    for (const SelfTestOutcome& outcome : outcomes) {
        if (!outcome.isPassed) {
            return true;
        }
    }
    return false;
}

// One run in its own home; its outcomes, with the run's own failures (no result, a bad exit, a
// coordinator left running) added as failed entries.
std::vector<SelfTestOutcome> runOne(const SelfTestRun& run, const SelfTestRunnerOptions& options,
                                    PrivateHome* sharedHome)
{
    std::vector<SelfTestOutcome> outcomes;
    const std::string label = run.label.empty() ? std::string("self-tests") : run.label;
    PrivateHome ownHome;
    PrivateHome& home = sharedHome ? *sharedHome : ownHome;
    const std::string config = homeConfig(options);
    if (config.empty()) {
        outcomes.push_back({label + ": the reflector's program must be an absolute path without '\"', '\\' or '$'",
                            false});
        return outcomes;
    }
    if (home.path().empty() && !home.make(options.tmpFolder, config)) {
        outcomes.push_back({label + ": no private home could be made", false});
        return outcomes;
    }
    if (!run.command.empty()) {
        const std::string outPath = home.path() + "/selftest.out";
        const std::string errPath = home.path() + "/selftest.err";
        const int status = runChild(run.command, home, options.childTimeLimitSeconds, outPath, errPath);
        const bool isReported = parseSelfTestOutput(readWholeFile(outPath), outcomes);
        if (status == -1) {
            outcomes.push_back({label + ": " + run.command[0] + " did not start", false});
        } else if (status == -2) {
            outcomes.push_back(
                {label + ": did not end within " + std::to_string(options.childTimeLimitSeconds) + " s", false});
        } else if (!isReported) {
            outcomes.push_back({label + ": no result (exit status " + std::to_string(status) + ")", false});
        } else if (status != 0 && !hasFailure(outcomes)) {
            // A process that reports success must also end as one.
            outcomes.push_back({label + ": exit status " + std::to_string(status), false});
        } else if (status == 0 && hasFailure(outcomes)) {
            outcomes.push_back({label + ": exit status 0 despite failed tests", false});
        }
        if (hasFailure(outcomes) && options.err) {
            std::fprintf(options.err, "--- standard error of %s:\n%s", label.c_str(), readWholeFile(errPath).c_str());
        }
    } else if (run.runInProcess) {
        ProcessVariables variables(home);
        if (!run.runInProcess(outcomes) && !hasFailure(outcomes)) {
            outcomes.push_back({label + ": the suite did not run", false});
        }
    } else {
        outcomes.push_back({label + ": nothing to run", false});
    }
    if (outcomes.empty()) {
        // A suite that ran nothing has checked nothing.
        outcomes.push_back({label + ": no test ran", false});
    }
    for (const std::string& process : stopLeftBehind(home)) {
        outcomes.push_back({label + ": " + process, false});
    }
    return outcomes;
}

} // namespace

std::string selfTestOutcomeLine(const SelfTestOutcome& outcome)
{
    return (outcome.isPassed ? PASSED_PREFIX : FAILED_PREFIX) + outcome.name;
}

std::string selfTestCountsLine(size_t passedCount, size_t failedCount)
{
    return std::to_string(passedCount) + COUNTS_MIDDLE + std::to_string(failedCount) + COUNTS_END;
}

bool parseSelfTestOutput(const std::string& text, std::vector<SelfTestOutcome>& outcomes)
{
    std::istringstream lines(text);
    std::string line;
    std::vector<SelfTestOutcome> read;
    bool isCounted = false;
    bool isMatching = false;
    while (std::getline(lines, line)) {
        if (line.rfind(PASSED_PREFIX, 0) == 0) {
            read.push_back({line.substr(std::strlen(PASSED_PREFIX)), true});
            continue;
        }
        if (line.rfind(FAILED_PREFIX, 0) == 0) {
            read.push_back({line.substr(std::strlen(FAILED_PREFIX)), false});
            continue;
        }
        unsigned long passedCount = 0;
        unsigned long failedCount = 0;
        char rest = 0;
        if (std::sscanf(line.c_str(), "%lu passed, %lu failed%c", &passedCount, &failedCount, &rest) == 2 &&
            line == selfTestCountsLine(passedCount, failedCount)) {
            size_t readFailed = 0;
            for (const SelfTestOutcome& outcome : read) {
                readFailed += outcome.isPassed ? 0 : 1;
            }
            isCounted = true;
            isMatching = readFailed == failedCount && read.size() - readFailed == passedCount;
        }
    }
    outcomes.insert(outcomes.end(), read.begin(), read.end());
    return isCounted && isMatching;
}

bool parseSelfTestLog(const std::string& logText, std::vector<SelfTestOutcome>& outcomes)
{
    const std::string passedMarker = "self-test passed: ";
    const std::string summaryMarker = "self-tests: ";
    std::istringstream lines(logText);
    std::string line;
    std::vector<SelfTestOutcome> passed;
    std::vector<SelfTestOutcome> failed;
    bool isSummarized = false;
    unsigned long passedCount = 0;
    unsigned long failedCount = 0;
    while (std::getline(lines, line)) {
        size_t position = line.find(passedMarker);
        if (position != std::string::npos) {
            passed.push_back({line.substr(position + passedMarker.size()), true});
            continue;
        }
        position = line.find(summaryMarker);
        if (position == std::string::npos) {
            continue;
        }
        const std::string summary = line.substr(position + summaryMarker.size());
        int consumed = 0;
        if (std::sscanf(summary.c_str(), "%lu passed, %lu failed%n", &passedCount, &failedCount, &consumed) != 2) {
            continue;
        }
        isSummarized = true;
        failed.clear();
        std::string names = summary.substr(static_cast<size_t>(consumed));
        if (names.rfind(": ", 0) == 0) {
            names.erase(0, 2);
            size_t start = 0;
            while (start <= names.size() && !names.empty()) {
                size_t end = names.find(", ", start);
                failed.push_back({names.substr(start, end == std::string::npos ? std::string::npos : end - start), false});
                if (end == std::string::npos) {
                    break;
                }
                start = end + 2;
            }
        }
    }
    if (!isSummarized) {
        return false;
    }
    if (passed.empty()) {
        for (unsigned long i = 0; i < passedCount; ++i) {
            passed.push_back({"test " + std::to_string(i + 1) + " (name not logged)", true});
        }
    }
    outcomes.insert(outcomes.end(), passed.begin(), passed.end());
    outcomes.insert(outcomes.end(), failed.begin(), failed.end());
    return passed.size() == passedCount && failed.size() == failedCount;
}

int runSelfTests(const SelfTestRunnerOptions& options)
{
    std::vector<SelfTestOutcome> all;
    PrivateHome sharedHome;
    for (const SelfTestRun& run : options.runs) {
        std::vector<SelfTestOutcome> outcomes = runOne(run, options, options.isHomeShared ? &sharedHome : nullptr);
        for (SelfTestOutcome& outcome : outcomes) {
            if (options.runs.size() > 1 && !run.label.empty()) {
                outcome.name += " [" + run.label + "]";
            }
            all.push_back(outcome);
        }
    }
    if (options.runs.empty()) {
        all.push_back({"no run of the self-tests was asked for", false});
    }
    size_t failedCount = 0;
    for (const SelfTestOutcome& outcome : all) {
        failedCount += outcome.isPassed ? 0 : 1;
        if (options.out) {
            std::fprintf(options.out, "%s\n", selfTestOutcomeLine(outcome).c_str());
        }
    }
    if (options.out) {
        std::fprintf(options.out, "%s\n", selfTestCountsLine(all.size() - failedCount, failedCount).c_str());
        std::fflush(options.out);
    }
    return failedCount > 0 ? 1 : 0;
}

} // namespace VantrelHost
