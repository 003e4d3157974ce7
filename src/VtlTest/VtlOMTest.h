#ifndef VTL_OM_TEST_H
#define VTL_OM_TEST_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks the script language as a whole: JSON-like literals and documents through nodes,
// accessors and reference paths; the parser's literals, operators, folding and refusals;
// evaluation in scopes; function definitions and calls; and the release test scripts, each of
// which must return "success" ("mustFail.vql": "mustFail").
class OMTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    virtual bool test_expressions();
    virtual bool test_functions();
    virtual bool test_json();
    virtual bool test_parser();
    virtual bool test_scripts();
    ~OMTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool test() override;

private:
    OMTest() = default;

    // The steps of each check; the check itself compares the live node count once they have
    // released their nodes.
    bool jsonSteps();
    bool parserSteps();
    bool expressionsSteps();
    bool functionsSteps();

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
