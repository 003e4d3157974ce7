#ifndef VTL_ACCESS_OM_NODE_TASK_TEMPLATE_H
#define VTL_ACCESS_OM_NODE_TASK_TEMPLATE_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

// A task's name as a template argument.
template <size_t N>
struct AccessTaskName {
    constexpr AccessTaskName(const char (&text)[N]) { std::copy_n(text, N, fText); }
    char fText[N];
};

// The line a task logs when its run does not complete: the task's name without "Task", its first
// letter lower case, as the variable that holds it ("AccessOMNodeByAttrTask" gives
// "SANITY_CHECK failed: 'accessOMNodeByAttr->runToCompletion()' evaluates to false").
template <AccessTaskName NAME>
struct AccessTaskCheckLine {
    static constexpr const char kPrefix[] = "SANITY_CHECK failed: '";
    static constexpr const char kSuffix[] = "->runToCompletion()' evaluates to false";
    static constexpr size_t kNameLength = sizeof(NAME.fText) - 1 - 4;
    static constexpr std::array<char, sizeof(kPrefix) - 1 + kNameLength + sizeof(kSuffix)> make()
    {
        std::array<char, sizeof(kPrefix) - 1 + kNameLength + sizeof(kSuffix)> line{};
        size_t at = 0;
        for (size_t i = 0; i + 1 < sizeof(kPrefix); ++i) {
            line[at++] = kPrefix[i];
        }
        for (size_t i = 0; i < kNameLength; ++i) {
            const char c = NAME.fText[i];
            line[at++] = (i == 0 && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        for (size_t i = 0; i < sizeof(kSuffix); ++i) {
            line[at++] = kSuffix[i];
        }
        return line;
    }
    static constexpr std::array<char, sizeof(kPrefix) - 1 + kNameLength + sizeof(kSuffix)> kLine = make();
};

// The yielding access an access task makes on its object, one per kind of access.
struct AccessOMNodeOfAccessor {
    template <typename... Args>
    static void run(OMAccessor& accessor, const TaskPtr& task, bool& success, Args&... args)
    {
        accessor.accessOMNode_yielding(task, success, args...);
    }
};

struct AccessOMNodeReadOnlyOfAccessor {
    template <typename Accessor, typename... Args>
    static void run(Accessor& accessor, const TaskPtr& task, bool& success, Args&... args)
    {
        accessor.accessOMNodeReadOnly_yielding(task, success, args...);
    }
};

struct AccessOMNodeResolvedOfNode {
    template <typename... Args>
    static void run(OMNode& omNode, const TaskPtr& task, bool& success, Args&... args)
    {
        omNode.accessOMNodeResolved_yielding(task, success, args...);
    }
};

struct AccessOMNodeReadOnlyResolvedOfNode {
    template <typename... Args>
    static void run(const OMNode& omNode, const TaskPtr& task, bool& success, Args&... args)
    {
        omNode.accessOMNodeReadOnlyResolved_yielding(task, success, args...);
    }
};

// Runs one access of an object (an accessor or a node) to completion: the blocking form of the
// yielding access that `Access` names, with the parameters `Params` after the object.
// The task holds the object and the parameters passed by reference (the scope, the arguments and
// the result holder) by reference: it lives only inside call(), which its caller's variables
// outlive. Names and reference paths are copied.
template <AccessTaskName NAME, typename Access, typename Target, typename... Params>
class AccessOMNodeTaskTemplate : public virtual Task {
public:
    static TaskPtr factory(Target& target, Params... params)
    {
        TaskPtr retVal;
        VTL_TRY
            retVal = TaskPtr(new AccessOMNodeTaskTemplate(target, params...));
            Task::registerTask(retVal);
        VTL_CATCH
        return retVal;
    }

    // Makes the task, runs it to completion and gives the access's success.
    static bool call(Target& target, Params... params)
    {
        bool retVal = false;
        VTL_TRY
            TaskPtr task = factory(target, params...);
            SANITY_CHECK(task);
            SANITY_CHECK_LINE(checkLine(), task->runToCompletion());
            retVal = task->getRetValBool();
        VTL_CATCH
        return retVal;
    }

    // What call() logs when the run does not complete.
    static constexpr const char* checkLine() { return AccessTaskCheckLine<NAME>::kLine.data(); }

    ~AccessOMNodeTaskTemplate() override = default;

    void timeslice() override
    {
        VTL_TRY
            TaskPtr self = shared_from_this();
            std::apply([&](auto&... params) { Access::run(fTarget, self, fRetValBool, params...); }, fParams);
        VTL_CATCH
    }

protected:
    // A name or a path is kept as a copy; every other parameter as it is passed.
    template <typename Param>
    using Kept = std::conditional_t<std::is_same_v<Param, const std::string&>, std::string, Param>;

    AccessOMNodeTaskTemplate(Target& target, Params... params)
        : Task(NAME.fText, -2, nullptr),
          fTarget(target),
          fParams(params...)
    {
    }

    Target& fTarget;
    std::tuple<Kept<Params>...> fParams;
};

// Reference-path accesses of an accessor.
using AccessOMNodeTask = AccessOMNodeTaskTemplate<"AccessOMNodeTask", AccessOMNodeOfAccessor, OMAccessor, AccessType,
                                                  const std::string&, IOMNodePtr&, ReferenceType>;
using AccessOMNodeReadOnlyTask = AccessOMNodeTaskTemplate<"AccessOMNodeReadOnlyTask", AccessOMNodeReadOnlyOfAccessor,
                                                          OMAccessor, const std::string&, IOMNodePtr&, ReferenceType>;

// An accessor's member access by name or index: the blocking forms of OMAccessor::accessOMNode and
// OMAccessor::accessOMNodeReadOnly.
using AccessOMNodeByAttrTask = AccessOMNodeTaskTemplate<"AccessOMNodeByAttrTask", AccessOMNodeOfAccessor, OMAccessor,
                                                        AccessType, const std::string&, IOMNodePtr&>;
using AccessOMNodeByIdxTask = AccessOMNodeTaskTemplate<"AccessOMNodeByIdxTask", AccessOMNodeOfAccessor, OMAccessor,
                                                       AccessType, size_t, IOMNodePtr&>;
using AccessOMNodeReadOnlyByAttrTask =
    AccessOMNodeTaskTemplate<"AccessOMNodeReadOnlyByAttrTask", AccessOMNodeReadOnlyOfAccessor, const OMAccessor,
                             const std::string&, IOMNodePtr&>;
using AccessOMNodeReadOnlyByIdxTask = AccessOMNodeTaskTemplate<"AccessOMNodeReadOnlyByIdxTask",
                                                               AccessOMNodeReadOnlyOfAccessor, const OMAccessor, size_t,
                                                               IOMNodePtr&>;

// A node's member access by name or index: the blocking forms of OMNode::accessOMNodeResolved and
// OMNode::accessOMNodeReadOnlyResolved.
using AccessOMNodeResolvedByAttrTask =
    AccessOMNodeTaskTemplate<"AccessOMNodeResolvedByAttrTask", AccessOMNodeResolvedOfNode, OMNode, const OMScopePtr&,
                             const ResolvedArgumentListPtr&, AccessType, const std::string&, IOMNodePtr&>;
using AccessOMNodeResolvedByIdxTask =
    AccessOMNodeTaskTemplate<"AccessOMNodeResolvedByIdxTask", AccessOMNodeResolvedOfNode, OMNode, const OMScopePtr&,
                             const ResolvedArgumentListPtr&, AccessType, size_t, IOMNodePtr&>;
using AccessOMNodeReadOnlyResolvedByAttrTask =
    AccessOMNodeTaskTemplate<"AccessOMNodeReadOnlyResolvedByAttrTask", AccessOMNodeReadOnlyResolvedOfNode, const OMNode,
                             const OMScopePtr&, const ResolvedArgumentListPtr&, const std::string&, IOMNodePtr&>;
using AccessOMNodeReadOnlyResolvedByIdxTask =
    AccessOMNodeTaskTemplate<"AccessOMNodeReadOnlyResolvedByIdxTask", AccessOMNodeReadOnlyResolvedOfNode, const OMNode,
                             const OMScopePtr&, const ResolvedArgumentListPtr&, size_t, IOMNodePtr&>;

} // namespace Vtl

#endif
