#ifndef VTL_TEST_VALUE_SUPPORT_H
#define VTL_TEST_VALUE_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestSupport.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace VtlTest {

// Every test that builds values ends with as many stored nodes alive as it began with: a node
// kept alive by a cycle of shared pointers shows up here.
class ValueTest : public ::testing::Test {
protected:
    void SetUp() override { fCountAtStart = Vtl::OMStored::getOMStoredCount(); }
    void TearDown() override { EXPECT_EQ(Vtl::OMStored::getOMStoredCount(), fCountAtStart) << "stored nodes leaked"; }

private:
    Vtl::OMInt fCountAtStart = 0;
};

// An expression node whose text is given: enough for the values that hold one.
class TextExpression : public Vtl::OMExpression {
public:
    explicit TextExpression(std::string text) : fText(std::move(text)) {}
    static Vtl::OMExpressionPtr make(const std::string& text) { return std::make_shared<TextExpression>(text); }

    void get_yielding(const Vtl::TaskPtr&, Vtl::IOMNodePtr& result, Vtl::AccessType, const Vtl::OMScopePtr&,
                      Vtl::ScriptPhase) const override
    {
        result = nullptr;
    }
    void set_yielding(const Vtl::TaskPtr&, bool& success, Vtl::IOMNodePtr&, const Vtl::OMScopePtr&,
                      Vtl::ScriptPhase) override
    {
        success = false;
    }
    int getExpressionType() const override { return 0; }
    bool scanForLocalVariables(const Vtl::FunctionSignaturePtr&, bool&) const override { return true; }

    std::string toString() const override { return fText; }
    size_t hash() const override { return std::hash<std::string>()(fText); }
    bool operator==(const Vtl::OMExpression& other) const override { return fText == other.toString(); }
    bool operator<(const Vtl::OMExpression& other) const override { return fText < other.toString(); }

private:
    std::string fText;
};

// Runs the body on a thread with the host's smallest stack (512 KiB) and waits for it.
inline void runOnHostSizedStack(const std::function<void()>& body)
{
    runOnSmallStack(body, 512 * 1024);
}

} // namespace VtlTest

#endif
