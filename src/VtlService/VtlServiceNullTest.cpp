/*
 * Generates the null service's tests from one shared macro, adding no check by hand.
 */
#include "VtlService/VtlServiceNullTest.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlServiceNull.h"

namespace Vtl {

VTL_SINGLETON_SERVICE_TEST(ServiceNullTest, ServiceNull, serviceNull, "null")

} // namespace Vtl
