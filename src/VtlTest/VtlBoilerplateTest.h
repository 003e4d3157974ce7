#ifndef VTL_BOILERPLATE_TEST_H
#define VTL_BOILERPLATE_TEST_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// The smallest complete plain test: it passes whenever the framework works.
class BoilerplateTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    const std::string& name() const override { return TEST_NAME; }
    bool test() override;

private:
    BoilerplateTest() = default;

    static TestPtr fSingleton;
};

// The smallest complete class test, of a class type name that no runtime class has.
class BoilerplateClassTest : public virtual ClassTest {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

private:
    BoilerplateClassTest() : ClassTest(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
