#ifndef VTL_TEST_H
#define VTL_TEST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "VtlObject/VtlObject.h"
#include "VtlObject/VtlObjectTestHost.h"

namespace Vtl {

class Test;
class ClassTest;
typedef std::shared_ptr<Test> TestPtr;
typedef std::shared_ptr<const Test> ConstTestPtr;
typedef std::shared_ptr<ClassTest> ClassTestPtr;

// Makes (once) and returns the one instance of a test class.
typedef TestPtr (*TestFactoryFtnPtr)();

// One test's result in the last run of the whole suite.
struct TestOutcome {
    std::string name;
    bool isPassed = false;
};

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
    // Runs the body between setup and teardown; true when all three passed. Inside a running
    // body it does nothing and gives true.
    virtual bool run();
    // The test body: true when every check passed.
    virtual bool test() = 0;

    int32_t getTestType() const { return fTestType; }

    // Appends the test to the suite (a class test is also entered under its class type name).
    static bool registerTest(const TestPtr& test);
    // Calls each factory in order and registers what it gives; false at the first factory that
    // gives nothing (nothing after it is registered) or when a registration failed.
    static bool registerTests(const std::vector<TestFactoryFtnPtr>& factories);
    // Runs every registered test; true when every one passed. Logs one summary line,
    // "self-tests: N passed, M failed" followed by ": " and the failed names, and at the note
    // level "self-test passed: NAME" for each test that passed. Inside a running body it runs
    // nothing and gives false.
    static bool runAll();
    // The results of the last runAll, in the order the tests ran.
    static const std::vector<TestOutcome>& getLastOutcomes();
    // True while a test body runs.
    static bool isRunningTests() { return fIsRunningTest != 0; }
    // Called by run for a body that failed; a place for a debugger's breakpoint.
    static void reportTestFailed(const ConstTestPtr& test);
    static const std::vector<TestPtr>& getTests() { return tests(); }
    // Empties the suite and the class tests (programs that register tests of their own).
    static void clearRegistry();

protected:
    Test() = default;

    // The bits of the kinds of check the body ran; only ever grows.
    int32_t fTestType = 0;

    // Raised by one while a test body runs.
    static int32_t fIsRunningTest;

private:
    // Made on first use: tests may register from any file's static initialisation.
    static std::vector<TestPtr>& tests();
    static std::vector<TestOutcome>& lastOutcomes();
    static void logSummary(const std::vector<TestOutcome>& outcomes);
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
    friend class Test;

    const std::string fClassTypeName;

    typedef std::unordered_map<std::string, ClassTestPtr> ClassTestMap;
    // Made on first use: class tests may register from any file's static initialisation.
    static ClassTestMap& classTests();
};

// The factories of every test of the suite, in the order of registration.
extern const std::vector<TestFactoryFtnPtr> gTestFactoryFtnList;

// The list InternalCoordinator::registerTests registers: gTestFactoryFtnList unless a program's
// own test has put another in its place (an empty vector puts the suite's own back).
const std::vector<TestFactoryFtnPtr>& getTestFactoryFtnList();
void setTestFactoryFtnListForTesting(const std::vector<TestFactoryFtnPtr>& factories);

} // namespace Vtl

// The statics and the singleton factory of a test, and of a class test (Test checks Class) with its
// check that the two type names agree. Macros, not templates, because a failed check logs the checked
// text and the function as written: each test must still name its own classes there.
#define VTL_TEST_FACTORY(Test)                                                                                         \
    const std::string Test::TEST_NAME = #Test;                                                                         \
    TestPtr Test::fSingleton;                                                                                          \
                                                                                                                       \
    TestPtr Test::factory()                                                                                            \
    {                                                                                                                  \
        VTL_TRY                                                                                                        \
            if (!fSingleton) {                                                                                         \
                fSingleton = TestPtr(new Test());                                                                      \
            }                                                                                                          \
        VTL_CATCH                                                                                                      \
        return fSingleton;                                                                                             \
    }

#define VTL_CLASS_TEST_FACTORY(Test, Class)                                                                            \
    const std::string Test::CLASS_TYPENAME = #Class;                                                                   \
    VTL_TEST_FACTORY(Test)

#define VTL_CLASS_TEST_VERIFY_TYPE_NAMES(Test, Class)                                                                  \
    bool Test::classTest_verifyTypeNames()                                                                             \
    {                                                                                                                  \
        bool retVal = false;                                                                                           \
        VTL_TRY                                                                                                        \
            SANITY_CHECK(Class::TYPENAME == Test::CLASS_TYPENAME);                                                     \
            retVal = true;                                                                                             \
        VTL_CATCH                                                                                                      \
        return retVal;                                                                                                 \
    }

#endif
