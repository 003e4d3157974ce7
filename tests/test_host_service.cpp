// The host script service and the host scope inside one process, built from the host library's
// own sources: what the tasks around a request do, which the library's functions do not show.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ESSDK/VtlESDLLServiceOM.h"
#include "ESSDK/VtlOMESDLLScope.h"
#include "MessagingSupport.h"
#include "ServiceOMSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlCallNodeAsFunctionForDataReplyTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;

namespace {

// Scheduler passes until the condition holds; false at the deadline.
bool runUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        OMInt budget = 20000;
        Task::runActiveTasks(budget);
    }
    return true;
}

OMStoredPtr functionFrom(const std::string& text, const OMScopePtr& scope)
{
    OMStoredPtr parsed = OMStored::undefinedFactory();
    if (!ParseTask::call(parsed, text)) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<OMStored>(EvalTask::call(parsed, scope, HandleReturnValue::UNWRAP));
}

} // namespace

// A request made by a data-request handler keeps that handler's reply task resident until the
// host answered. However the answer ends (a callback that is no function, a result that does not
// parse, an advance without any report, or a callback that runs), the task completes afterwards:
// nothing stays resident for an entry that was answered or has left the queue.
TEST(HostScriptService, AResidentReplyTaskIsReleasedOnEveryReportAndAdvance)
{
    VtlTest::omCoordinator();
    InternalCoordinator::setScopeFactory(Vtl::scopeFactory);
    std::shared_ptr<ESDLLServiceOM> service = ESDLLServiceOM::getService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(std::dynamic_pointer_cast<OMESDLLScope>(service->getScope()));
    struct Case {
        const char* name;
        const char* callback;
        std::function<void()> answer;
    };
    const std::vector<Case> cases = {
        {"callback no function", "5", [&] { service->reportScriptCompleted("", "1"); }},
        {"result does not parse", "function(r) { 0 }", [&] { service->reportScriptCompleted("", "f(1 2)"); }},
        {"error does not parse", "function(r) { 0 }", [&] { service->reportScriptCompleted("f(1 2)", "1"); }},
        {"advanced without report", "function(r) { 0 }", [&] { EXPECT_TRUE(service->advanceScriptQueue()); }},
        {"answered", "function(r) { 0 }", [&] { service->reportScriptCompleted("", "1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OMScopePtr scope = InternalCoordinator::scopeFactory();
        ASSERT_TRUE(std::dynamic_pointer_cast<OMESDLLScope>(scope));
        OMStoredPtr handler = functionFrom(std::string("function() { evalExtendScript('x', ") + c.callback + "); 1 }", scope);
        ASSERT_TRUE(handler && handler->getType() == OMType::Function);
        TaskPtr replyTask = CallNodeAsFunctionForDataReplyTask::factory(
            handler, false, nullptr, OMNode::resolvedArgumentListFactory(), scope, "", "vtl:///peer/default", 0, 1,
            nullptr, nullptr);
        ASSERT_TRUE(replyTask);
        Task::startTask(replyTask);
        ASSERT_TRUE(runUntil([&] { return service->getScriptQueueSize() == 1; }));
        EXPECT_EQ(service->getScript(), "x");
        // The function has returned; the task waits for the host.
        for (int pass = 0; pass < 20; ++pass) {
            OMInt budget = 20000;
            Task::runActiveTasks(budget);
        }
        EXPECT_FALSE(replyTask->getIsTaskCompleted());
        c.answer();
        EXPECT_TRUE(runUntil([&] { return replyTask->getIsTaskCompleted(); })) << "the reply task stays resident";
        while (service->getScriptQueueSize() > 0) {
            service->advanceScriptQueue();
        }
    }
}

// The factory registry knows the service's class once it is registered, as it knows every other.
TEST(HostScriptService, TheClassHasAFactoryUnderItsTypeName)
{
    VtlTest::omCoordinator();
    ASSERT_TRUE(ESDLLServiceOM::registerDeregisterClass(RegisterDeregister::REGISTER));
    FactoryWrapperClass factory = Object::getFactory("ESDLLServiceOM");
    ASSERT_FALSE(factory.wrappedFactoryIsNull());
    EXPECT_TRUE(ESDLLServiceOM::registerDeregisterClass(RegisterDeregister::DEREGISTER));
    EXPECT_TRUE(Object::getFactory("ESDLLServiceOM").wrappedFactoryIsNull());
}
