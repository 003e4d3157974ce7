#ifndef VTL_FUZZ_SUPPORT_H
#define VTL_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>

#include "MessagingSupport.h"
#include "VtlLogger/VtlLogger.h"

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

// A broken promise of the code under test: the fuzzer keeps the input that shows it.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

} // namespace VtlFuzz

#endif
