#ifndef VTL_OBJECT_TEST_HOST_H
#define VTL_OBJECT_TEST_HOST_H

#include "VtlObject/VtlObject.h"

namespace Vtl {

// The self-tests sit above every class they test: they install the per-object check that
// Object::test runs. Without them there is nothing to check.
class IObjectTestHost {
public:
    virtual ~IObjectTestHost() = default;

    static IObjectTestHost* get() { return fInstalledHost; }
    static void install(IObjectTestHost* host) { fInstalledHost = host; }

    // True while a test body runs.
    virtual bool isRunningTests() const = 0;
    // True when the object passes its class's per-object checks.
    virtual bool objectTest(const ConstIObjectPtr& obj) = 0;

private:
    static inline IObjectTestHost* fInstalledHost = nullptr;
};

} // namespace Vtl

#endif
