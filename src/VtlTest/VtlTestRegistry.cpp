// The suite's factory table and its registration at coordinator start-up. The table holds the
// tests that exist; each further one takes its place in this order when it is built.

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlIniTest.h"
#include "VtlObject/VtlGUIDClassTest.h"
#include "VtlTest/VtlBoilerplateTest.h"
#include "VtlTest/VtlTest.h"
#include "VtlUtils/VtlDirsTest.h"
#include "VtlUtils/VtlUtilsTest.h"

namespace Vtl {

const std::vector<TestFactoryFtnPtr> gTestFactoryFtnList = {
    &BoilerplateTest::factory,
    &BoilerplateClassTest::factory,
    &DirsTest::factory,
    &GUIDTest::factory,
    &IniTest::factory,
    &UtilsTest::factory,
};

namespace {

std::vector<TestFactoryFtnPtr>& factoryListForTesting()
{
    static std::vector<TestFactoryFtnPtr>* fList = new std::vector<TestFactoryFtnPtr>();
    return *fList;
}

} // namespace

const std::vector<TestFactoryFtnPtr>& getTestFactoryFtnList()
{
    const std::vector<TestFactoryFtnPtr>& replacement = factoryListForTesting();
    return replacement.empty() ? gTestFactoryFtnList : replacement;
}

void setTestFactoryFtnListForTesting(const std::vector<TestFactoryFtnPtr>& factories)
{
    factoryListForTesting() = factories;
}

bool InternalCoordinator::registerTests()
{
    return Test::registerTests(getTestFactoryFtnList());
}

} // namespace Vtl
