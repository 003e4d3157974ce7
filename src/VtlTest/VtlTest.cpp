/*
 * Runs the library's self-tests and remembers how they ended. registerTest puts each test in the
 * suite's list and a class test also in a map by class type name; runAll walks a copy of the list,
 * calls run on each test, collects the outcomes and has logSummary report them. run raises the
 * shared counter fIsRunningTest around the test body, and both run and runAll look at that counter
 * to keep a body from starting a second round. A small host object, installed during static
 * initialisation, lets the object code reach the map of class tests.
 */
#include "VtlTest/VtlTest.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlObjectTestHost.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

int32_t Test::fIsRunningTest = 0;

namespace {

// Lowers the nesting counter again however the body ends.
class RunningTestScope {
public:
    explicit RunningTestScope(int32_t& counter) : fCounter(counter) { ++fCounter; }
    ~RunningTestScope() { --fCounter; }
    // A copy would lower the counter a second time: 1 would go to 0 and then to -1, and any value
    // but 0 reads as a body still running.
    RunningTestScope(const RunningTestScope&) = delete;
    RunningTestScope& operator=(const RunningTestScope&) = delete;

private:
    int32_t& fCounter;
};

// Object::test finds the per-object check of the object's class through this.
class ObjectTestHost : public IObjectTestHost {
public:
    ObjectTestHost() { IObjectTestHost::install(this); }
    bool isRunningTests() const override { return Test::isRunningTests(); }
    // The result is set only after the lookup has worked, so a type name without a class test ends
    // in a null pointer. The pointer handed out shares ownership with the map.
    std::shared_ptr<IObjectTest> getClassTest(const std::string& objectTypeName) override
    {
        std::shared_ptr<IObjectTest> retVal;
        VTL_TRY
            ASSIGN_TYPED(ClassTest, classTest, ClassTest::getClassTest(objectTypeName));
            retVal = classTest;
        VTL_CATCH
        return retVal;
    }
};

// Exists for its constructor, which installs it. It has static lifetime because the installed
// pointer must outlive every object that asks for its test.
ObjectTestHost fObjectTestHost;

} // namespace

std::vector<TestPtr>& Test::tests()
{
    // Allocated and never deleted, so code that runs during static destruction still finds the
    // list. The outcomes and the map of class tests are kept the same way.
    static std::vector<TestPtr>* fTests = new std::vector<TestPtr>();
    return *fTests;
}

std::vector<TestOutcome>& Test::lastOutcomes()
{
    static std::vector<TestOutcome>* fLastOutcomes = new std::vector<TestOutcome>();
    return *fLastOutcomes;
}

// The reference stays good for the life of the program, but its content does not: the next runAll
// and clearRegistry empty it. Copy the list to compare two runs.
const std::vector<TestOutcome>& Test::getLastOutcomes()
{
    return lastOutcomes();
}

void Test::clearRegistry()
{
    // The suite and the map go together, or getClassTest would still find tests that runAll no
    // longer runs. The test factories keep their instances, so registering again brings back the
    // same objects with the fTestType bits they have gathered.
    tests().clear();
    ClassTest::classTests().clear();
    lastOutcomes().clear();
}

void Test::reportTestFailed(const ConstTestPtr& test)
{
}

