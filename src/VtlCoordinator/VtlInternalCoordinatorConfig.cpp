// The coordinator's command line, configuration stack and settings.

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataString.h"
#include "VtlData/VtlIni.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventSource.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlParsing/VtlInputStreamConsole.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServiceOM.h"
#include "VtlSerializer/VtlSimpleSerializer.h"
#include "VtlService/VtlServicePing.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlEvalScriptTask.h"
#include "VtlTask/VtlMainTimesliceTask.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// This exact name decides two things below: whether a script run may step aside for a coordinator
// that is already running, and whether getLaunchArgs may fall back to the default launch
// arguments.
const std::string MAIN_COORDINATOR_NAME = "net.vantrel.coordinator.main";
// Letters that take the next word as their value. A letter added here or in the list below also
// needs a case in processCmdLineArg, otherwise its default case fails the start-up. The exception
// is c, which parseCommandLineArgs consumes itself. A letter belongs in one list only, because
// this one is asked first.
const std::string SWITCHES_WITH_ARGUMENT = "cDFNPeflnopqrtw";
const std::string SWITCHES_WITHOUT_ARGUMENT = "Idijsvz";

// The range test comes before the cast because a cast to char would fold larger values onto real
// letters: 355 is 256 + 99 and would pass for c.
bool takesArgument(int letter)
{
    return letter > 0 && letter < 256 && SWITCHES_WITH_ARGUMENT.find(static_cast<char>(letter)) != std::string::npos;
}

bool takesNoArgument(int letter)
{
    return letter > 0 && letter < 256 && SWITCHES_WITHOUT_ARGUMENT.find(static_cast<char>(letter)) != std::string::npos;
}

} // namespace

