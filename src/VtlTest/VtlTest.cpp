#include "VtlTest/VtlTest.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlObjectTestHost.h"

namespace Vtl {

int32_t Test::fIsRunningTest = 0;

namespace {

// Object::test finds the per-object check of the object's class through this.
class ObjectTestHost : public IObjectTestHost {
public:
    ObjectTestHost() { IObjectTestHost::install(this); }
    bool isRunningTests() const override { return Test::isRunningTests(); }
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

ObjectTestHost fObjectTestHost;

} // namespace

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