bool Test::registerTest(const TestPtr& test)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(test);
        // Null for a test that is not a class test; such a test goes into the list only.
        ClassTestPtr classTest = std::dynamic_pointer_cast<ClassTest>(test);
        if (classTest) {
            if (classTest->classTypeName().empty()) {
                LOG_ERROR("classTypeName is empty");
                // Caught before either store is touched, so a refused class test is in neither.
                // The break leaves the VTL_TRY block with retVal still false.
                break;
            }
            ClassTest::registerClassTest(classTest);
        }
        // The list keeps duplicates, unlike the map: a test registered twice runs twice, while the
        // map holds just the latest test for a type name.
        tests().push_back(test);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Test::registerTests(const std::vector<TestFactoryFtnPtr>& factories)
{
    bool retVal = false;
    VTL_TRY
        bool allOK = true;
        // A break inside the loop leaves only the loop; the flag carries the reason out to the
        // break that leaves the VTL_TRY block.
        bool isFactoryMissing = false;
        for (TestFactoryFtnPtr factory : factories) {
            TestPtr test = factory ? factory() : TestPtr();
            if (!test) {
                LOG_ERROR("no test");
                isFactoryMissing = true;
                break;
            }
            if (!registerTest(test)) {
                // A refused test does not stop the others: with the second of three refused, the
                // first and third are registered and the result is false.
                allOK = false;
            }
        }
        if (isFactoryMissing) {
            break;
        }
        SANITY_CHECK(allOK);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Test::run()
{
    bool retVal = false;
    VTL_TRY
        if (fIsRunningTest != 0) {
            // A nested call gives true so that it does not fail the body it is called from.
            retVal = true;
            break;
        }
        // When setup fails the run ends here, with neither the body nor teardown called.
        SANITY_CHECK(setup());
        bool isBodyPassed = false;
        {
            // The inner block ends the scope before teardown, so isRunningTests is already false
            // there and in reportTestFailed, also when the body throws.
            RunningTestScope runningTest(fIsRunningTest);
            isBodyPassed = test();
        }
        if (!isBodyPassed) {
            // shared_from_this needs a test that a shared_ptr owns, as the test factories make it.
            // After a failed body the run goes on to teardown.
            reportTestFailed(shared_from_this());
            LOG_ERROR("test failed " + name());
        }
        SANITY_CHECK(teardown());
        // A failed body fails the run: callers count what run gives.
        retVal = isBodyPassed;
    VTL_CATCH
    return retVal;
}

void Test::logSummary(const std::vector<TestOutcome>& outcomes)
{
    size_t passedCount = 0;
    std::string failedNames;
    for (const TestOutcome& outcome : outcomes) {
        if (outcome.isPassed) {
            ++passedCount;
        } else {
            // The first name brings the colon, later ones a comma: with A passed and B and C
            // failed the line ends in "1 passed, 2 failed: B, C".
            failedNames += (failedNames.empty() ? ": " : ", ") + outcome.name;
        }
    }
    const size_t failedCount = outcomes.size() - passedCount;
    std::string summary = Utils::stringWithFormat("self-tests: %zu passed, %zu failed", passedCount, failedCount) +
                          failedNames;
    if (failedCount > 0) {
        LOG_ERROR(summary);
    } else if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
        LOG_NOTE(summary);
    }
}

bool Test::runAll()
{
    bool retVal = false;
    std::vector<TestOutcome>& outcomes = lastOutcomes();
    if (fIsRunningTest != 0) {
        // Left before the outcomes are cleared, so a call from inside a body does not wipe what
        // the outer run has collected.
        return false;
    }
    outcomes.clear();
    // A copy: a test body may register further tests.
    const std::vector<TestPtr> suite = tests();
    if (suite.empty()) {
        // An empty suite counts as passed and logs no summary.
        return true;
    }
    // Lives outside the VTL_TRY block so that the code after it can tell how far the loop came.
    size_t next = 0;
    VTL_TRY
        bool allOK = true;
        for (; next < suite.size(); ++next) {
            TestPtr test = suite[next];
            TestOutcome outcome;
            outcome.name = test->name();
            outcome.isPassed = test->run();
            // Read after run because the body sets the bits; a body that reported no kind of check
            // fails even when it gave true.
            if (test->getTestType() == 0) {
                LOG_ERROR("fTestType not set. Missing REPORT_OTHER_TEST, REPORT_CLASS_TEST or REPORT_OBJECT_TEST statement");
                outcome.isPassed = false;
            }
            allOK = allOK && outcome.isPassed;
            // A failure is named by the summary; a pass has this line, so the log names every test.
            if (outcome.isPassed && getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                LOG_NOTE("self-test passed: " + outcome.name);
            }
            // Added before next moves on, so the number of outcomes equals next at the top of the
            // loop. If the test at index 2 of 5 throws, outcomes 0 and 1 are present and the loop
            // at the end adds 2, 3 and 4.
            outcomes.push_back(outcome);
        }
        logSummary(outcomes);
        // When this fails, next has already reached the end of the suite, so the part for an
        // exception is skipped and the summary is not logged twice.
        SANITY_CHECK(allOK);
        retVal = true;
    VTL_CATCH
    if (next < suite.size()) {
        // An exception ended the run: the test it came from and those not run count as failed.
        for (; next < suite.size(); ++next) {
            outcomes.push_back(TestOutcome{suite[next] ? suite[next]->name() : std::string(), false});
        }
        logSummary(outcomes);
    }
    return retVal;
}

ClassTest::ClassTestMap& ClassTest::classTests()
{
    static ClassTestMap* fClassTests = new ClassTestMap();
    return *fClassTests;
}

bool ClassTest::test()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(classTest());
        retVal = true;
    VTL_CATCH
    return retVal;
}

void ClassTest::registerClassTest(const ClassTestPtr& test)
{
    VTL_TRY
        SANITY_CHECK(test);
        const std::string& classTypeName = test->classTypeName();
        SANITY_CHECK(! classTypeName.empty());
        classTests()[classTypeName] = test;
    VTL_CATCH
}

ClassTestPtr ClassTest::getClassTest(const std::string& classTypeName)
{
    ClassTestPtr retVal;
    VTL_TRY
        ClassTestMap& fClassTests = classTests();
        auto iter = fClassTests.find(classTypeName);
        SANITY_CHECK(iter != fClassTests.end());
        retVal = iter->second;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