// Works in phases whose order matters: collect the switches, apply the names, build and process
// the configuration, then apply the remaining switches. Settings read from files are therefore
// overwritten by the command line: with localVQLPort=8000 in a file and -l 9000, the port ends as
// 9000. Returns false as soon as a phase fails, and fields set by then keep their new values.
bool InternalCoordinator::parseCommandLineArgs(int argc, const char* const* argv)
{
    bool retVal = false;
    VTL_TRY
        std::string cmdLine = Dirs::getAppPath();
        // Keyed by letter, so a repeated switch keeps its last value and the order on the command
        // line is lost. The final loop applies switches in character order, capitals first: with
        // both -i and -j given, j comes later and threaded mode wins, whichever was typed first.
        std::map<int, StringList> switches;
        if (argc != 0) {
            SANITY_CHECK(argv);
            fCmdAndLaunchArgs.clear();
            fCmdAndLaunchArgs.push_back(Dirs::getAppPath());
            // Letter of the switch whose value is the next word, or 0. A letter still waiting when
            // the words run out never enters the map; getCommandLineProblem is the method that
            // reports it.
            int waitingLetter = 0;
            for (int i = 1; i < argc; ++i) {
                const std::string arg = argv[i] ? argv[i] : "";
                cmdLine += " ";
                cmdLine += arg;
                fCmdAndLaunchArgs.push_back(arg);
                // Tested before the dash, so a value may itself begin with one: in -p -x the word
                // -x is the prompt, not a switch.
                if (waitingLetter != 0) {
                    switches[waitingLetter] = StringList{arg};
                    waitingLetter = 0;
                    continue;
                }
                if (arg.size() < 2 || arg[0] != '-') {
                    continue;
                }
                // The unsigned cast keeps bytes above 127 from becoming negative numbers. Only the
                // second character counts: -l80 is read as -l, and the word after it becomes the
                // port.
                int letter = static_cast<unsigned char>(arg[1]);
                if (takesArgument(letter)) {
                    waitingLetter = letter;
                    continue;
                }
                // An unknown letter is logged but still stored, so the final loop hands it to
                // processCmdLineArg, whose default case makes the whole parse return false.
                if (!takesNoArgument(letter)) {
                    LOG_ERROR(Utils::stringWithFormat("Unspecified switch %c", letter));
                }
                switches[letter] = StringList();
            }
        }
        // Must be known before processConfigStack runs, because processConfigSettings uses it as
        // the default for logging script errors and when it decides whether to turn that logging
        // on.
        fIsScriptOnCommandLine = switches.count('f') != 0 || switches.count('I') != 0 || switches.count('i') != 0;
        // Taken now because both name switches are erased from the map just below.
        const bool isNamedOnCommandLine = switches.count('n') != 0 || switches.count('N') != 0;
        // The names go first because the configuration lookups use fCoordinatorName to find the
        // coordinator's own sections. They are then erased so that the final loop cannot apply
        // them again and undo the name that the configuration or the script rule has settled on.
        std::map<int, StringList>::iterator coordinatorNameIter = switches.find('n');
        if (coordinatorNameIter != switches.end()) {
            VERIFY(processCmdLineArg('n', coordinatorNameIter->second));
            switches.erase(coordinatorNameIter);
        }
        coordinatorNameIter = switches.find('N');
        if (coordinatorNameIter != switches.end()) {
            VERIFY(processCmdLineArg('N', coordinatorNameIter->second));
            switches.erase(coordinatorNameIter);
        }
        std::string cmdLineConfigPath;
        // Erased because processCmdLineArg has no case for c and would fail on it. The path is
        // only needed to build the stack.
        std::map<int, StringList>::iterator configIter = switches.find('c');
        if (configIter != switches.end()) {
            if (!configIter->second.empty()) {
                cmdLineConfigPath = configIter->second[0];
            }
            switches.erase(configIter);
        }
        const std::string configPath = buildConfigStack(cmdLineConfigPath);
        SANITY_CHECK(processConfigStack());
        // A script or console run without a name of its own runs beside a main coordinator that is
        // already there, under a name of its own.
        fMayRunBesideMain = fIsScriptOnCommandLine && !isNamedOnCommandLine && fCoordinatorName == MAIN_COORDINATOR_NAME;
        // The new name is given after the configuration was processed, so a script run has been
        // set up with the sections of the main coordinator; lookups from here on use the script
        // name. The process id in it tells simultaneous script runs apart. With no live main
        // coordinator, or when the published id is this process, the main name stays.
        if (fMayRunBesideMain) {
            const ProcessId mainProcessId = readLivePublishedProcessId(MAIN_COORDINATOR_NAME);
            if (mainProcessId != 0 && mainProcessId != Process::getMyProcessId()) {
                fCoordinatorName = Utils::stringWithFormat("net.vantrel.coordinator.script%ld",
                                                           static_cast<long>(Process::getMyProcessId()));
            }
        }
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("coordinator name: %s", fCoordinatorName.c_str()));
            LOG_NOTE(Utils::stringWithFormat("config file: %s", configPath.c_str()));
        }
        // A break inside the loop leaves only the loop. The flag carries the failure out, so that
        // the second break can leave the guarded block with retVal still false.
        bool allApplied = true;
        for (std::map<int, StringList>::iterator iter = switches.begin(); iter != switches.end(); ++iter) {
            if (!processCmdLineArg(iter->first, iter->second)) {
                VERIFY_FAILED("processCmdLineArg(iter->first, iter->second)");
                allApplied = false;
                break;
            }
        }
        if (!allApplied) {
            break;
        }
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("fReadStdIn = %d", getReadStdIn() ? 1 : 0));
            LOG_NOTE(Utils::stringWithFormat("fIsInteractive = %d", getIsInteractive() ? 1 : 0));
            LOG_NOTE(Utils::stringWithFormat("fIsInteractiveThreaded = %d", getIsInteractiveThreaded() ? 1 : 0));
            LOG_NOTE(Utils::stringWithFormat("cmdLine: %s", cmdLine.c_str()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::isSwitchWithArgument(int letter)
{
    return takesArgument(letter);
}

// Checks the words without changing any coordinator state and returns the first problem as text,
// or an empty string when there is none. It has to split words into switches and values exactly as
// parseCommandLineArgs does, so a change to the scan in one belongs in the other too.
std::string InternalCoordinator::getCommandLineProblem(int argc, const char* const* argv)
{
    std::string retVal;
    VTL_TRY
        int waitingLetter = 0;
        // The file of each switch that names one to run or read: a second would silently take the
        // first one's place.
        std::map<int, std::string> namedFiles;
        for (int i = 1; i < argc && argv; ++i) {
            const std::string arg = argv[i] ? argv[i] : "";
            if (waitingLetter == 'F' || waitingLetter == 'f' || waitingLetter == 'c') {
                // emplace leaves an existing entry alone and returns it, which is how the message
                // can name both files. For -f a.vtl -f b.vtl the second call finds a.vtl still
                // stored under f. The key is the letter, so one -F and one -f do not clash.
                const auto [named, isFirst] = namedFiles.emplace(waitingLetter, arg);
                if (!isFirst) {
                    retVal = Utils::stringWithFormat("switch -%c given twice ('%s', then '%s'): it takes one file",
                                                     waitingLetter, named->second.c_str(), arg.c_str());
                    break;
                }
            }
            if (waitingLetter != 0) {
                // The same four letters that processCmdLineArg insists are numeric. Catching them
                // here gives the user a sentence instead of a failed check.
                const bool isNumberExpected =
                    waitingLetter == 'e' || waitingLetter == 'l' || waitingLetter == 'o' || waitingLetter == 'w';
                if (isNumberExpected && !Utils::isNumeric(arg)) {
                    retVal = Utils::stringWithFormat("switch -%c needs a number, not '%s'", waitingLetter, arg.c_str());
                    break;
                }
                // The length is tested first, so the conversion never sees more than five
                // characters. 99999 passes the length test and is refused by value, while 065535
                // is refused for its length although its value would fit.
                if (waitingLetter == 'l' && (arg.size() > 5 || Utils::toOMInt(arg) > 65535)) {
                    retVal = Utils::stringWithFormat("switch -l needs a port number up to 65535, not '%s'", arg.c_str());
                    break;
                }
                // The start-up would take any other text as "leave the setting as it is".
                const std::string answer = Utils::toLowerCase(arg.substr(0, 1));
                // Only the first character counts, in either case, so Yes and nope are both
                // accepted. An empty argument yields an empty answer and is refused.
                if (waitingLetter == 't' && answer != "y" && answer != "n") {
                    retVal = Utils::stringWithFormat("switch -t needs y or n, not '%s'", arg.c_str());
                    break;
                }
                waitingLetter = 0;
                continue;
            }
            // An empty word or a lone dash is too short to be a switch and counts as stray here.
            // As the value of a switch it was already consumed above.
            if (arg.size() < 2 || arg[0] != '-') {
                // The program gives its script path as -f: a word left over is a mistake.
                retVal = Utils::stringWithFormat("stray argument '%s'", arg.c_str());
                break;
            }
            const int letter = static_cast<unsigned char>(arg[1]);
            if (takesArgument(letter)) {
                waitingLetter = letter;
            } else if (!takesNoArgument(letter)) {
                // A word such as --help has a dash as its letter. Showing the whole word is
                // clearer than a message about a switch named by a dash.
                retVal = letter == '-' ? "unknown switch " + arg : Utils::stringWithFormat("unknown switch -%c", letter);
                break;
            }
        }
        if (retVal.empty() && waitingLetter != 0) {
            retVal = Utils::stringWithFormat("switch -%c needs an argument", waitingLetter);
        }
    VTL_CATCH
    return retVal;
}

// Applies one switch to the coordinator's fields. It runs before the configuration is read for the
// two name switches and after it for the others. Returns false for an unknown letter or a value
// that fails the checks, and then changes nothing.
bool InternalCoordinator::processCmdLineArg(int letter, const StringList& switchArgs)
{
    bool retVal = false;
    VTL_TRY
        // The checks stand before the switch statement: a failed check leaves the whole operation.
        if (takesArgument(letter)) {
            // Guarantees that switchArgs[0] exists for each case below that reads it.
            SANITY_CHECK(switchArgs.size() == 1);
        }
        if (letter == 'e' || letter == 'l' || letter == 'o' || letter == 'w') {
            SANITY_CHECK(switchArgs.size() == 1 && Utils::isNumeric(switchArgs[0]));
        }
        if (letter == 'z') {
            SANITY_CHECK(switchArgs.size() == 0);
        }
        bool success = true;
        switch (letter) {
        case 'D':
            fCommandLineCallBackID = switchArgs[0];
            break;
        case 'd':
            fIsUpdateSessionData = true;
            break;
        case 'e': {
            // Echo codes above 3 mean nothing to the console: no echo instead.
            OMInt echoType = Utils::toOMInt(switchArgs[0]);
            setConsoleEchoType(static_cast<EchoType>(echoType < 4 ? echoType : 0));
            break;
        }
        // Both forms are kept: the full path for locating the file and the name as it was typed.
        case 'F':
            fStartupScriptFilePath = Dirs::fullPath(switchArgs[0], Dirs::PATH_SEPARATOR);
            fStartupScriptName = switchArgs[0];
            break;
        case 'f':
            // A lone dash is kept as it is, because fullPath would turn it into the path of a
            // file.
            fScriptFilePath = switchArgs[0] == "-" ? switchArgs[0] : Dirs::fullPath(switchArgs[0], Dirs::PATH_SEPARATOR);
            break;
        case 'I':
            setReadStdIn(true);
            break;
        // This case and the next each set both flags, so the two console modes are never on
        // together.
        case 'i':
            setIsInteractive(true);
            setIsInteractiveThreaded(false);
            break;
        case 'j':
            setIsInteractive(false);
            setIsInteractiveThreaded(true);
            break;
        case 'l':
            fLocalVQLPort = Utils::toOMInt(switchArgs[0]);
            break;
        // Only stored here. processConfigSettings later builds the full coordinator name from it,
        // and that name then takes precedence over one given with -n.
        case 'N':
            fCoordinatorShortName = switchArgs[0];
            break;
        case 'n':
            fCoordinatorName = switchArgs[0];
            break;
        case 'o':
            // The switch is given in milliseconds and the field holds microseconds: -o 5000 stores
            // 5000000, five seconds. The setting remoteTimeoutMicroseconds is already in
            // microseconds and is not scaled.
            fRemoteTimeoutMicroseconds = Utils::toOMInt(switchArgs[0]) * 1000;
            break;
        case 'P':
            setPromptContinuation(switchArgs[0]);
            break;
        case 'p':
            setPrompt(switchArgs[0]);
            break;
        case 'q':
            fDataRequestData = switchArgs[0];
            break;
        case 'r':
            fRemoteCoordinatorURL = switchArgs[0];
            break;
        case 's':
            fIsServer = true;
            break;
        // There is no final else: any other answer leaves fIsRunTests as the configuration set it.
        case 't': {
            std::string answer = Utils::toLowerCase(switchArgs[0].substr(0, 1));
            if (answer == "y") {
                fIsRunTests = true;
                if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE("startup tests: on");
                }
            } else if (answer == "n") {
                fIsRunTests = false;
                if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE("startup tests: off");
                }
            }
            break;
        }
        // Sets flags but does not stop the parse: switches that sort after v are still applied and
        // the parse can still succeed. The flush makes the version appear at once, even when
        // standard output is a buffered pipe.
        case 'v':
            ::fputs(Utils::stringWithFormat("%sb%d\n", Utils::VANTREL_VERSION, Utils::VANTREL_BUILD_NUMBER).c_str(), stdout);
            ::fflush(stdout);
            fIsTerminating = true;
            fIsVersionRequested = true;
            break;
        // Milliseconds again, stored as microseconds: -w 250 becomes 250000.
        case 'w':
            fDelayQuitMicroseconds = Utils::toOMInt(switchArgs[0]) * 1000;
            break;
        // Changes the signal handling of the whole process: from here on an interrupt from the
        // terminal is ignored.
        case 'z':
            ::signal(SIGINT, SIG_IGN);
            break;
        // A flag rather than a check on the spot, because leaving from inside the switch statement
        // would end only that statement and go on to report success.
        default:
            success = false;
            break;
        }
        SANITY_CHECK(success);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The program's path followed by the words of the last parse, unknown and stray ones included.
// This is the live list, which the next parse with a non-zero argc clears and refills.
const StringList& InternalCoordinator::getLaunchArgs()
{
    return fCmdAndLaunchArgs;
}

// Fills the stack from lowest to highest priority: the system file first, then the one named on
// the command line. The lookups below rely on that order, since a later file wins. A missing or
// unreadable file is skipped without an error. The returned path is that of the file asked for,
// whether or not it was loaded.
std::string InternalCoordinator::buildConfigStack(const std::string& cmdLineConfigPath)
{
    std::string retVal;
    VTL_TRY
        fConfigStack.clear();
        // The cached launch arguments were derived from the old stack and must go together with
        // it.
        fCachedLaunchArgs.clear();
        IniPtr lastIni;
        const std::string sysConfigIniPath = getSysConfigIniPath();
        retVal = sysConfigIniPath;
        // Read only as a file of this user that no other user may change: its settings name
        // scripts to run and programs to start.
        if (Dirs::exists(sysConfigIniPath)) {
            IniPtr ini = Dirs::readIni(sysConfigIniPath, FileTrust::OWN);
            if (ini) {
                setConfigPlaceholders(ini);
                fConfigStack.push_back(ini);
                lastIni = ini;
            }
        }
        // Leaves the guarded block, not the method: retVal already holds the system path and is
        // returned.
        if (cmdLineConfigPath.empty()) {
            break;
        }
        const std::string configPath =
            Dirs::resolvePartialFilePath(cmdLineConfigPath, DirRecurse::RECURSE, Dirs::PATH_SEPARATOR);
        retVal = configPath;
        if (configPath.empty() || !Dirs::fileExists(configPath)) {
            break;
        }
        IniPtr ini = Dirs::readIni(configPath);
        if (!ini) {
            break;
        }
        // Placeholders are defined on each file separately, before it joins the stack and its
        // entries are looked up.
        setConfigPlaceholders(ini);
        fConfigStack.push_back(ini);
        // With the system file as parent, a key or placeholder missing from this file is answered
        // from there. That is why walkConfigStack has to ask whether a section holds a key itself
        // before it reads it.
        if (lastIni) {
            ini->setParent(lastIni);
        }
    VTL_CATCH
    return retVal;
}

// Gives one file the folder names its values may refer to. It fails on a null file; both callers
// pass one they have just tested.
bool InternalCoordinator::setConfigPlaceholders(const IniPtr& ini)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ini);
        // A well-known folder that this user lacks (a desktop, say) is logged by its getter, but
        // it is no reason for a start-up to fail.
        const bool wasInitRunning = fIsInitRunning;
        fIsInitRunning = false;
        ini->definePlaceholder("APP_PATH", Dirs::getAppPath());
        ini->definePlaceholder("APP_DIR", Dirs::getAppDirPath());
        ini->definePlaceholder("DESKTOP_DIR", Dirs::getDesktopPath());
        ini->definePlaceholder("DOCUMENTS_DIR", Dirs::getDocumentsPath());
        ini->definePlaceholder("HOME_DIR", Dirs::getHomePath());
        ini->definePlaceholder("LOG_DIR", Dirs::getLogDirPath());
        ini->definePlaceholder("SYSTEMDATA_DIR", Dirs::getSystemDataPath());
        ini->definePlaceholder("TMP_DIR", Dirs::getTmpPath());
        ini->definePlaceholder("USERDATA_DIR", Dirs::getUserDataPath());
        // Put back to the earlier value rather than to true, since the flag may have been off when
        // this method was called.
        fIsInitRunning = wasInitRunning;
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// The layered walk of the stack for one key: file by file, the plain section, then the matching
// wildcard sections in byte order, then the coordinator's own section of every file; apply is
// called for each section that holds the key itself, the last call winning. A file gives only
// the keys it holds itself: asking it for one it lacks would answer from the file below it and
// undo what that file's wildcard sections decided.
template <typename Apply>
void walkConfigStack(const std::vector<IniPtr>& stack, const std::string& coordinatorName, const std::string& section,
                     const std::string& key, Apply apply)
{
    // For section config and the main coordinator this is config.net.vantrel.coordinator.main.
    const std::string specific = section + "." + coordinatorName;
    auto applyOwnEntry = [&key, &apply](const IniPtr& ini, const std::string& sectionName) {
        if (ini->getEntryCount(sectionName, key) > 0) {
            apply(ini, sectionName);
        }
    };
    // Suppose the first file has logLevel 1 in [config] and 2 in [config.*], and the second has 3
    // in [config]. The calls come as 1, 2, 3 and the last wins, so the level is 3. If the first
    // file also has 4 in the coordinator's own section, the second loop calls apply with it last
    // and the level is 4.
    for (const IniPtr& ini : stack) {
        StringList wildCardSections;
        for (const std::string& sectionName : ini->getSectionNames()) {
            // Left for the second loop. Without this test the name would also match itself as a
            // pattern and be applied too early, where a later file's plain section could override
            // it.
            if (sectionName == specific) {
                continue;
            }
            if (sectionName == section) {
                applyOwnEntry(ini, section);
            } else if (Utils::isWildCardMatch(specific, sectionName) || Utils::isWildCardMatch(section, sectionName)) {
                wildCardSections.push_back(sectionName);
            }
        }
        // Sorting makes the result independent of the order in the file. A star sorts before
        // letters, so config.* is applied before config.net.* and the narrower pattern wins.
        std::sort(wildCardSections.begin(), wildCardSections.end());
        for (const std::string& wildCardSection : wildCardSections) {
            applyOwnEntry(ini, wildCardSection);
        }
    }
    // The coordinator's own section of any file wins over every plain and wildcard value; a later
    // file's over an earlier one's.
    for (const IniPtr& ini : stack) {
        applyOwnEntry(ini, specific);
    }
}

} // namespace

