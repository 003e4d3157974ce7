#include "VtlCoordinator/VtlInternalCoordinator.h"

#include <cstdlib>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// --- Singleton and lifecycle ---
const std::string InternalCoordinator::TYPENAME = "InternalCoordinator";
constinit IObjectPtr InternalCoordinator::fSingletonObj;
bool InternalCoordinator::fIsStarted = false;
bool InternalCoordinator::fIsShuttingDown = false;

IObjectPtr InternalCoordinator::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        if (fSingletonObj) {
            retVal = fSingletonObj;
            break;
        }
        IObjectPtr internalCoordinatorObj(new InternalCoordinator(), InternalCoordinator::deleter);
        SANITY_CHECK(Object::registerObjectID(internalCoordinatorObj));
        fSingletonObj = internalCoordinatorObj;
        retVal = fSingletonObj;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::deleter(InternalCoordinator* internalCoordinator)
{
    VTL_TRY
        SANITY_CHECK(internalCoordinator);
        fIsShuttingDown = true;
        Object::deleter(internalCoordinator);
    VTL_CATCH
}

void InternalCoordinator::deleteClass()
{
    VTL_TRY
        fSingletonObj.reset();
        Object::deleteClass();
    VTL_CATCH
}
// --- end of singleton and lifecycle ---

// --- Folders, session data and node suffix ---
constinit std::string InternalCoordinator::fSessionDataFolderPath;
constinit std::string InternalCoordinator::fVantrelNodeIniSuffix;

const std::string& InternalCoordinator::getSessionDataFolderPath()
{
    VTL_TRY
        if (fSessionDataFolderPath.empty()) {
            fSessionDataFolderPath = Dirs::getUserDataPath() + "net.vantrel" + Dirs::PATH_SEPARATOR + "SessionData" +
                                     Dirs::PATH_SEPARATOR;
            if (!Dirs::dirExists(fSessionDataFolderPath)) {
                SANITY_CHECK(Dirs::mkDir(fSessionDataFolderPath, DirRecurse::RECURSE));
                SANITY_CHECK(Dirs::dirExists(fSessionDataFolderPath));
            }
        }
    VTL_CATCH
    return fSessionDataFolderPath;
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
        retVal = lowerCaseName;
    VTL_CATCH
    return retVal;
}
// --- end of folders, session data and node suffix ---

// --- Scheduling settings, termination and main cycle ---
// --- end of scheduling settings, termination and main cycle ---

// --- Names, GUIDs and host names ---
// --- end of names, GUIDs and host names ---

// --- Addresses, URL map and routing ---
// --- end of addresses, URL map and routing ---

// --- Services and message queue ---
// --- end of services and message queue ---

} // namespace Vtl
