// VQL script text: parsed, and when it parses, evaluated in a task whose short timeout ends
// endless loops and deep recursion. Nothing that the script made may outlive it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlLimits.h"

namespace {

// Long enough for the seeds to finish, short enough that an endless loop costs little.
constexpr Vtl::OMInt kEvalTimeoutMicroseconds = 5 * 1000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    // The result's text is written outside the task's time: a value that holds one array on 2^n
    // paths is written up to this bound, well within the fuzzer's time and memory per input.
    static const bool isTextBounded = Vtl::Limits::set(Vtl::Limit::MAX_STRING_LENGTH, 1 << 20);
    (void)isTextBounded;
    const std::string script(reinterpret_cast<const char*>(data), size);
    const Vtl::OMInt storedBefore = Vtl::OMStored::getOMStoredCount();
    {
        Vtl::OMStoredPtr node = Vtl::OMStored::undefinedFactory();
        if (Vtl::ParseTask::call(node, script)) {
            const VtlFuzz::ScriptRun run = VtlFuzz::runScript(node, kEvalTimeoutMicroseconds);
            if (!run.isCompleted) {
                VtlFuzz::fail("an evaluation did not end within its task's timeout");
            }
            if (run.result) {
                run.result->toString();
            }
        }
    }
    if (Vtl::OMStored::getOMStoredCount() != storedBefore) {
        VtlFuzz::fail("stored nodes of a script outlived it");
    }
    return 0;
}