// Settings are looked up under the current fCoordinatorName, so the same call can answer
// differently once the name changes. When no section holds the key, or the lookup fails, the
// caller gets its default back.
std::string InternalCoordinator::getEntryFromConfigStack(const std::string& section, const std::string& key,
                                                         const std::string& defaultValue)
{
    std::string retVal = defaultValue;
    VTL_TRY
        std::string result = defaultValue;
        // The value's placeholders still resolve through the whole chain.
        walkConfigStack(fConfigStack, fCoordinatorName, section, key,
                        [&key, &result](const IniPtr& ini, const std::string& sectionName) {
                            // The value found so far is passed as the default, so a section that
                            // yields nothing leaves the earlier result standing.
                            result = ini->getResolvedEntry(sectionName, key, result);
                        });
        retVal = result;
    VTL_CATCH
    return retVal;
}

// A simpler lookup than walkConfigStack, for a coordinator that need not be this one: in each file
// its own section is tried before the plain one, wildcard sections play no part, and the last file
// with a non-empty list wins. The result is a reference handed out by the Ini itself, or the
// static empty list, not a copy.
const StringList& InternalCoordinator::getResolvedEntryListFromConfigStack(const std::string& coordinatorName,
                                                                           const std::string& section,
                                                                           const std::string& key) const
{
    static const StringList emptyList;
    VTL_TRY
        const std::string specific = section + "." + coordinatorName;
        const StringList* result = &emptyList;
        for (const IniPtr& ini : fConfigStack) {
            const StringList* list = &ini->getResolvedEntryList(specific, key);
            if (list->empty()) {
                list = &ini->getResolvedEntryList(section, key);
            }
            if (!list->empty()) {
                result = list;
            }
        }
        return *result;
    VTL_CATCH
    return emptyList;
}

