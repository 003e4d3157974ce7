/*
 * Tests ServicePing through the shared singleton-service macro, which is given the short name
 * "ping".
 */
#include "VtlService/VtlServicePingTest.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlServicePing.h"

namespace Vtl {

VTL_SINGLETON_SERVICE_TEST(ServicePingTest, ServicePing, servicePing, "ping")

} // namespace Vtl
