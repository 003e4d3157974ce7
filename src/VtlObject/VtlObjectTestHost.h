#ifndef VTL_OBJECT_TEST_HOST_H
#define VTL_OBJECT_TEST_HOST_H

#include <memory>
#include <string>

#include "VtlObject/VtlObject.h"

namespace Vtl {

// The per-object check of a class, which Object::test runs on a live object of the class.
class IObjectTest {
public:
    virtual ~IObjectTest() = default;
    // True when the object passes its class's per-object checks.
    virtual bool objectTest(ConstIObjectPtr obj) = 0;
};

// The self-tests sit above every class they test: they install this, through which Object::test
// finds the check of an object's class. Without them there is nothing to check.
class IObjectTestHost {
public:
    virtual ~IObjectTestHost() = default;

    static IObjectTestHost* get() { return fInstalledHost; }
    static void install(IObjectTestHost* host) { fInstalledHost = host; }

    // True while a test body runs.
    virtual bool isRunningTests() const = 0;
    // The check registered for the type name; null (with an error) when there is none.
    virtual std::shared_ptr<IObjectTest> getClassTest(const std::string& classTypeName) = 0;

private:
    static inline IObjectTestHost* fInstalledHost = nullptr;
};

} // namespace Vtl

#endif