// The loopback names are registered before the address sections of the files are read, and the
// settings come last. A failed registration or failed settings make parseCommandLineArgs return
// false.
bool InternalCoordinator::processConfigStack()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(registerLocalHostName("127.0.0.1"));
        SANITY_CHECK(registerLocalHostName("::1"));
        SANITY_CHECK(registerLocalHostName("localhost"));
        for (const IniPtr& ini : fConfigStack) {
            processAddressSections(*ini);
        }
        SANITY_CHECK(processConfigSettings());
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// Lookups work on text, so a current value has to become text to serve as the default; readBool
// turns the answer back into a flag.
std::string boolText(bool value)
{
    return value ? "1" : "0";
}

std::string intText(OMInt value)
{
    return Utils::stringWithFormat("%lld", static_cast<long long>(value));
}

// The configured text of a numeric setting as it was written: a list (1,000 reads as two items)
// is joined again, so that it is refused as the text it is, not read as its first item.
std::string configuredNumberText(const char* key, const std::string& defaultText)
{
    std::string retVal = defaultText;
    walkConfigStack(InternalCoordinator::getConfigStack(), InternalCoordinator::getCoordinatorName(), "config", key,
                    [key, &retVal](const IniPtr& ini, const std::string& sectionName) {
                        const StringList& items = ini->getCachedResolvedEntry(sectionName, key).fEntryList;
                        if (items.size() > 1) {
                            retVal = Utils::strJoin(items, ',');
                        } else if (!items.empty() && !items[0].empty()) {
                            retVal = items[0];
                        }
                    });
    return retVal;
}

