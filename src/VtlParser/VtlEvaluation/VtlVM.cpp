#include "VtlParser/VtlEvaluation/VtlVM.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMCall.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionKeyword.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionSequence.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionUnary.h"
#include "VtlParser/VtlEvaluation/VtlVMCalls.h"
#include "VtlParser/VtlEvaluation/VtlVMRegisters.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"

namespace Vtl {

namespace {

bool treeForcedByEnvironment()
{
    const char* evaluator = std::getenv("VANTREL_VQL_EVALUATOR");
    return evaluator && std::strcmp(evaluator, "tree") == 0;
}

std::atomic<bool>& treeForced()
{
    static std::atomic<bool> isForced{treeForcedByEnvironment()};
    return isForced;
}

// Counts the runs of a task on the C++ stack (see Task::fVMRunDepth).
class RunDepthGuard {
public:
    explicit RunDepthGuard(Task& task) : fTask(task) { ++fTask.fVMRunDepth; }
    ~RunDepthGuard() { --fTask.fVMRunDepth; }
    RunDepthGuard(const RunDepthGuard&) = delete;
    RunDepthGuard& operator=(const RunDepthGuard&) = delete;

private:
    Task& fTask;
};

} // namespace

bool VM::isTreeForced()
{
    return treeForced().load(std::memory_order_relaxed);
}

void VM::setTreeForced(bool isForced)
{
    treeForced().store(isForced, std::memory_order_relaxed);
}

void VM::run_yielding(const TaskPtr& task, IOMNodePtr& result, const OMExpression& expression,
                      const OMScopePtr& scope)
{
    enum { RUN = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        uint32_t pc = 0;
        // A small program's registers and lists live in the frame itself (a call allocates none).
        IOMNodePtr inlineRegisters[INLINE_REGISTERS];
        OMStored::Scalar inlineScalars[INLINE_REGISTERS];
        IOMNodeArray inlineLists[INLINE_LISTS];
        bool inlineIsListFailed[INLINE_LISTS] = {};
        std::vector<IOMNodePtr> moreRegisters;
        std::vector<OMStored::Scalar> moreScalars;
        std::vector<IOMNodeArray> moreLists;
        std::unique_ptr<bool[]> moreIsListFailed;
        IOMNodePtr* registers = nullptr;
        OMStored::Scalar* scalars = nullptr;
        // An assignment's write in progress (ASSIGN_WRITE, ASSIGN_CONTAINER).
        bool isWritten = false;
        IOMNodePtr container;
        size_t index = SIZE_MAX;
        std::string key;
        // A value that nothing else holds any more, kept for an increment's copy (UNARY) to be
        // made in: a loop's `++i` makes no node per iteration.
        IOMNodePtr spare;
        // The nodes kept for boxings (VMRegisters::box).
        VMSpareNodes spares;
        // An element's access for writing in progress (ELEMENT, ELEMENT_STORE).
        bool isAccessed = false;
        bool isStored = false;
        // Raised by every resolution and every step: ELEMENT_AGAIN compares it, and the count of
        // script errors, with what ELEMENT_MARK saw.
        uint64_t unplainSteps = 0;
        uint64_t markedSteps = 0;
        uint64_t markedErrors = 0;
        // A member stored into a new map, a function being defined (not resolved whole), a
        // reference's elements being written (CONTAINER_SET, FUNCTION_DEFINE, REFERENCE_WRITE).
        IOMNodePtr setRetVal;
        bool isDefining = false;
        // The copy of a function being defined that its scope takes (FUNCTION_DEFINE).
        IOMNodePtr definedFunction;
        IOMNodeIteratorPtr referenceElements;
        IOMNodePtr referenceElement;
        // A built-in call handed the evaluated receiver and arguments (LENGTH, BUILTIN), and the
        // node it names when it names one (dropped, as a read drops it).
        OMExpressionLValueResolution resolution;
        IOMNodePtr droppedNewValue;
        IOMNodeArray* lists = nullptr;
        bool* isListFailed = nullptr;
        // The root's lists (lists and isListFailed are those of the frame that runs).
        IOMNodeArray* rootLists = nullptr;
        bool* rootIsListFailed = nullptr;
        VMCallStack calls;
        // Where the root's names were found (see the name caches below); made when a loop repeats.
        std::unique_ptr<ScopeNameCache[]> nameCaches;
    };
    const OMScopePtr& rootScope = scope;
    const VMProgram* rootProgram = nullptr;
    VTL_TRY
        if (! task || isTreeForced()) {
            expression.get_yielding(task, result, AccessType::GET, scope, ScriptPhase::RUN);
            break;
        }
        const VMProgram* program = programOf(expression);
        SANITY_CHECK(program);
        rootProgram = program;
        RunDepthGuard runDepthGuard(*task);
        if (isWholeTree(*program)) {
            expression.get_yielding(task, result, AccessType::GET, scope, ScriptPhase::RUN);
            break;
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // As the tree's first steps: without a scope the evaluation ends without value.
                SANITY_CHECK(scope);
                if (program->fRegisterCount <= INLINE_REGISTERS) {
                    frame->registers = frame->inlineRegisters;
                    std::fill(std::begin(frame->inlineScalars), std::end(frame->inlineScalars), NO_SCALAR_VALUE);
                    frame->scalars = frame->inlineScalars;
                }
                else {
                    frame->moreRegisters.resize(program->fRegisterCount);
                    frame->registers = frame->moreRegisters.data();
                    frame->moreScalars.resize(program->fRegisterCount, NO_SCALAR_VALUE);
                    frame->scalars = frame->moreScalars.data();
                }
                if (program->fListCount <= INLINE_LISTS) {
                    frame->lists = frame->inlineLists;
                    frame->isListFailed = frame->inlineIsListFailed;
                }
                else {
                    frame->moreLists.resize(program->fListCount);
                    frame->lists = frame->moreLists.data();
                    frame->moreIsListFailed = std::make_unique<bool[]>(program->fListCount);
                    frame->isListFailed = frame->moreIsListFailed.get();
                }
                frame->rootLists = frame->lists;
                frame->rootIsListFailed = frame->isListFailed;
                frame.goTo(RUN);
                break;
            case RUN: {
                ++frame->unplainSteps;
                VMRegisters registers{frame->registers, frame->scalars, &frame->spares};
                // The name caches of the frame that runs.
                ScopeNameCache* nameCaches = frame->nameCaches.get();
                const VMInstruction* code = program->fCode.data();
                uint32_t pc = frame->pc;
                bool isStepOver = false;
                // The cache of a name or an assignment of the frame that runs, if it has caches.
                auto nameCache = [&nameCaches](size_t at) { return nameCaches ? &nameCaches[at] : nullptr; };
                // Steps of the tree walk pending on the task: only where this step resumes a
                // callee that suspended (its instruction calls it again). Once a callee returns
                // without suspending it has none left, and one that suspends ends the step (see
                // hasSuspended): a step that did not start with them finds none.
                const bool isResumingCallee = task->areNestedFunctionStatesActive();
                auto isCalleePending = [&]() __attribute__((always_inline)) {
                    return isResumingCallee && task->areNestedFunctionStatesActive();
                };
                // A callee that suspended: the step ends on its instruction, which calls it again.
                auto hasSuspended = [&]() {
                    if (! task->areNestedFunctionStatesActive()) {
                        return false;
                    }
                    frame.stay();
                    isStepOver = true;
                    return true;
                };
                // Far from the nesting bound (by count and by stack), an operand resolves without
                // a guard of its own: its guard could not stop it.
                // (Read when first needed: a step that takes no shortcut needs it not.)
                int shallowness = -1;
                auto readShallowness = [&shallowness]() {
                    shallowness = isFarFromNestingBound() ? 1 : 0;
                    return shallowness == 1;
                };
                // Shallow and not past the bound: a scalar's resolved test and a guard left out
                // would each pass.
                auto isRunClear = [&]() __attribute__((always_inline)) {
                    return (shallowness == 1 || (shallowness < 0 && readShallowness())) &&
                           ! OMNode::NestingGuard::isTooDeep();
                };
                // A value there and resolved (a register an operand's instructions filled).
                auto isResolvedValue = [&isRunClear](const IOMNodePtr& value, unsigned levels) {
                    return value && isResolvedInRun(*value, isRunClear(), levels);
                };
                // The frame that runs: the root's, or the innermost call's, whose body counts its
                // nesting afresh (as the tree walk's call runs it) and whose calls count into the
                // task's calls on the stack.
                VMCallStack& calls = frame->calls;
                CallFramesGuard callFramesGuard(*task, calls);
                // While call frames run in this step (from their first push on).
                std::optional<OMScope::MapReuse> mapReuse;
                OMNode::NestingGuard::Hold nestingHold;
                std::optional<OMNode::NestingGuard::Restart> nestingRestart;
                calls.task = &task;
                calls.rootScope = &rootScope;
                calls.isStackRoomRead = false;
                ScopeOfFrame scope{&rootScope, &calls};
                // And no step of the tree walk pending on the task, in a scope that is a map: a
                // read's shortcut gives what its steps would.
                auto isShortcutOpen = [&]() __attribute__((always_inline)) {
                    return isRunClear() && ! isCalleePending() && scope.isMap();
                };
                auto enterFrame = [&]() __attribute__((always_inline)) {
                    if (calls.frames.empty()) {
                        nestingRestart.reset();
                        calls.isRootTooDeep = false;
                        program = rootProgram;
                        registers.nodes = frame->registers;
                        registers.scalars = frame->scalars;
                        frame->lists = frame->rootLists;
                        frame->isListFailed = frame->rootIsListFailed;
                        scope.current = &rootScope;
                        nameCaches = frame->nameCaches.get();
                    }
                    else {
                        if (! nestingRestart) {
                            if (calls.isRootTooDeep) [[unlikely]] {
                                OMNode::NestingGuard::resumeTooDeep();
                            }
                            else {
                                calls.isRootTooDeep = OMNode::NestingGuard::isTooDeep();
                            }
                            nestingRestart.emplace(true);
                        }
                        const VMCallFrame& callee = calls.frames.back();
                        program = callee.program;
                        registers.nodes = calls.registers.data() + callee.registerBase;
                        registers.scalars = calls.scalars.data() + callee.registerBase;
                        frame->lists = calls.lists.data() + callee.listBase;
                        frame->isListFailed = calls.isListFailed.get() + callee.listBase;
                        scope.current = &callee.scope;
                        nameCaches = callee.nameCaches.get();
                    }
                    code = program->fCode.data();
                    // Between call frames the loop's stack and the restarted count stay as they
                    // were (from the root into a frame the count only falls): far stays far.
                    if (calls.frames.empty() || shallowness != 1 || OMNode::NestingGuard::isTooDeep()) {
                        shallowness = -1;
                    }
                };
                // A call's end with its value: it goes to the caller's CALL; without one, the CALL
                // takes the tree walk's steps after a call (a CALL_VALUE has none).
                // An operator's scalar result, held without a node; the register's last value, when
                // nothing else holds it, is left for the next boxing.
                // (In line: a call of its own costs as much as it does.)
                auto storeAnswer = [&registers, &frame](uint32_t at, const OMStored::Scalar& answer)
                    __attribute__((always_inline)) {
                    if (registers.nodes[at]) {
                        frame->spares.keep(registers.nodes[at]);
                    }
                    registers.setScalar(at, answer);
                };
                // An operator over the plain scalars of two registers at once, where its guards
                // would pass: true, `answer` its value, both registers emptied (nothing reads them
                // after); else false, nothing changed.
                auto operateOnScalars = [&](BinOp binOp, uint32_t first, uint32_t second,
                                            OMStored::Scalar& answer) __attribute__((always_inline)) {
                    OMStored::Scalar firstValue;
                    OMStored::Scalar secondValue;
                    if (! isRunClear() || ! registers.operand(first, firstValue, true) ||
                        ! registers.operand(second, secondValue, false) ||
                        ! OMStored::scalarOperation(binOp, firstValue, secondValue, answer)) {
                        return false;
                    }
                    registers.clear(first);
                    registers.clear(second);
                    return true;
                };
                // A text `text` (r[first]'s value as a short String held as plain data) and r[second],
                // a text or an Int (a key such as 'k' + i), whose sum is a short text: the fold's
                // value held without a node, where the fold's own steps would copy the first and
                // append the other's text (see foldIntoCopy): true, `text` the value, both registers
                // emptied; else false, the registers unchanged.
                auto concatenateShort = [&](BinOp binOp, OMStored::Scalar& text, uint32_t first, uint32_t second) {
                    // (The copy's guard is the append's, which each append checks.)
                    if (binOp != BinOp::ADD || ! isRunClear()) {
                        return false;
                    }
                    if (registers.isScalar(second)) {
                        if (! OMStored::appendPlainTextTo(text, registers.scalar(second))) {
                            return false;
                        }
                    }
                    else {
                        const OMStored* stored = registers.nodes[second] ? registers.nodes[second]->asStored() : nullptr;
                        if (! stored || ! stored->appendPlainTextTo(text)) {
                            return false;
                        }
                    }
                    registers.clear(first);
                    registers.clear(second);
                    return true;
                };
                // r[at] where concatenateShort takes it as the first: a short String held without a
                // node: true, `text` a copy of it.
                auto isShortText = [&registers](uint32_t at, OMStored::Scalar& text) __attribute__((always_inline)) {
                    if (! registers.isScalar(at) || registers.scalar(at).type != OMType::String) {
                        return false;
                    }
                    text = registers.scalar(at);
                    return true;
                };
                // After a shortcut that left r[at] a value (a scalar without node when isScalar, else a
                // node that is no return) where the run is clear: the instructions next that would
                // change nothing are passed over without their dispatch (a value there and no
                // return needs no NODE_IF_NULL nor UNWRAP; a scalar is its assignment's own copy, and a
                // loop's body that neither breaks nor returns).
                // (Clear, the run is not too deep: the end of the mark at level 0 changes nothing.)
                auto passNoOps = [&code, &pc, &registers](uint32_t at, bool isScalar, bool isScalarNode = false)
                    __attribute__((always_inline)) {
                    for (;;) {
                        const VMInstruction& next = code[pc];
                        // A list's element (no return nor break, resolved) taken as the one before
                        // the next, as LIST_SKIP takes it.
                        if (next.op == VMInstruction::LIST_SKIP && next.b == at && (isScalar || isScalarNode)) {
                            if (isScalar) {
                                registers.moveScalar(at, next.d);
                            }
                            else {
                                registers.out(next.d) = std::move(registers.nodes[at]);
                            }
                            ++pc;
                            return;
                        }
                        if (next.a != at) {
                            return;
                        }
                        if (next.op == VMInstruction::NODE_IF_NULL || next.op == VMInstruction::UNWRAP ||
                            (isScalar &&
                             (next.op == VMInstruction::ASSIGN_VALUE || next.op == VMInstruction::LOOP_BODY))) {
                            ++pc;
                            continue;
                        }
                        return;
                    }
                };
                // Past the nesting bound the operand next is not entered (the tree walk's resolution
                // refuses to start it): the run goes on at `at`, the step that takes it, whose
                // operand r[code[at].a] then has no value.
                auto goToNotEntered = [&code, &pc, &registers](uint32_t at) __attribute__((always_inline)) {
                    registers.clear(code[at].a);
                    pc = at;
                };
                // A scalar value (a register's without node) goes to the caller's register as it is.
                auto endCall = [&](IOMNodePtr value) {
                    uint32_t callerPc = 0;
                    // (A call that went too deep ends without value.)
                    value = endCallFrame(*task, calls, std::move(value), callerPc, frame->spares);
                    enterFrame();
                    pc = callerPc;
                    const VMInstruction& call = code[pc];
                    // (While a call refused as too deep unwinds, each call ends so, as the tree
                    // walk's do.)
                    if (value || call.op == VMInstruction::CALL_VALUE || task->fIsCallTooDeep) {
                        registers.out(call.a) = std::move(value);
                        ++pc;
                        return;
                    }
                    calls.isContinuing = true;
                    calls.isAfterCall = true;
                    // (Its arguments were all resolved when the call started.)
                    calls.arguments =
                        argumentList(registers.nodesFrom(call.c, call.d), call, calls.isAllResolved, call.d);
                };
                // The same with a scalar (not past the depth bound, where the call ends without value):
                // without a node to pass along, the value goes from register to register.
                auto endCallWithScalar = [&](const OMStored::Scalar& scalar) __attribute__((always_inline)) {
                    if (task->fIsCallTooDeep) [[unlikely]] {
                        endCall(nullptr);
                        return;
                    }
                    uint32_t callerPc = 0;
                    const OMStored::Scalar returned = scalar;
                    emptyCallFrame(calls, callerPc, frame->spares);
                    dropCallFrame(*task, calls);
                    enterFrame();
                    pc = callerPc;
                    registers.setScalar(code[pc].a, returned);
                    ++pc;
                };
                // After a shortcut that left r[at] a scalar without node where the run is clear: a
                // return of it next (RETURN_AT_ONCE, past the instructions that would change nothing)
                // ends the call here, as the return would end it.
                auto endsCallAtOnce = [&](uint32_t at) __attribute__((always_inline)) {
                    passNoOps(at, true);
                    const VMInstruction& next = code[pc];
                    if (next.op == VMInstruction::RETURN_AT_ONCE && next.a == at && ! calls.frames.empty()) {
                        endCallWithScalar(registers.scalar(at));
                    }
                };
                if (! calls.frames.empty()) {
                    mapReuse.emplace(calls.spareMaps);
                    enterFrame();
                }
                while (! isStepOver) {
                    const VMInstruction& instruction = code[pc];
                    // An instruction of the tree's own level: the operand before it has ended, as
                    // the tree walk's guard of that operand has (a nesting too deep failed it).
                    // (Which changes nothing but a nesting found too deep: asked only then.)
                    if (instruction.levels == 0 && OMNode::NestingGuard::isTooDeep()) [[unlikely]] {
                        OMNode::NestingGuard::endOutermost();
                    }
                    // The instructions' steps, a file of cases for each concern: reads and accesses,
                    // calls and returns, operators and lists, stores, branches and loops.
                    switch (instruction.op) {
#include "VtlParser/VtlEvaluation/VtlVMStepAccess.inc"
#include "VtlParser/VtlEvaluation/VtlVMStepCalls.inc"
#include "VtlParser/VtlEvaluation/VtlVMStepOperators.inc"
#include "VtlParser/VtlEvaluation/VtlVMStepStores.inc"
#include "VtlParser/VtlEvaluation/VtlVMStepControl.inc"
                    }
                }
                if (! calls.frames.empty()) {
                    calls.settle();
                }
                frame->pc = pc;
                break;
            }
            }
        }
    VTL_CATCH
}

} // namespace Vtl
