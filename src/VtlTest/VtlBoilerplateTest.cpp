/*
 * Supplies two stub tests that pass without examining anything, one plain and one for a class
 * type; their methods record in fTestType which kind of check ran.
 */
#include "VtlTest/VtlBoilerplateTest.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

const std::string BoilerplateTest::TEST_NAME = "BoilerplateTest";
TestPtr BoilerplateTest::fSingleton;

TestPtr BoilerplateTest::factory()
{
    VTL_TRY
        if (!fSingleton) {
            // Built with new because the constructor is private, out of reach for
            // std::make_shared.
            fSingleton = TestPtr(new BoilerplateTest());
        }
    VTL_CATCH
    return fSingleton;
}

bool BoilerplateTest::test()
{
    fTestType |= REPORT_OTHER_TEST;
    return true;
}

VTL_CLASS_TEST_FACTORY(BoilerplateClassTest, Boilerplate)

bool BoilerplateClassTest::classTest()
{
    fTestType |= REPORT_CLASS_TEST;
    return true;
}

bool BoilerplateClassTest::objectTest(ConstIObjectPtr obj)
{
    fTestType |= REPORT_OBJECT_TEST;
    return true;
}

} // namespace Vtl
