#ifndef VTL_BENCH_VQL_PROGRAMS_H
#define VTL_BENCH_VQL_PROGRAMS_H

// The VQL programs of bench/vql/ and how the runtime runs them: parsed once, then evaluated in a
// task that gets the coordinator's normal timeslice again and again until it completes (so every
// program also suspends and resumes all the way through).

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"

namespace VtlBench {

inline const std::vector<std::string>& vqlProgramNames()
{
    static const std::vector<std::string> names = {"fib", "loop", "concat", "map", "array", "json"};
    return names;
}

inline std::string vqlProgramText(const std::string& name)
{
    std::ifstream in(std::string(VTL_BENCH_VQL_DIR) + "/" + name + ".vql", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Evaluates a parsed program in a fresh global scope; without a timeout, like a script the host
// runs to its end.
class VqlRunTask : public virtual Vtl::Task {
public:
    static std::shared_ptr<VqlRunTask> make(const Vtl::OMStoredPtr& program)
    {
        std::shared_ptr<VqlRunTask> task(new VqlRunTask(program));
        Vtl::Task::registerTask(task);
        return task;
    }
    void timeslice() override
    {
        Vtl::TaskPtr self = shared_from_this();
        fProgram->eval_yielding(self, fResult, fScope, Vtl::HandleReturnValue::UNWRAP);
    }

    Vtl::OMStoredPtr fProgram;
    Vtl::OMScopePtr fScope;
    Vtl::IOMNodePtr fResult;
    size_t fTimeslices = 0;

protected:
    explicit VqlRunTask(const Vtl::OMStoredPtr& program)
        : Vtl::Task("VqlRunTask", -2, nullptr), fProgram(program), fScope(Vtl::OMScope::factory())
    {
    }
};

inline Vtl::OMStoredPtr parseVql(const std::string& text)
{
    Vtl::OMStoredPtr node = Vtl::OMStored::undefinedFactory();
    return Vtl::ParseTask::call(node, text) ? node : nullptr;
}

// Runs the program in timeslices of the coordinator's length; "json" reads its text result back
// through the parser, as data objects read theirs. The result's text ("" when there is none).
inline std::string runVql(const std::string& name, const Vtl::OMStoredPtr& program, size_t* timeslices = nullptr)
{
    std::shared_ptr<VqlRunTask> task = VqlRunTask::make(program);
    const Vtl::OMInt budget = Vtl::InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds();
    size_t count = 0;
    while (!task->getIsTaskCompleted()) {
        task->runTimeslice(budget);
        ++count;
    }
    if (timeslices) {
        *timeslices = count;
    }
    Vtl::IOMNodePtr result = std::move(task->fResult);
    if (!result) {
        return "";
    }
    if (name == "json") {
        // As data objects read their text back: through the parser, from the one text they hold
        // (the result node's copy goes first).
        const std::string text = result->getString();
        result.reset();
        Vtl::OMStoredPtr back = parseVql(text);
        return back ? std::to_string(back->getSize()) : "";
    }
    return result->toString();
}

} // namespace VtlBench

#endif
