#ifndef VTL_VM_H
#define VTL_VM_H

#include <cstdint>
#include <memory>
#include <vector>

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"

namespace Vtl {

// The bytecode evaluator. The first run-time evaluation of a root tree (a script's statement list,
// a function's body) compiles it to a program of register instructions kept on the tree's node;
// every later evaluation runs the program. A kind of node that the compiler does not translate
// becomes one instruction that evaluates that subtree with the tree walk (its resumable steps), so
// both evaluators give the same values, script errors and log lines in the same order.
//
// The run is one resumable frame of the task: the program counter and the registers live in it. A
// callee that suspends leaves the counter on its instruction, which calls it again on resume; a
// backward jump ends the step, so the task reads its clock between any two iterations of a loop.
class VM {
public:
    // The tree walk alone evaluates when forced (VANTREL_VQL_EVALUATOR=tree in the environment at
    // start, or setTreeForced): the reference for differential tests.
    static bool isTreeForced();
    static void setTreeForced(bool isForced);

    // The run-time evaluation of a root tree for a read: what expression.get_yielding(task, result,
    // AccessType::GET, scope, ScriptPhase::RUN) gives.
    static void run_yielding(const TaskPtr& task, IOMNodePtr& result, const OMExpression& expression,
                             const OMScopePtr& scope);

    // Whether an evaluation of a tree starting now is a root (no run of this task lies below it on
    // the stack) that the VM takes.
    static bool takesRoot(const Task& task) { return task.fVMRunDepth == 0 && ! isTreeForced(); }
};

// One instruction: the operation and up to three operands (registers, indexes into the program's
// tables, jump targets).
struct VMInstruction {
    enum Op : uint8_t {
        // r[a] = the tree walk's value of expressions[b] (the fallback of a whole tree).
        TREE,
        // r[a] = the resolution of nodes[b] for a read, a return kept wrapped (an element of a list).
        RESOLVE,
        // The scope becomes a map when it is not one yet (as every compound node's first step).
        SCOPE_MAP,
        // lists[a] starts empty.
        LIST_CLEAR,
        // lists[a] takes r[b]; a value that is not resolved fails the list (go to c); a return or
        // a break ends the list of sequences[d] when it is a ";" or "," list (go to c).
        LIST_PUSH,
        // r[a] = the fold of lists[b] by sequences[c] (null when the list failed).
        LIST_FOLD,
        // The run's value is r[a].
        RETURN,
    };
    Op op;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
};

class OMExpressionSequence;

// A compiled tree.
class VMProgram : public OMCompiledCode {
public:
    std::vector<VMInstruction> fCode;
    // The program lives on the root node, which holds every subtree: plain pointers suffice.
    std::vector<const OMExpression*> fExpressions;
    std::vector<const OMExpressionSequence*> fSequences;
    std::vector<const IOMNodePtr*> fNodes;
    uint32_t fRegisterCount = 0;
    uint32_t fListCount = 0;
};

} // namespace Vtl

#endif
