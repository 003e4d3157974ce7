/*
 * Times two things in the script runtime: whole programs run to their result, and the bare cost of
 * a resumable call. The program cases share one function that parses before the timed loop, so
 * only evaluation is measured. The call case bypasses the parser and drives a resumable frame
 * directly on a stub task.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "VqlPrograms.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"

using namespace Vtl;

namespace {

// One program of bench/vql/, parsed once, evaluated per iteration in a task with the normal
// timeslice.
void BM_VqlProgram(benchmark::State& state, const std::string& name)
{
    OMStoredPtr program = VtlBench::parseVql(VtlBench::vqlProgramText(name));
    if (!program) {
        state.SkipWithError("parse failed");
        return;
    }
    size_t timeslices = 0;
    for (auto _ : state) {
        std::string result = VtlBench::runVql(name, program, &timeslices);
        // An empty result counts as failure. SkipWithError does not leave the loop by itself, so
        // the break must follow it.
        if (result.empty()) {
            state.SkipWithError("no result");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["timeslices"] = (double)timeslices;
}

// The second argument only labels the case in the report; the string selects the program.
BENCHMARK_CAPTURE(BM_VqlProgram, fib, std::string("fib"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VqlProgram, loop, std::string("loop"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VqlProgram, concat, std::string("concat"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VqlProgram, map, std::string("map"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VqlProgram, array, std::string("array"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VqlProgram, json, std::string("json"))->Unit(benchmark::kMillisecond);

// A resumable call that completes in its first entry: one frame pushed and released.
class FrameProbeTask : public virtual Task {
public:
    FrameProbeTask() : Task("FrameProbeTask", -2, nullptr) {}
    void timeslice() override {}
};

void leafCall_yielding(const TaskPtr& task, int& result)
{
    struct LocalVariableState : public virtual OMFunctionState {
        int value = 0;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // The single step, at resume point 0, adds one to the result and marks the frame done,
        // which ends this loop.
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                ++result;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void BM_ResumableCallCompletingAtOnce(benchmark::State& state)
{
    // Made once outside the timed loop, so its construction is not counted.
    TaskPtr task(new FrameProbeTask());
    int result = 0;
    for (auto _ : state) {
        leafCall_yielding(task, result);
    }
    benchmark::DoNotOptimize(result);
}
BENCHMARK(BM_ResumableCallCompletingAtOnce);

} // namespace
