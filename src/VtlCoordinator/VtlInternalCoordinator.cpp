#include "VtlCoordinator/VtlInternalCoordinator.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// --- Singleton and lifecycle ---
// --- end of singleton and lifecycle ---

// --- Folders, session data and node suffix ---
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
