#ifndef VTL_TEST_H
#define VTL_TEST_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "VtlObject/VtlObject.h"
#include "VtlObject/VtlObjectTestHost.h"

namespace Vtl {

class Test;
class ClassTest;
typedef std::shared_ptr<Test> TestPtr;
typedef std::shared_ptr<ClassTest> ClassTestPtr;

// A self-test of the running library. Every test class has one instance, made by its static
// factory.
class Test : public virtual std::enable_shared_from_this<Test> {
public:
    // The kinds of check a test body performed, ORed into fTestType.
    static constexpr int32_t REPORT_OBJECT_TEST = 1;
    static constexpr int32_t REPORT_CLASS_TEST = 2;
    static constexpr int32_t REPORT_OTHER_TEST = 4;

    virtual bool setup() { return true; }
    virtual bool teardown() { return true; }
    virtual ~Test() = default;
    virtual const std::string& name() const = 0;
    // The test body: true when every check passed.
    virtual bool test() = 0;

    // True while a test body runs.
    static bool isRunningTests() { return fIsRunningTest != 0; }

protected:
    Test() = default;

    int32_t fTestType = 0;

    // Raised by one while a test body runs.
    static int32_t fIsRunningTest;
};

// The test of one registrable runtime class: a class-level check, and an object-level check that
// Object::test runs on a live object of the class.
class ClassTest : public virtual Test, public virtual IObjectTest {
public:
    ~ClassTest() override = default;
    virtual bool classTest() = 0;
    virtual const std::string& classTypeName() const { return fClassTypeName; }
    // True when the object passes its class's per-object checks.
    bool objectTest(ConstIObjectPtr obj) override = 0;
    bool test() override;

    // Enters the test under its class type name, replacing an earlier test of that name.
    static void registerClassTest(const ClassTestPtr& test);
    // The test registered for the type name; null (with an error) when there is none.
    static ClassTestPtr getClassTest(const std::string& classTypeName);

protected:
    explicit ClassTest(const std::string& classTypeName) : fClassTypeName(classTypeName) {}

private:
    const std::string fClassTypeName;

    typedef std::unordered_map<std::string, ClassTestPtr> ClassTestMap;
    // Made on first use: class tests may register from any file's static initialisation.
    static ClassTestMap& classTests();
};

} // namespace Vtl

#endif
