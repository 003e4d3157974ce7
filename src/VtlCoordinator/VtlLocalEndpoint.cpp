/*
 * Keeps a process-wide endpoint pointer that install replaces without taking ownership of the
 * object.
 */
#include "VtlCoordinator/VtlLocalEndpoint.h"

namespace Vtl {

namespace {

ILocalEndpoint* gEndpoint = nullptr;

} // namespace

ILocalEndpoint* ILocalEndpoint::get()
{
    return gEndpoint;
}

void ILocalEndpoint::install(ILocalEndpoint* endpoint)
{
    gEndpoint = endpoint;
}

} // namespace Vtl