// The configured text as a log line shows it: escaped, and cut where it is long.
std::string shownSetting(const char* key, const std::string& configured)
{
    constexpr size_t kShownLength = 64;
    // Cut before escaping, so the cut can't split an escape sequence. The shown text may therefore
    // be longer than 64 characters.
    std::string shown = escapeLogText(configured.substr(0, kShownLength));
    if (configured.size() > kShownLength) {
        shown += "...";
    }
    return std::string(key) + "=" + shown;
}

// A numeric setting outside the table of limits: a text that is no whole number is refused with
// a warning, and the setting keeps what it had (a list gives its first item, as it always has).
OMInt readInt(const char* key, OMInt current)
{
    const std::string configured = InternalCoordinator::getEntryFromConfigStack("config", key, intText(current));
    OMInt value = current;
    if (!Utils::readOMInt(configured, value)) {
        LOG_WARNING(Utils::stringWithFormat("setting %s refused: not a whole number (%lld stays)",
                                            shownSetting(key, configured).c_str(), static_cast<long long>(current)));
        return current;
    }
    return value;
}

bool readBool(const char* key, bool current)
{
    return Utils::toBool(InternalCoordinator::getEntryFromConfigStack("config", key, boolText(current)));
}

std::string readPath(const char* key, const std::string& current)
{
    std::string value = InternalCoordinator::getEntryFromConfigStack("config", key, current);
    // An empty path means that no file is set and must stay empty, so it is kept away from
    // fullPath.
    if (!value.empty()) {
        value = Dirs::fullPath(Dirs::cleanupMixedSeparators(value, Dirs::PATH_SEPARATOR), Dirs::PATH_SEPARATOR);
    }
    return value;
}

