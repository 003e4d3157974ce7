#ifndef VTL_FUZZ_SUPPORT_H
#define VTL_FUZZ_SUPPORT_H

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "MessagingSupport.h"
#include "TaskProbe.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace VtlFuzz {

// Once per process: the classes that rebuild objects, the loop-back host names and the
// coordinator, with the log quiet (every failure of bad input is logged, and the fuzzer makes
// millions).
inline void initOnce()
{
    static bool isInitialized = [] {
        Vtl::setLogLevel(0);
        VtlTest::registerMessagingClasses();
        VtlTest::registerLoopBackHostNames();
        Vtl::InternalCoordinator::factory();
        return true;
    }();
    (void)isInitialized;
}

// What a parsed script left, evaluated in a scope of its own by a task whose timeout ends endless
// loops and deep recursion.
struct ScriptRun {
    bool isCompleted = false;
    bool isTimedOut = false;
    Vtl::IOMNodePtr result;
    Vtl::OMScopePtr scope;
};

inline ScriptRun runScript(const Vtl::OMStoredPtr& node, Vtl::OMInt timeoutMicroseconds)
{
    ScriptRun run;
    run.scope = Vtl::OMScope::factory();
    VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make(timeoutMicroseconds);
    task->body = [&](VtlTest::ProbeTask& self) {
        node->eval_yielding(self.self(), run.result, run.scope, Vtl::HandleReturnValue::UNWRAP);
    };
    task->runToCompletion();
    run.isCompleted = task->getIsTaskCompleted();
    run.isTimedOut = task->getIsTimedOut();
    return run;
}

// Only values of data round-trip: the reader goes through the script parser, so a text that is no
// data (a name, an operation) reads as an expression, which has no data text of its own.
inline bool holdsOnlyData(const Vtl::IOMNodePtr& node, int depth = 0)
{
    if (!node || depth > 64) {
        return false;
    }
    switch (node->getType()) {
    case Vtl::OMType::Expression:
    case Vtl::OMType::Function:
        return false;
    case Vtl::OMType::Array:
        for (size_t i = 0; i < node->getSize(); ++i) {
            if (!holdsOnlyData(node->getOMNode(i), depth + 1)) {
                return false;
            }
        }
        return true;
    case Vtl::OMType::Map:
        for (const std::string& key : node->getMapKeys()) {
            if (!holdsOnlyData(node->getOMNode(key), depth + 1)) {
                return false;
            }
        }
        return true;
    default:
        return true;
    }
}

// The same data, type included, -0.0 is not 0.0, and containers hold the same members under the
// same keys. A Float holding NaN and the NaN value have one text, "NaN", which reads as the NaN
// value: the two are the same data.
inline bool sameData(const Vtl::IOMNodePtr& a, const Vtl::IOMNodePtr& b, int depth = 0)
{
    if (!a || !b || depth > 64) {
        return !a && !b;
    }
    if (a->getType() != b->getType()) {
        return a->getType() == Vtl::OMType::Float && std::isnan(a->getFloat()) && b->getType() == Vtl::OMType::NaN;
    }
    switch (a->getType()) {
    case Vtl::OMType::Int:
        return a->getInt() == b->getInt();
    case Vtl::OMType::Float: {
        const double x = a->getFloat();
        const double y = b->getFloat();
        return (x == y && std::signbit(x) == std::signbit(y)) || (std::isnan(x) && std::isnan(y));
    }
    case Vtl::OMType::Array:
        if (a->getSize() != b->getSize()) {
            return false;
        }
        for (size_t i = 0; i < a->getSize(); ++i) {
            if (!sameData(a->getOMNode(i), b->getOMNode(i), depth + 1)) {
                return false;
            }
        }
        return true;
    case Vtl::OMType::Map: {
        Vtl::StringList keys = a->getMapKeys();
        if (keys.size() != b->getMapKeys().size()) {
            return false;
        }
        for (const std::string& key : keys) {
            if (!sameData(a->getOMNode(key), b->getOMNode(key), depth + 1)) {
                return false;
            }
        }
        return true;
    }
    default:
        return a->toString() == b->toString();
    }
}

// A broken promise of the code under test: the fuzzer keeps the input that shows it.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

} // namespace VtlFuzz

#endif
