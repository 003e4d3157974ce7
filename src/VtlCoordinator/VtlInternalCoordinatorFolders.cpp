// The coordinator's folders and files: the private folders, the published process id and main
// coordinator path, the session data, the system information and the node suffix.

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
#include "VtlObject/VtlCoordinatorAccess.h"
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

// Last: its macros must not reach the headers above.
#ifdef _WIN32
#include <windows.h>
#endif

namespace Vtl {

namespace {

// The process-id file of this process was written by it.
bool gIsMyPidPublished = false;
// A failure to put the process-id file back has been said (and is not said again until it is back).
bool gIsRestoreFailureSaid = false;

// The folders refused (by name): said once, and not asked for again. Read and written on the
// runtime thread, as the folder paths themselves.
std::set<std::string> gRefusedFolders;

// Replaces the file in one of the coordinator's folders with the text, atomically and private to
// this user. A refused folder (no path) gets nothing, with no problem: its refusal has been said.
bool writePrivateFile(const std::string& folderPath, const std::string& fileName, const std::string& text,
                      std::string& problem)
{
    problem.clear();
    return !folderPath.empty() && Dirs::replaceFile(folderPath + fileName, text, FileReplacement::PRIVATE, problem);
}

} // namespace

const std::string& InternalCoordinator::privateFolderPath(std::string& cache, const char* folderName,
                                                          const char* cacheName)
{
    VTL_TRY
        if (!cache.empty() || gRefusedFolders.count(folderName) != 0) {
            break;
        }
        // A folder that is not this user's private folder is not used: nothing is read from it
        // or written into it, and the callers go on without it. Its refusal is said where it is
        // found.
        bool isUserDataFolderMissing = false;
        cache = Dirs::makeVantrelFolder(folderName, isUserDataFolderMissing);
        if (cache.empty()) {
            gRefusedFolders.insert(folderName);
            const std::string notMade = Utils::stringWithFormat(
                "SANITY_CHECK failed: 'Dirs::mkDir(%s, DirRecurse::RECURSE)' evaluates to false", cacheName);
            SANITY_CHECK_LINE(notMade.c_str(), !isUserDataFolderMissing);
        }
    VTL_CATCH
    return cache;
}

const std::string& InternalCoordinator::getPipeFolderPath()
{
    return privateFolderPath(fPipeFolderPath, "NamedPipes", "fPipeFolderPath");
}

const std::string& InternalCoordinator::getSessionDataFolderPath()
{
    return privateFolderPath(fSessionDataFolderPath, "SessionData", "fSessionDataFolderPath");
}

const std::string& InternalCoordinator::getSysConfigFolderPath()
{
    return privateFolderPath(fSysConfigFolderPath, "SysConfig", "fSysConfigFolderPath");
}

const std::string& InternalCoordinator::getSysConfigIniPath()
{
    VTL_TRY
        if (fSysConfigIniPath.empty()) {
            fSysConfigIniPath = Dirs::pathInFolder(getSysConfigFolderPath(), "config.ini");
        }
    VTL_CATCH
    return fSysConfigIniPath;
}

std::string InternalCoordinator::getMyPidFilePath()
{
    std::string retVal;
    VTL_TRY
        retVal = Dirs::pathInFolder(getSessionDataFolderPath(), fCoordinatorName + ".pid");
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::publishMyPid()
{
    bool retVal = false;
    VTL_TRY
        PreparedProcessIdFile prepared(getSessionDataFolderPath());
        std::string problem;
        retVal = publishMyPid(prepared, problem);
        if (!retVal && !problem.empty()) {
            LOG_ERROR(Utils::stringWithFormat("cannot publish the process id: %s", problem.c_str()));
        }
        publishHowIEnd();
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::publishMyPid(PreparedProcessIdFile& prepared, std::string& problem)
{
    bool retVal = false;
    problem.clear();
    VTL_TRY
        if (!prepared.publish(fCoordinatorName + ".pid", problem)) {
            break;
        }
        gIsMyPidPublished = true;
        retVal = true;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::publishHowIEnd()
{
    VTL_TRY
        if (!fIsStartedOnDemand || !gIsMyPidPublished) {
            break;
        }
        const std::string text =
            Utils::stringWithFormat("%ld %lld", static_cast<long>(Process::getMyProcessId()),
                                    static_cast<long long>(Limits::get(Limit::MAX_ON_DEMAND_IDLE_MICROSECONDS)));
        std::string problem;
        if (!writePrivateFile(getSessionDataFolderPath(), fCoordinatorName + ".ondemand", text, problem)) {
            LOG_WARNING(Utils::stringWithFormat("cannot publish how the coordinator ends: %s", problem.c_str()));
        }
    VTL_CATCH
}

std::string InternalCoordinator::describeEndOf(ProcessId processId)
{
    std::string retVal;
    VTL_TRY
        const std::string path = getSessionDataFolderPath() + fCoordinatorName + ".ondemand";
        if (!Dirs::fileExists(path)) {
            break;
        }
        // Only the record of that very process counts: one left by an earlier process does not.
        long long recordedProcessId = 0;
        long long idleMicroseconds = 0;
        if (std::sscanf(Dirs::slurpFile(path).c_str(), "%lld %lld", &recordedProcessId, &idleMicroseconds) != 2 ||
            recordedProcessId != static_cast<long long>(processId) || idleMicroseconds < 0) {
            break;
        }
        retVal = Utils::stringWithFormat(", started on demand: it ends by itself once no message has come to it for "
                                         "%.1f s",
                                         static_cast<double>(idleMicroseconds) / 1e6);
    VTL_CATCH
    return retVal;
}

ProcessId InternalCoordinator::readPublishedProcessId(const std::string& coordinatorName)
{
    ProcessId retVal = 0;
    VTL_TRY
        retVal = Process::readProcessIdFile(Dirs::pathInFolder(getSessionDataFolderPath(), coordinatorName + ".pid"));
    VTL_CATCH
    return retVal;
}

ProcessId InternalCoordinator::readLivePublishedProcessId(const std::string& coordinatorName)
{
    ProcessId retVal = 0;
    VTL_TRY
        const std::string& folderPath = getSessionDataFolderPath();
        if (!folderPath.empty()) {
            retVal = Process::readLiveProcessIdFile(Dirs::pathInFolder(folderPath, coordinatorName + ".pid"));
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::verifyMyPublishedPid()
{
    bool retVal = false;
    VTL_TRY
        // Only another live coordinator's file is a takeover; a missing, empty or stale file is
        // restored.
        const ProcessId publishedProcessId = readLivePublishedProcessId(fCoordinatorName);
        retVal = publishedProcessId == 0 || publishedProcessId == Process::getMyProcessId();
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::restoreMyPid()
{
    bool retVal = false;
    VTL_TRY
        // A look of the loop: the file is looked at without the lock, which is taken only to put
        // it back, and not waited for (a stopped holder must not stall the loop): a later pass
        // tries again. Written and locked before, renamed under the lock, as at start-up: a
        // process that has just taken the name keeps it.
        if (readLivePublishedProcessId(fCoordinatorName) != 0) {
            retVal = true;
            break;
        }
        PreparedProcessIdFile prepared(getSessionDataFolderPath());
        std::string problem;
        bool isPublished = false;
        {
            FolderLock folderLock(getSessionDataFolderPath(), FolderLockWait::None);
            if (folderLock.isHeldByAnother()) {
                break;
            }
            isPublished = readLivePublishedProcessId(fCoordinatorName) == 0 && publishMyPid(prepared, problem);
        }
        if (!problem.empty()) {
            // Said once while it fails: the loop tries again every interval.
            if (!gIsRestoreFailureSaid) {
                gIsRestoreFailureSaid = true;
                LOG_ERROR(Utils::stringWithFormat("cannot publish the process id: %s", problem.c_str()));
            }
            break;
        }
        gIsRestoreFailureSaid = false;
        if (isPublished) {
            publishHowIEnd();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::unpublishMyPid()
{
    bool retVal = false;
    VTL_TRY
        if (!gIsMyPidPublished) {
            retVal = true;
            break;
        }
        gIsMyPidPublished = false;
        // A file that another process has taken over is its file now. The coordinator ends: a lock
        // that a stopped process holds is not waited for, and the file is left to the next look.
        Process::removeProcessIdFile(getMyPidFilePath(), Process::getMyProcessId(),
                                     FolderLockWait::WhileHolderGoesOn);
        if (fIsStartedOnDemand && !describeEndOf(Process::getMyProcessId()).empty()) {
            Dirs::deleteFile(getSessionDataFolderPath() + fCoordinatorName + ".ondemand");
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::publishMainCoordinatorPath()
{
    bool retVal = false;
    VTL_TRY
        const std::string& sysConfigFolderPath = getSysConfigFolderPath();
        if (sysConfigFolderPath.empty()) {
            break;
        }
        const std::string recordName = "mainPath.txt";
        std::string mainPath;
        if (isMainCoordinator()) {
            mainPath = Dirs::getAppPath();
            // The main cycle asks every time: a record that holds the path already stays.
            if (Dirs::fileExists(sysConfigFolderPath + recordName) &&
                Dirs::slurpFile(sysConfigFolderPath + recordName) == mainPath) {
                retVal = true;
                break;
            }
        } else {
            if (Dirs::fileExists(sysConfigFolderPath + recordName)) {
                retVal = true;
                break;
            }
            std::shared_ptr<InternalCoordinator> internalCoordinator;
            ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
            const StringList& appPath =
                internalCoordinator->getResolvedEntryListFromConfigStack("net.vantrel.coordinator.main", "config", "appPath");
            if (!appPath.empty() && Dirs::fileExists(appPath[0])) {
                mainPath = appPath[0];
            } else {
                const StringList& binaries = internalCoordinator->getResolvedEntryListFromConfigStack(
                    "net.vantrel.coordinator.main", "placeholders", "VANTREL_BINARIES");
                if (!binaries.empty() && Dirs::fileExists(binaries[0] + "Vantrel")) {
                    mainPath = binaries[0] + "Vantrel";
                }
            }
            if (mainPath.empty()) {
                break;
            }
        }
        std::string problem;
        if (!writePrivateFile(sysConfigFolderPath, recordName, mainPath, problem)) {
            if (!problem.empty()) {
                LOG_ERROR(problem);
            }
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& InternalCoordinator::getSessionDataPath() const
{
    VTL_TRY
        if (fSessionDataPath.empty()) {
            fSessionDataPath = Dirs::pathInFolder(getSessionDataFolderPath(), fCoordinatorName + "." + "json");
        }
    VTL_CATCH
    return fSessionDataPath;
}

bool InternalCoordinator::writeSessionDataText(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        if (!fIsUpdateSessionData) {
            break;
        }
        // An existing file is never overwritten.
        if (Dirs::exists(getSessionDataPath())) {
            break;
        }
        std::string problem;
        if (!writePrivateFile(getSessionDataFolderPath(), fCoordinatorName + ".json", text, problem)) {
            if (!problem.empty()) {
                LOG_ERROR(problem);
            }
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::destroySessionData()
{
    bool retVal = false;
    VTL_TRY
        const std::string& sessionDataPath = getSessionDataPath();
        if (Dirs::fileExists(sessionDataPath)) {
            Dirs::deleteFile(sessionDataPath);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setIsReportSessionData(bool isUpdateSessionData)
{
    fIsUpdateSessionData = isUpdateSessionData;
    return true;
}

bool InternalCoordinator::writeSessionData()
{
    bool retVal = false;
    VTL_TRY
        // Checked before the map is built: the main cycle asks every time.
        if (!fIsUpdateSessionData || getSessionDataPath().empty() || Dirs::exists(getSessionDataPath())) {
            break;
        }
        OMStoredPtr sysInfo = buildSysInfo();
        if (!sysInfo) {
            break;
        }
        retVal = writeSessionDataText(OMAccessor(sysInfo).stringify());
    VTL_CATCH
    return retVal;
}

namespace {

// The build date as "Jun 15 2024": the compiler pads a one-digit day with a blank.
std::string buildDateText()
{
    std::string date = __DATE__;
    if (date.size() > 4 && date[4] == ' ') {
        date.erase(4, 1);
    }
    return date;
}

// A prompt as a quoted literal with every character escaped.
std::string quotedPrompt(const std::string& prompt)
{
    // Appended piece by piece: gcc's -O3 inlining of "\"" + text + "\"" warns -Wrestrict wrongly.
    std::string quoted(1, '"');
    quoted += Utils::encodeString(prompt, '"', true);
    quoted += '"';
    return quoted;
}

} // namespace

OMStoredPtr InternalCoordinator::buildSysInfo()
{
    OMStoredPtr retVal;
    VTL_TRY
        OMStoredPtr sysInfo = OMStored::mapFactory();
        SANITY_CHECK(sysInfo);
        OMAccessor accessor(sysInfo);
        bool isComplete = true;
        InputStreamConsolePtr inputStreamConsole = std::dynamic_pointer_cast<InputStreamConsole>(fInputStream);
        if (inputStreamConsole) {
            isComplete &= accessor.set("consoleEcho", static_cast<OMInt>(inputStreamConsole->getEchoType()));
        }
        isComplete &= accessor.set("logFile", getLogFilePath());
        isComplete &= accessor.set("logLevel", static_cast<OMInt>(getLogLevel()));
        isComplete &= accessor.set("defaultEngine", fDefaultEngine);
        const std::pair<const char*, OMInt> times[] = {
            {"delayQuitMicroseconds", fDelayQuitMicroseconds},
            {"eventLoopMicroseconds", fEventLoopMicroseconds},
            {"quitReflectorEventLoopForTestsMicroseconds", fQuitReflectorEventLoopForTestsMicroseconds},
            {"eventLoopSleepMicroseconds", fEventLoopSleepMicroseconds},
#ifdef _WIN32
            {"interCoordinatorPipeWaitTimeMicroseconds", getInterCoordinatorPipeWaitTimeMicroseconds()},
#endif
            {"interCoordinatorTestTimeMicroseconds", fInterCoordinatorTestTimeMicroseconds},
            {"maxWaitMessageDropMicroseconds", fMaxWaitMessageDropMicroseconds},
            {"maxWaitPipeReappearMicroseconds", fMaxWaitPipeReappearMicroseconds},
            {"remoteTimeoutMicroseconds", fRemoteTimeoutMicroseconds},
            {"sleepWaitForPipeMicroseconds", fSleepWaitForPipeMicroseconds},
            {"sleepStalledPipeMicroseconds", fSleepStalledPipeMicroseconds},
            {"killStalledPipeMicroseconds", fKillStalledPipeMicroseconds},
            {"defaultTimeoutMicroseconds", fDefaultTimeoutMicroseconds},
            {"testTimeoutMicroseconds", fTestTimeoutMicroseconds},
            {"internalCoordinatorTimesliceMicroseconds", fInternalCoordinatorTimesliceMicroseconds},
        };
        for (const auto& [key, microseconds] : times) {
            isComplete &= accessor.set(key, microseconds);
        }
        isComplete &= accessor.set("coordinatorName", getName());
        const std::pair<const char*, const std::string&> folders[] = {
            {"APP_DIR", Dirs::getAppDirPath()},
            {"APP_PATH", Dirs::getAppPath()},
            {"DESKTOP_DIR", Dirs::getDesktopPath()},
            {"DOCUMENTS_DIR", Dirs::getDocumentsPath()},
            {"HOME_DIR", Dirs::getHomePath()},
            {"LOG_DIR", Dirs::getLogDirPath()},
            {"SYSTEMDATA_DIR", Dirs::getSystemDataPath()},
            {"TMP_DIR", Dirs::getTmpPath()},
            {"USERDATA_DIR", Dirs::getUserDataPath()},
        };
        for (const auto& [key, path] : folders) {
            isComplete &= accessor.set(key, path);
        }
        isComplete &= accessor.set("prompt", quotedPrompt(fPrompt));
        isComplete &= accessor.set("promptContinuation", quotedPrompt(fPromptContinuation));
        // No certificate registry service exists for this build.
        isComplete &= accessor.set("registryURL", std::string());
        OMStoredPtr configStackData = getConfigStackData();
        SANITY_CHECK(configStackData);
        IOMNodePtr iniNode = configStackData;
        isComplete &= accessor.set("ini", iniNode);
        isComplete &= accessor.set("isStageVersion", false);
        isComplete &= accessor.set("buildDate", buildDateText());
        isComplete &= accessor.set("buildTime", std::string(__TIME__));
        isComplete &= accessor.set("isEmbedded", fIsEmbedded);
        isComplete &= accessor.set("pathSeparator", std::string(1, Dirs::PATH_SEPARATOR));
        isComplete &= accessor.set("pipeFolderPath", getPipeFolderPath());
#ifdef _WIN32
        isComplete &= accessor.set("platform", std::string("windows"));
#else
        isComplete &= accessor.set("platform", std::string("linux"));
#endif
        isComplete &= accessor.set("pid", static_cast<OMInt>(Process::getMyProcessId()));
        isComplete &= accessor.set("remoteCoordinatorURL", fRemoteCoordinatorURL);
        isComplete &= accessor.set("scriptFilePath", fScriptFilePath);
        isComplete &= accessor.set("sessionDataFolderPath", getSessionDataFolderPath());
        isComplete &= accessor.set("sessionDataPath", getSessionDataPath());
        isComplete &= accessor.set("version", std::string("0.2.3"));
        isComplete &= accessor.set("buildNumber", static_cast<OMInt>(556));
        isComplete &= accessor.set("isMac", false);
#ifdef _WIN32
        isComplete &= accessor.set("isLinux", false);
        isComplete &= accessor.set("isWindows", true);
#else
        isComplete &= accessor.set("isLinux", true);
        isComplete &= accessor.set("isWindows", false);
#endif
        SANITY_CHECK(isComplete);
        retVal = sysInfo;
    VTL_CATCH
    return retVal;
}

const std::string& InternalCoordinator::getVantrelNodeIniSuffix()
{
    return fVantrelNodeIniSuffix;
}

std::string InternalCoordinator::initVantrelNodeIniSuffix()
{
    std::string retVal;
    VTL_TRY
        fVantrelNodeIniSuffix.clear();
        const char* nodeName = ::getenv("VANTREL_CONFIG_NODE_NAME");
        if (!nodeName) {
            break;
        }
        // The loop-back names are compared as written, before lower-casing.
        std::string name = nodeName;
        if (name.empty() || name == "localhost" || name == "127.0.0.1" || name == "::1") {
            break;
        }
        std::string lowerCaseName = Utils::toLowerCase(name);
        fVantrelNodeIniSuffix = "." + lowerCaseName;
        // Addresses naming this node by its node name are addresses of this host.
        registerLocalHostName(lowerCaseName);
        retVal = lowerCaseName;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