// Each limit of the table from its setting; a value that is no whole number or lies outside the
// limit's range is refused with one warning that names the range, and the limit keeps what it had.
void applyLimitSettings()
{
    // Relies on the Limit values running from 0 up to COUNT without gaps.
    for (int32_t i = 0; i < static_cast<int32_t>(Limit::COUNT); ++i) {
        const Limit limit = static_cast<Limit>(i);
        const LimitInfo& info = Limits::info(limit);
        const std::string configured = configuredNumberText(info.key, "");
        if (configured.empty()) {
            continue;
        }
        OMInt value = 0;
        const bool isNumber = Utils::readOMInt(configured, value);
        // Limits::set refuses a value outside the range by returning false, and is not called at
        // all when the text is no number. The warning then reads either "outside its range of" or
        // "not a whole number in its range of", and the limit is fetched again to show what stays.
        if (!isNumber || !Limits::set(limit, value)) {
            LOG_WARNING(Utils::stringWithFormat("setting %s refused: %s its range of %lld to %lld (%lld stays)",
                                                shownSetting(info.key, configured).c_str(),
                                                isNumber ? "outside" : "not a whole number in",
                                                static_cast<long long>(info.minimum), static_cast<long long>(info.maximum),
                                                static_cast<long long>(Limits::get(limit))));
        }
    }
}

} // namespace

// The build names the release test scripts folder of its sources; a build without it has none.
#ifndef VTL_RELEASE_TEST_SCRIPTS_FOLDER
#define VTL_RELEASE_TEST_SCRIPTS_FOLDER ""
#endif

// Built on the first call and shared afterwards. processConfigSettings uses it when no folder is
// configured.
const std::string& InternalCoordinator::getDefaultReleaseTestScriptsFolder()
{
    static const std::string folder = VTL_RELEASE_TEST_SCRIPTS_FOLDER;
    return folder;
}

// The name is settled first, because later lookups use it to find the coordinator's own section.
// Most settings pass their current value as the default, so a missing key changes nothing. A
// malformed number is refused on its own and does not make this method fail.
bool InternalCoordinator::processConfigSettings()
{
    bool retVal = false;
    VTL_TRY
        const std::string prefix = "net.vantrel.coordinator.";
        std::string value = getEntryFromConfigStack("config", "coordinatorName", fCoordinatorName);
        if (!value.empty()) {
            fCoordinatorName = value;
        }
        // An empty result means that there was no shorthand to replace, and the name stays as it
        // is. Otherwise the prefix is added only where it is missing: a result of main becomes
        // net.vantrel.coordinator.main, and a full name is not prefixed twice.
        std::string shorthandName = LocalUnresolvedAddress::replaceShorthand(fCoordinatorName);
        if (!shorthandName.empty()) {
            fCoordinatorName = Utils::startsWith(shorthandName, prefix) ? shorthandName : prefix + shorthandName;
        }
        // Looked up under the name just settled, and stronger than it: a short name of reports
        // gives net.vantrel.coordinator.reports whatever coordinatorName said. The settings after
        // this point are then read under the new name. fCoordinatorShortName itself is left
        // unchanged.
        value = getEntryFromConfigStack("config", "coordinatorShortName", fCoordinatorShortName);
        if (!value.empty()) {
            shorthandName = LocalUnresolvedAddress::replaceShorthand(value);
            if (!shorthandName.empty()) {
                value = shorthandName;
            }
            fCoordinatorName = Utils::startsWith(value, prefix) ? value : prefix + value;
        }
        setDefaultEngine(getEntryFromConfigStack("config", "defaultEngine", fDefaultEngine));
        fDelayQuitMicroseconds = readInt("delayQuitMicroseconds", fDelayQuitMicroseconds);
        fEventLoopMicroseconds = readInt("eventLoopMicroseconds", fEventLoopMicroseconds);
        fQuitReflectorEventLoopForTestsMicroseconds =
            readInt("quitReflectorEventLoopForTestsMicroseconds", fQuitReflectorEventLoopForTestsMicroseconds);
        fEventLoopSleepMicroseconds = readInt("eventLoopSleepMicroseconds", fEventLoopSleepMicroseconds);
        fInterCoordinatorTestTimeMicroseconds =
            readInt("interCoordinatorTestTimeMicroseconds", fInterCoordinatorTestTimeMicroseconds);
#ifdef _WIN32
        fInterCoordinatorPipeWaitTimeMicroseconds =
            readInt("interCoordinatorPipeWaitTimeMicroseconds", fInterCoordinatorPipeWaitTimeMicroseconds);
#endif
        // Only read here; it is used further down, once logIPC is known.
        const std::string ipcMessageLogFile = getEntryFromConfigStack("config", "ipcMessageLogFile", "");
        // The two flags are folded into one code so that a missing key restores the present mode:
        // a threaded console gives 2 and comes out threaded. The comparison is exact, so a text
        // such as true selects neither mode.
        const std::string interactive = getEntryFromConfigStack(
            "config", "isInteractive", getIsInteractive() ? "1" : (getIsInteractiveThreaded() ? "2" : "0"));
        // One character: "1" interactive, "2" threaded, anything else neither.
        setIsInteractive(interactive == "1");
        setIsInteractiveThreaded(interactive == "2");
        setReadStdIn(readBool("readStdIn", getReadStdIn()));
        fIsRunTests = readBool("runTests", fIsRunTests);
        fIsServer = readBool("isServer", fIsServer);
        fLocalVQLPort = readInt("localVQLPort", fLocalVQLPort);
        fIsUpdateSessionData = readBool("updateSessionData", fIsUpdateSessionData);
        // The default is a plain false and not the current value, so leaving the key out turns
        // this logging off.
        setIsLogEntryExit(readBool("logEntryExit", false));
        const std::string logFile = getEntryFromConfigStack("config", "logFile", "");
        if (!logFile.empty()) {
            setLogFilePath(logFile);
        }
        setLogLevel(static_cast<int32_t>(readInt("logLevel", getLogLevel())));
        setIsLogIPC(readBool("logIPC", getIsLogIPC()));
        setIsLogSink(readBool("isLogSink", getIsLogSink()));
        // A script or console run from the command line turns this on by default; a configured 0
        // still turns it off.
        setIsLogScriptError(readBool("logScriptError", getIsLogScriptError() || fIsScriptOnCommandLine));
        setIsLogTiming(readBool("logTiming", getIsLogTiming()));
        fMaxWaitMessageDropMicroseconds = readInt("maxWaitMessageDropMicroseconds", fMaxWaitMessageDropMicroseconds);
        fMaxWaitPipeReappearMicroseconds = readInt("maxWaitPipeReappearMicroseconds", fMaxWaitPipeReappearMicroseconds);
        fRemoteCoordinatorURL = getEntryFromConfigStack("config", "remoteCoordinator", fRemoteCoordinatorURL);
        fRemoteTimeoutMicroseconds = readInt("remoteTimeoutMicroseconds", fRemoteTimeoutMicroseconds);
        fScanActiveSiblingsIntervalMicroseconds =
            readInt("scanActiveSiblingsIntervalMicroseconds", fScanActiveSiblingsIntervalMicroseconds);
        fScanConfigSiblingsIntervalMicroseconds =
            readInt("scanConfigSiblingsIntervalMicroseconds", fScanConfigSiblingsIntervalMicroseconds);
        fScanNamedPipeSiblingsIntervalMicroseconds =
            readInt("scanNamedPipeSiblingsIntervalMicroseconds", fScanNamedPipeSiblingsIntervalMicroseconds);
        const std::string scriptErrorLogFile = getEntryFromConfigStack("config", "scriptErrorLogFile", "");
        setPrompt(getEntryFromConfigStack("config", "prompt", getPrompt()));
        setPromptContinuation(getEntryFromConfigStack("config", "promptContinuation", getPromptContinuation()));
        fScriptFilePath = readPath("scriptFile", fScriptFilePath);
        // Path and name change together, and only when the path differs. The path is made absolute
        // while the name keeps the text as configured, much as the F switch does.
        if (const std::string startupScriptFilePath = readPath("startupScriptFile", fStartupScriptFilePath);
            startupScriptFilePath != fStartupScriptFilePath) {
            fStartupScriptFilePath = startupScriptFilePath;
            fStartupScriptName = getEntryFromConfigStack("config", "startupScriptFile", "");
        }
        // Read afresh at every start-up: a folder configured for one run does not outlive it.
        fReleaseTestScriptsFolder = Dirs::addTrailingSeparator(
            readPath("releaseTestScriptsFolder", getDefaultReleaseTestScriptsFolder()));
        fSleepStalledPipeMicroseconds = readInt("sleepStalledPipeMicroseconds", fSleepStalledPipeMicroseconds);
        fKillStalledPipeMicroseconds = readInt("killStalledPipeMicroseconds", fKillStalledPipeMicroseconds);
        fSleepWaitForPipeMicroseconds = readInt("sleepWaitForPipeMicroseconds", fSleepWaitForPipeMicroseconds);
        fDefaultTimeoutMicroseconds = readInt("defaultTimeoutMicroseconds", fDefaultTimeoutMicroseconds);
        fTestTimeoutMicroseconds = readInt("testTimeoutMicroseconds", fTestTimeoutMicroseconds);
        fInternalCoordinatorTimesliceMicroseconds =
            readInt("internalCoordinatorTimesliceMicroseconds", fInternalCoordinatorTimesliceMicroseconds);
        setConsoleEchoType(static_cast<EchoType>(readInt("consoleEcho", getConsoleEchoType())));
        const std::string timingLogFile = getEntryFromConfigStack("config", "timingLogFile", "");
        // Needs both the flag and a file name. The else branch switches the logging off
        // explicitly, so a setting from an earlier start-up does not linger in Message.
        if (getIsLogIPC() && !ipcMessageLogFile.empty()) {
            Message::setLogIPCMessages(true);
            Message::setIPCMessagesLogFile(ipcMessageLogFile);
        } else {
            Message::setLogIPCMessages(false);
        }
        // A script or console run from the command line shows its errors on standard error
        // unless the configuration says otherwise.
        if (getIsLogScriptError() && (!scriptErrorLogFile.empty() || fIsScriptOnCommandLine)) {
            OMNode::setLogScriptErrors(true);
            OMNode::setScriptErrorLogFile(scriptErrorLogFile);
        } else {
            OMNode::setLogScriptErrors(false);
        }
        // Unlike the two logs above there is no else: without a file name the timing log path is
        // simply not touched.
        if (getIsLogTiming() && !timingLogFile.empty()) {
            setTimingLogFilePath(timingLogFile);
        }
        applyLimitSettings();
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Tries the sources in order: this process's own words, the cache, the configured appPath, and for
// the main coordinator the default arguments. An empty list means that nothing is known about how
// to launch that coordinator; an empty name gives the same result.
const StringList& InternalCoordinator::getLaunchArgs(const std::string& coordinatorName) const
{
    static const StringList emptyList;
    VTL_TRY
        SANITY_CHECK(! coordinatorName.empty());
        if (coordinatorName == fCoordinatorName) {
            return fCmdAndLaunchArgs;
        }
        std::unordered_map<std::string, StringList>::const_iterator cached = fCachedLaunchArgs.find(coordinatorName);
        if (cached != fCachedLaunchArgs.end()) {
            return cached->second;
        }
        const StringList& launchArgs = getResolvedEntryListFromConfigStack(coordinatorName, "config", "appPath");
        // Not cached: a later configuration of the name is still seen.
        if (launchArgs.empty()) {
            if (coordinatorName == MAIN_COORDINATOR_NAME && !fDefaultMainLaunchArgs.empty()) {
                return fDefaultMainLaunchArgs;
            }
            return emptyList;
        }
        // Stores a copy and returns a reference to it. Later insertions into an unordered_map do
        // not move its elements, so the reference holds until buildConfigStack clears the cache.
        return fCachedLaunchArgs[coordinatorName] = launchArgs;
    VTL_CATCH
    return emptyList;
}

// Builds a map from section to key to resolved value, plus an array named unresolved that holds
// the raw text file by file, in stack order. The result is handed over only if each store
// succeeded; otherwise the caller gets null rather than a partial map.
OMStoredPtr InternalCoordinator::getConfigStackData() const
{
    OMStoredPtr retVal;
    VTL_TRY
        OMStoredPtr result = OMStored::mapFactory();
        SANITY_CHECK(result);
        IOMNodePtr unresolved = OMStored::arrayFactory();
        SANITY_CHECK(unresolved);
        OMAccessor resultAccessor(result);
        OMAccessor unresolvedAccessor(unresolved);
        bool isComplete = true;
        for (size_t fileIdx = 0; fileIdx < fConfigStack.size(); ++fileIdx) {
            const Ini& ini = *fConfigStack[fileIdx];
            IOMNodePtr fileMap = OMStored::mapFactory();
            OMAccessor fileAccessor(fileMap);
            for (const std::string& section : ini.getSectionNames()) {
                IOMNodePtr resolvedSection = OMStored::mapFactory();
                IOMNodePtr unresolvedSection = OMStored::mapFactory();
                OMAccessor resolvedAccessor(resolvedSection);
                OMAccessor unresolvedSectionAccessor(unresolvedSection);
                for (const std::string& key : ini.getEntryNames(section)) {
                    // The raw text is kept beside the resolved one, so a reader can see which
                    // placeholder a value came from.
                    isComplete &= unresolvedSectionAccessor.set(key, ini.getRawEntry(section, key, std::string()));
                    const StringList& items = ini.getResolvedEntryList(section, key);
                    // The shape depends on the number of items: one gives a plain string, none an
                    // empty string and several an array. A value of 1,000 therefore shows up as an
                    // array of 1 and 000.
                    if (items.size() == 1) {
                        isComplete &= resolvedAccessor.set(key, items[0]);
                    } else if (items.empty()) {
                        isComplete &= resolvedAccessor.set(key, std::string());
                    } else {
                        IOMNodePtr itemArray = OMStored::arrayFactory();
                        OMAccessor itemAccessor(itemArray);
                        for (size_t itemIdx = 0; itemIdx < items.size(); ++itemIdx) {
                            isComplete &= itemAccessor.set(itemIdx, items[itemIdx]);
                        }
                        isComplete &= resolvedAccessor.set(key, itemArray);
                    }
                }
                isComplete &= fileAccessor.set(section, unresolvedSection);
                // A section of a later file replaces that of an earlier one.
                isComplete &= resultAccessor.set(section, resolvedSection);
            }
            isComplete &= unresolvedAccessor.set(fileIdx, fileMap);
        }
        // Stored last, so a configuration section that happens to be called unresolved is replaced
        // by this array.
        isComplete &= resultAccessor.set("unresolved", unresolved);
        SANITY_CHECK(isComplete);
        retVal = result;
    VTL_CATCH
    return retVal;
}

// Returns coordinator names, not section names: [config.net.vantrel.coordinator.reports] yields
// net.vantrel.coordinator.reports. The files are not merged, and the first in stack order that
// names an enabled coordinator decides, so the command line's file is consulted only when the
// system file names none.
StringList InternalCoordinator::getSiblingsFromConfig() const
{
    StringList retVal;
    VTL_TRY
        const std::string prefix = "config.";
        StringList result;
        std::unordered_set<std::string> seen;
        for (const IniPtr& ini : fConfigStack) {
            for (const std::string& sectionName : ini->getSectionNames()) {
                // A section with a star or question mark is a pattern for many coordinators and
                // names none. The plain config section has no dot after it and fails the prefix
                // test.
                if (!Utils::startsWith(sectionName, prefix) || sectionName.find_first_of("*?") != std::string::npos) {
                    continue;
                }
                if (Utils::toBool(ini->getEntry(sectionName, "disabled", "0"))) {
                    continue;
                }
                std::string name = sectionName.substr(prefix.size());
                // The set drops repeated names while the list keeps them in the order of the file.
                if (seen.insert(name).second) {
                    result.push_back(name);
                }
            }
            if (!result.empty()) {
                break;
            }
        }
        retVal = std::move(result);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
