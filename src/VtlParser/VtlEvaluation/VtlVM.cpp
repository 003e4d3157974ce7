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
                    calls.arguments = argumentList(registers.nodesFrom(call.c, call.d), call, calls.isAllResolved);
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
                    switch (instruction.op) {
                    case VMInstruction::TREE:
                        program->fExpressions[instruction.b]->get_yielding(task, registers[instruction.a],
                                                                           AccessType::GET, scope, ScriptPhase::RUN);
                        if (hasSuspended()) {
                            break;
                        }
                        ++pc;
                        break;
                    case VMInstruction::LITERAL:
                        if (isRunClear()) {
                            const IOMNodePtr& literal = *program->fNodes[instruction.b];
                            // A scalar (resolved, neither a return nor a break) that its list's
                            // LIST_SKIP next would take as the one before the next: taken so.
                            if (instruction.e == TAKEN_BY_LIST_SKIP && literal &&
                                OMStored::isScalarType(literal->getType())) {
                                registers.clear(instruction.a);
                                registers.out(code[pc + 1].d) = literal;
                                pc += 2;
                                break;
                            }
                            registers[instruction.a] = literal;
                            ++pc;
                            break;
                        }
                        [[fallthrough]];
                    case VMInstruction::VAR_READ:
                        // What the identifier's read gives (OMExpressionLValueStr::readIdentifier),
                        // in one lookup; anything else is left to the resolution.
                        if (instruction.op == VMInstruction::VAR_READ && isShortcutOpen()) {
                            const std::string& name = *program->fNames[instruction.d];
                            // A variable that its slot holds without a node, read for a return
                            // that ends the call at once (nothing runs between), is its value: the
                            // call ends with it here, as the return would end it. So is one read
                            // as an assignment's value, which copies it.
                            OMStored::Scalar value;
                            if (scope.isInSlots() && code[pc + 1].a == instruction.a &&
                                ! (instruction.c & VMInstruction::IS_CREATE)) {
                                const VMInstruction::Op next = code[pc + 1].op;
                                if (next == VMInstruction::RETURN_AT_ONCE &&
                                    scope.readScalarAtOnce(*program, instruction.d, value)) {
                                    endCallWithScalar(value);
                                    break;
                                }
                                if (next == VMInstruction::ASSIGN_VALUE &&
                                    scope.readScalarAtOnce(*program, instruction.d, value)) {
                                    registers.setScalar(instruction.a, value);
                                    ++pc;
                                    break;
                                }
                            }
                            IOMNodePtr& target = registers[instruction.a];
                            if (instruction.c & VMInstruction::IS_CREATE) {
                                // The lookup for writing of a variable the scope holds is the
                                // variable itself (the scope's store of no new value). (A shallow
                                // run is within the store's guards.)
                                const IOMNodePtr* variable =
                                    scope.ownVariableStoredAtOnce(name, nameCache(nameCacheOfName(instruction.d)));
                                if (variable) {
                                    target = *variable;
                                    ++pc;
                                    break;
                                }
                            }
                            else if (scope.readVariableAtOnce(name, target,
                                                              nameCache(nameCacheOfName(instruction.d))) &&
                                     target) {
                                if ((instruction.c & VMInstruction::IS_UNWRAP) && target->isWrappedReturnValue()) {
                                    target = target->unwrapReturnValue();
                                }
                                ++pc;
                                break;
                            }
                        }
                        [[fallthrough]];
                    case VMInstruction::INDEX_READ:
                        // What the element read's steps give for an index within a plain array;
                        // anything else is left to the resolution.
                        if (instruction.op == VMInstruction::INDEX_READ && isShortcutOpen() &&
                            OMNode::NestingGuard::getDepth() + instruction.levels + 4u < OMNode::maxNestingDepth()) {
                            IOMNodePtr container;
                            IOMNodePtr indexValue;
                            if (instruction.c & VMInstruction::IS_LITERAL_INDEX) {
                                indexValue = *program->fNodes[instruction.e];
                            }
                            else if (! scope.readVariableAtOnce(*program->fNames[instruction.d + 1], indexValue,
                                                                nameCache(nameCacheOfName(instruction.d + 1)))) {
                                indexValue = nullptr;
                            }
                            if (indexValue && indexValue->getType() == OMType::Int && indexValue->getInt() >= 0 &&
                                ! indexValue->isWrappedReturnValue() &&
                                scope.readVariableAtOnce(*program->fNames[instruction.d], container,
                                                         nameCache(nameCacheOfName(instruction.d))) &&
                                container &&
                                isExactly<OMStored>(*container) && container->getType() == OMType::Array &&
                                ! container->isWrappedReturnValue()) {
                                const IOMNodeArrayPtr array = container->asStored()->getArray();
                                const size_t position = static_cast<size_t>(indexValue->getInt());
                                OMNode::NestingGuard::Shift shift(instruction.levels + 1u);
                                if (array && position < array->size() && (*array)[position] &&
                                    container->isResolved(ScriptPhase::RUN)) {
                                    IOMNodePtr& target = registers[instruction.a];
                                    target = (*array)[position];
                                    if ((instruction.c & VMInstruction::IS_UNWRAP) && target->isWrappedReturnValue()) {
                                        target = target->unwrapReturnValue();
                                    }
                                    ++pc;
                                    break;
                                }
                            }
                        }
                        [[fallthrough]];
                    case VMInstruction::RESOLVE: {
                        ++frame->unplainSteps;
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        OMNode::getResolvedNode_yielding(
                            task, registers[instruction.a],
                            (instruction.c & VMInstruction::IS_CREATE) ? AccessType::GET_CREATE : AccessType::GET,
                            *program->fNodes[instruction.b], scope, ScriptPhase::RUN,
                            (instruction.c & VMInstruction::IS_UNWRAP) ? HandleReturnValue::UNWRAP
                                                                       : HandleReturnValue::KEEP_WRAPPED);
                        if (hasSuspended()) {
                            break;
                        }
                        ++pc;
                        break;
                    }
                    case VMInstruction::ELEMENT_CONTAINER: {
                        // As resolve_yielding takes the evaluated receiver.
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        pc = OMExpressionLValue::isReceiverResolved(registers[instruction.a], ScriptPhase::RUN)
                                 ? pc + 1
                                 : instruction.b;
                        break;
                    }
                    case VMInstruction::ELEMENT: {
                        // The element steps of OMExpressionLValueIndexByExpression::get_yielding.
                        const IOMNodePtr& container = registers[instruction.b];
                        OMExpressionLValueIndexByExpression::Selection selection;
                        if (registers.isScalar(instruction.c) &&
                            registers.scalar(instruction.c).type == OMType::String) {
                            // A short text held without a node is the key as it is (as select takes
                            // a plain text).
                            const OMStored::Scalar& key = registers.scalar(instruction.c);
                            selection.key.assign(key.text(), key.shortLength);
                        }
                        else {
                            const IOMNodePtr& indexValue = registers[instruction.c];
                            if (! indexValue) {
                                registers[instruction.a] = nullptr;
                                ++pc;
                                break;
                            }
                            OMExpressionLValueIndexByExpression::select(*indexValue, selection);
                        }
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        if (! (instruction.d & VMInstruction::IS_CREATE)) {
                            registers[instruction.a] =
                                OMExpressionLValueIndexByExpression::readSelected(container, scope, selection);
                            ++pc;
                            break;
                        }
                        IOMNodePtr& element = registers[instruction.a];
                        if (! task->areNestedFunctionStatesActive()) {
                            element = nullptr;
                        }
                        program->fIndexes[instruction.e]->accessSelected_yielding(
                            task, frame->isAccessed, container, scope, AccessType::GET_CREATE, selection, element);
                        if (hasSuspended()) {
                            break;
                        }
                        if (! frame->isAccessed) {
                            element = OMExpressionLValueIndexByExpression::accessFailed();
                        }
                        ++pc;
                        break;
                    }
                    case VMInstruction::ELEMENT_STORE: {
                        // The rest of the lvalue's set_yielding after the element's access.
                        const IOMNodePtr element = registers[instruction.b];
                        IOMNodePtr& value = registers[instruction.c];
                        if (! OMExpressionLValue::isTargetAccessed(element)) {
                            registers[instruction.a] = value;
                            pc = instruction.e;
                            break;
                        }
                        if (frame->isAccessed) {
                            // The copy that the element takes its value from, held to be the spare
                            // when nothing else holds it after.
                            IOMNodePtr copied = value;
                            element->setAndAccess_yielding(task, frame->isStored, value);
                            if (hasSuspended()) {
                                break;
                            }
                            if (! frame->isStored) {
                                SANITY_CHECK_FAILED("success");
                            }
                            if (copied != element && OMStored::isOwnCopy(copied)) {
                                frame->spare = std::move(copied);
                            }
                        }
                        value = element;
                        registers[instruction.a] = element;
                        ++pc;
                        break;
                    }
                    case VMInstruction::ELEMENT_MARK:
                        frame->markedSteps = frame->unplainSteps;
                        frame->markedErrors = OMNode::getScriptErrorCount();
                        frame->isAccessed = false;
                        ++pc;
                        break;
                    case VMInstruction::ELEMENT_AGAIN: {
                        ++pc;
                        const IOMNodePtr& element = registers[instruction.a];
                        const OMStored* container =
                            registers[instruction.d] ? registers[instruction.d]->asStored() : nullptr;
                        if (! frame->isAccessed || ! element || ! container ||
                            typeid(*container) != typeid(OMStored) || ! container->isPlainValue() ||
                            frame->markedSteps != frame->unplainSteps ||
                            frame->markedErrors != OMNode::getScriptErrorCount()) {
                            break;
                        }
                        const VMProgram::ElementAgain& checks = program->fAgains[instruction.e];
                        std::string_view text;
                        OMStored::Digits digits;
                        if (! registers.plainText(checks.keyRegister, text, digits)) {
                            break;
                        }
                        // A new member of a map that holds variables could be found by those reads.
                        bool isSame = true;
                        for (const std::string* name : checks.names) {
                            isSame = isSame && *name != text;
                        }
                        if (isSame) {
                            registers[instruction.c] = element;
                            pc = instruction.b;
                        }
                        break;
                    }
                    case VMInstruction::ELEMENT_AT: {
                        // The element steps of OMExpressionLValueIndex::get_yielding.
                        const IOMNodePtr& container = registers[instruction.b];
                        const OMExpressionLValueIndex& position = *program->fPositions[instruction.e];
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        if (! (instruction.d & VMInstruction::IS_CREATE)) {
                            registers[instruction.a] = position.readAt(container, scope);
                            ++pc;
                            break;
                        }
                        IOMNodePtr& element = registers[instruction.a];
                        if (! task->areNestedFunctionStatesActive()) {
                            element = nullptr;
                        }
                        position.accessAt_yielding(task, frame->isAccessed, container, scope, AccessType::GET_CREATE,
                                                   element);
                        if (hasSuspended()) {
                            break;
                        }
                        if (! frame->isAccessed) {
                            element = OMExpressionLValueIndexByExpression::accessFailed();
                        }
                        ++pc;
                        break;
                    }
                    case VMInstruction::MEMBER: {
                        // The member steps of OMExpressionLValueStr::get_yielding after its
                        // resolution: the read, or the access for writing through the base.
                        const OMExpressionLValueStr& member = *program->fMembers[instruction.e];
                        const IOMNodePtr& base = registers[instruction.b];
                        IOMNodePtr& target = registers[instruction.a];
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        if (! (instruction.d & VMInstruction::IS_CREATE)) {
                            target = member.readIdentifier(base, scope);
                            ++pc;
                            break;
                        }
                        const bool hasNewValue = (instruction.d & VMInstruction::IS_NEW_VALUE) != 0;
                        if (! task->areNestedFunctionStatesActive()) {
                            target = hasNewValue ? registers[instruction.c] : nullptr;
                        }
                        member.accessIdentifier_yielding(task, frame->isAccessed, base, scope, AccessType::GET_CREATE,
                                                         target);
                        if (hasSuspended()) {
                            break;
                        }
                        if (frame->isAccessed) {
                            frame->isAccessed = false;
                            pc += 2;
                            break;
                        }
                        target = hasNewValue ? registers[instruction.c] : nullptr;
                        ++pc;
                        break;
                    }
                    case VMInstruction::MEMBER_OF_SCOPE: {
                        const OMExpressionLValueStr& member = *program->fMembers[instruction.e];
                        IOMNodePtr& target = registers[instruction.a];
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        const OMScopePtr& base = scope;
                        member.accessIdentifier_yielding(task, frame->isAccessed, base, scope, AccessType::GET_CREATE,
                                                         target);
                        if (hasSuspended()) {
                            break;
                        }
                        if (! frame->isAccessed) {
                            target = OMExpressionLValueStr::accessFailed();
                        }
                        frame->isAccessed = false;
                        ++pc;
                        break;
                    }
                    case VMInstruction::ARGUMENT: {
                        // As resolveArgumentList_yielding takes each evaluated argument.
                        const IOMNodePtr& argument = registers[instruction.a];
                        if (! argument) {
                            SANITY_CHECK_FAILED("value");
                            pc = instruction.c;
                            break;
                        }
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        if (! registers[instruction.b] && ! argument->isResolved(ScriptPhase::RUN)) {
                            registers[instruction.b] = argument;
                        }
                        ++pc;
                        break;
                    }
                    case VMInstruction::ARGUMENTS_END:
                        pc = registers[instruction.a] ? instruction.b : pc + 1;
                        break;
                    case VMInstruction::PUSH:
                        registers[instruction.a] = OMExpressionLValueToken::pushValue(
                            registers[instruction.b],
                            registers[instruction.c] ? registers[instruction.c] : OMStored::undefinedFactory());
                        ++pc;
                        break;
                    case VMInstruction::LENGTH: {
                        // The steps of OMExpressionLValueToken::get_yielding after its resolution.
                        IOMNodePtr& target = registers[instruction.a];
                        const OMExpressionLValueToken& token = *program->fTokens[instruction.d];
                        const AccessType accessType =
                            (instruction.e & VMInstruction::IS_CREATE) ? AccessType::GET_CREATE : AccessType::GET;
                        IOMNodePtr noNewValue;
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        if (! task->areNestedFunctionStatesActive()) {
                            target = nullptr;
                            const IOMNodePtr& value = registers[instruction.b];
                            if (value && OMExpressionLValueToken::lengthOf(*value, target)) {
                                ++pc;
                                break;
                            }
                            OMExpressionLValueResolution& resolution = frame->resolution;
                            takeBuiltinOperands(resolution, token,
                                                instruction.c ? &registers[instruction.b] : nullptr,
                                                registers.nodesFrom(instruction.b,
                                                                    instruction.c ? 0
                                                                                  : writtenCount(token, *program,
                                                                                                 instruction.b)));
                            if (token.callResolved(task, target, accessType, scope, resolution, noNewValue)) {
                                ++pc;
                                break;
                            }
                        }
                        token.callBuiltin_yielding(task, target, accessType, scope, frame->resolution, noNewValue);
                        if (hasSuspended()) {
                            break;
                        }
                        ++pc;
                        break;
                    }
                    case VMInstruction::BUILTIN: {
                        // The steps of OMExpressionLValueToken::get_yielding after its resolution.
                        IOMNodePtr& target = registers[instruction.a];
                        const OMExpressionLValueToken& token = *program->fTokens[instruction.d];
                        const AccessType accessType =
                            (instruction.e & VMInstruction::IS_CREATE) ? AccessType::GET_CREATE : AccessType::GET;
                        OMExpressionLValueResolution& resolution = frame->resolution;
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        if (! task->areNestedFunctionStatesActive()) {
                            target = nullptr;
                            takeBuiltinOperands(resolution, token,
                                                (instruction.e & VMInstruction::HAS_RECEIVER)
                                                    ? &registers[instruction.b]
                                                    : nullptr,
                                                registers.nodesFrom(instruction.c,
                                                                    writtenCount(token, *program, instruction.c)));
                            if (token.callResolved(task, target, accessType, scope, resolution,
                                                   frame->droppedNewValue)) {
                                resolution = OMExpressionLValueResolution();
                                ++pc;
                                break;
                            }
                        }
                        token.callBuiltin_yielding(task, target, accessType, scope, resolution,
                                                   frame->droppedNewValue);
                        if (hasSuspended()) {
                            break;
                        }
                        resolution = OMExpressionLValueResolution();
                        frame->droppedNewValue = nullptr;
                        ++pc;
                        break;
                    }
                    case VMInstruction::OPERAND_LEFT: {
                        // (A scalar is resolved where the run is clear: the guard of its test passes.)
                        if (registers.isScalar(instruction.a) && isRunClear()) {
                            ++pc;
                            break;
                        }
                        const IOMNodePtr& left = registers[instruction.a];
                        if (! left) {
                            SANITY_CHECK_FAILED("resolvedNode1");
                            pc = instruction.b;
                        }
                        else if (! isResolvedInRun(*left, isRunClear(), instruction.levels)) {
                            pc = instruction.b;
                        }
                        else {
                            ++pc;
                        }
                        break;
                    }
                    case VMInstruction::OPERATOR: {
                        pc = instruction.e;
                        // Two plain scalars (neither a break nor a return): the operation at once,
                        // where its guards would pass. (The operands are read by nothing after, see
                        // below.)
                        OMStored::Scalar answer;
                        if (operateOnScalars(program->fBinaries[instruction.d]->fBinOp, instruction.b, instruction.c,
                                             answer)) {
                            const VMInstruction* next = &code[instruction.e];
                            if (next->op == VMInstruction::NODE_IF_NULL && next->a == instruction.a &&
                                next[1].op == VMInstruction::UNWRAP && next[1].a == instruction.a &&
                                next[2].op == VMInstruction::BRANCH_TEST && next[2].a == instruction.a) {
                                // The condition of a branch (the value there, unwrapped, tested):
                                // the test taken here.
                                registers.setScalar(instruction.a, answer);
                                pc = OMStored::isTrue(answer) ? instruction.e + 3 : next[2].b;
                                break;
                            }
                            storeAnswer(instruction.a, answer);
                            passNoOps(instruction.a, true);
                            break;
                        }
                        IOMNodePtr& target = registers[instruction.a];
                        // Read in its register; only a replaced operand is held here.
                        if (! registers[instruction.c]) {
                            target = nullptr;
                            SANITY_CHECK_FAILED("resolvedNode2");
                            break;
                        }
                        IOMNodePtr replaced;
                        const IOMNodePtr& right = OMExpressionBinary::operandValue(registers[instruction.c], replaced);
                        if (! right) {
                            target = nullptr;
                            SANITY_CHECK_FAILED("resolvedNode2");
                            break;
                        }
                        // The last value of the register, when nothing else holds it, takes the
                        // new one (a loop's test or sum makes no node per iteration).
                        OMNode::binaryOperationInto(program->fBinaries[instruction.d]->fBinOp, registers[instruction.b],
                                                    right, scope.any(), target);
                        if (! target) {
                            SANITY_CHECK_FAILED("retVal");
                        }
                        // The operands are read by nothing after: a variable read into them is held
                        // by its scope alone again (which lets an assignment store into it in place).
                        registers[instruction.b] = nullptr;
                        registers[instruction.c] = nullptr;
                        break;
                    }
                    case VMInstruction::OPERANDS_AT_ONCE:
                        // The reads' own shortcuts without their dispatch, nor the left operand's
                        // test: a scalar is resolved (a shallow run is within its guard).
                        if (isShortcutOpen()) {
                            // In a frame in slots, where an operator (or a pair's fold) takes the
                            // values at once.
                            if (scope.isInSlots() && (code[instruction.d].op == VMInstruction::OPERATOR ||
                                                      code[instruction.d].op == VMInstruction::LIST_PAIR) &&
                                readOperandsAtOnce(instruction, code, *program, scope, nameCaches, registers)) {
                                pc = instruction.d;
                                break;
                            }
                            // In a frame in slots, a variable that its slot holds without a node:
                            // stepped there by ++ or --; as an assignment's target (read for
                            // writing) its store may write the slot (see ASSIGN_STORE), the
                            // register holds a copy of its value meanwhile.
                            if (! instruction.c && scope.isInSlots()) {
                                const VMInstruction& read = code[instruction.b];
                                size_t at = 0;
                                OMCall::BoundSlots* slots =
                                    read.op == VMInstruction::VAR_READ
                                        ? scope.ownSlots(*program, read.d, *program->fNames[read.d], at)
                                        : nullptr;
                                if (slots && ! slots->values[at] && instruction.e == STORED_TARGET &&
                                    (read.c & VMInstruction::IS_CREATE)) {
                                    registers.setScalar(read.a, slots->scalars[at]);
                                    pc = instruction.d;
                                    break;
                                }
                                const VMInstruction& step = code[instruction.d];
                                OMStored::Scalar* held =
                                    slots && (slots->scalarBits & (1u << at)) ? &slots->scalars[at] : nullptr;
                                OMStored::Scalar answer;
                                // (A steppableOperand's types; the run clear, as UNARY's shortcut.)
                                if (held && step.op == VMInstruction::UNARY && step.c == read.a &&
                                    OMStored::isOperandScalar(*held) && isRunClear() &&
                                    OMStored::scalarStep(program->fUnaries[step.b]->fUnOp, *held, answer)) {
                                    storeAnswer(step.a, answer);
                                    pc = instruction.d + 1;
                                    passNoOps(step.a, true);
                                    break;
                                }
                            }
                            // In a map, an operator's (or a pair's fold's) two values where they are
                            // plain scalars.
                            if (const VMInstruction& operation = code[instruction.d];
                                instruction.c &&
                                (operation.op == VMInstruction::OPERATOR ||
                                 (operation.op == VMInstruction::LIST_PAIR && instruction.e == PAIR_OF_NUMBERS)) &&
                                ! scope.isInSlots() &&
                                readScalarOperandsInPlace(instruction, code, *program,
                                                          operation.op == VMInstruction::OPERATOR
                                                              ? program->fBinaries[operation.d]->fBinOp
                                                              : program->fSequences[operation.d]->fBinOp,
                                                          scope, nameCaches, registers)) {
                                pc = instruction.d;
                                break;
                            }
                            // In a map, a prefix or postfix operator's variable stepped in place, as
                            // UNARY steps the node it reads (nothing runs between the read and it).
                            if (const VMInstruction& operation = code[instruction.d];
                                ! instruction.c && operation.op == VMInstruction::UNARY && ! scope.isInSlots()) {
                                const VMInstruction& read = code[instruction.b];
                                const UnOp unOp = program->fUnaries[operation.b]->fUnOp;
                                const IOMNodePtr* variable =
                                    read.op == VMInstruction::VAR_READ && ! (read.c & VMInstruction::IS_CREATE) &&
                                            operation.c == read.a && OMStored::isScalarUnary(unOp)
                                        ? scope.rememberedVariable(nameCache(nameCacheOfName(read.d)))
                                        : nullptr;
                                const OMStored* stored = variable && *variable ? (*variable)->asStored() : nullptr;
                                OMStored::Scalar operandValue;
                                if (stored && stored->steppableOperand(operandValue)) {
                                    OMStored::Scalar answer;
                                    const_cast<OMStored*>(stored)->scalarUnaryOn(unOp, answer);
                                    registers.clear(read.a);
                                    storeAnswer(operation.a, answer);
                                    pc = instruction.d + 1;
                                    passNoOps(operation.a, true);
                                    break;
                                }
                            }
                            const VMInstruction& first = code[instruction.b];
                            if (readAtOnce(first, *program, scope, nameCaches, registers.out(first.a))) {
                                if (! instruction.c) {
                                    pc = instruction.d;
                                    break;
                                }
                                const VMInstruction& second = code[instruction.c];
                                if (readAtOnce(second, *program, scope, nameCaches, registers.out(second.a))) {
                                    pc = instruction.d;
                                    break;
                                }
                                registers.clear(first.a);
                            }
                        }
                        // The reads as written, which may give values that are no scalars.
                        ++frame->unplainSteps;
                        ++pc;
                        break;
                    case VMInstruction::LIST_AT_ONCE: {
                        // As OPERANDS_AT_ONCE, each value pushed as LIST_PUSH pushes it (a scalar
                        // ends no list).
                        IOMNodeArray& list = frame->lists[instruction.a];
                        list.clear();
                        frame->isListFailed[instruction.a] = false;
                        if (isShortcutOpen()) {
                            uint32_t count = 0;
                            for (uint32_t at = instruction.d; count < instruction.b; ++count, at += 2) {
                                const VMInstruction& read = code[at];
                                if (! readAtOnce(read, *program, scope, nameCaches, registers.out(read.a))) {
                                    break;
                                }
                                list.push_back(std::move(registers[read.a]));
                            }
                            if (count == instruction.b) {
                                pc = instruction.c;
                                break;
                            }
                            list.clear();
                        }
                        ++pc;
                        break;
                    }
                    case VMInstruction::UNARY: {
                        // A plain scalar operand: the operation at once, where its guards would pass
                        // (++ and -- on the operand's node; one without node is no variable, it
                        // gets its node for them).
                        const UnOp unOp = program->fUnaries[instruction.b]->fUnOp;
                        OMStored::Scalar operandValue;
                        OMStored::Scalar answer;
                        if (isRunClear() && OMStored::isScalarUnary(unOp)) {
                            if (registers.isScalar(instruction.c)) {
                                if (OMStored::isOperandScalar(registers.scalar(instruction.c)) &&
                                    OMStored::scalarUnary(unOp, registers.scalar(instruction.c), answer)) {
                                    storeAnswer(instruction.a, answer);
                                    ++pc;
                                    passNoOps(instruction.a, true);
                                    break;
                                }
                            }
                            else if (const IOMNode* node = registers.nodes[instruction.c].get();
                                     node && node->asStored() && node->asStored()->steppableOperand(operandValue)) {
                                const_cast<OMStored*>(node->asStored())->scalarUnaryOn(unOp, answer);
                                storeAnswer(instruction.a, answer);
                                ++pc;
                                passNoOps(instruction.a, true);
                                break;
                            }
                        }
                        IOMNodePtr& target = registers[instruction.a];
                        if (OMStored::isOwnCopy(target)) {
                            frame->spare = std::move(target);
                        }
                        target = nullptr;
                        ++pc;
                        const IOMNodePtr& operand = registers[instruction.c];
                        if (! operand) {
                            SANITY_CHECK_FAILED("resolvedNode");
                            break;
                        }
                        // Still an expression: unresolved, or a break; no value.
                        if (operand->getType() != OMType::Expression) {
                            target = program->fUnaries[instruction.b]->applyTo(operand, scope.any(), &frame->spare);
                        }
                        break;
                    }
                    case VMInstruction::ASSIGN_VALUE: {
                        // takeRight of the tree walk, for an assignment. A scalar without node is
                        // its own copy where the copy's guard would pass.
                        if (registers.isScalar(instruction.a) && (isRunClear() || OMNode::NestingGuard::isClear(1))) {
                            ++pc;
                            break;
                        }
                        IOMNodePtr& value = registers[instruction.a];
                        if (! value) {
                            SANITY_CHECK_FAILED("resolvedNode2");
                            pc = instruction.b;
                            break;
                        }
                        IOMNodePtr replaced;
                        // (Only an expression is a break or a return.)
                        if (value->getType() == OMType::Expression &&
                            &OMExpressionBinary::operandValue(value, replaced) == &replaced) {
                            // A break or a return value: what stands for it.
                            value = std::move(replaced);
                        }
                        if (! value) {
                            SANITY_CHECK_FAILED("resolvedNode2");
                            pc = instruction.b;
                            break;
                        }
                        const OMExpressionBinary& assignment = *program->fBinaries[instruction.d];
                        // A value only the register holds is its own copy, where the copy's guard
                        // would pass (near the nesting bound the copy fails as in the tree walk; a
                        // shallow run is far from it).
                        if ((value == assignment.fNode2 || ! OMExpressionBinary::isSharedOnAssignment(*value)) &&
                            ! (OMStored::isOwnCopy(value) &&
                               (isRunClear() || OMNode::NestingGuard::isClear(1)))) {
                            // The copy made in the spare, where one is left (an element's store
                            // leaves the copy it took from).
                            if (frame->spare && OMStored::copyInto(frame->spare, *value)) {
                                value = std::move(frame->spare);
                                ++pc;
                                break;
                            }
                            value = value->clone(SIZE_MAX);
                            if (! value) {
                                SANITY_CHECK_FAILED("resolvedNode2");
                                pc = instruction.b;
                                break;
                            }
                        }
                        ++pc;
                        break;
                    }
                    case VMInstruction::ASSIGN_STORE: {
                        // A scalar without node into a variable that the frame's slot holds without
                        // a node (the target read so): the slot takes it, where a list takes the
                        // assignment's value, which copies it (nothing could tell it from the
                        // variable's node).
                        // (A value's node, the assignment's copy, is as good as its value.)
                        OMStored::Scalar stored;
                        if (registers.isScalar(instruction.b) && scope.isInSlots() &&
                            program->fStoredNames[instruction.d] && isShortcutOpen() &&
                            isCopiedByList(code, instruction.e, instruction.a) &&
                            (registers.isScalar(instruction.c) || OMStored::isOwnCopy(registers.nodes[instruction.c])) &&
                            registers.operand(instruction.c, stored, true)) {
                            size_t at = 0;
                            OMCall::BoundSlots* slots =
                                scope.ownSlots(*program, nameCacheOfAssignment(*program, instruction.d),
                                               *program->fStoredNames[instruction.d], at);
                            if (slots && ! slots->values[at]) {
                                slots->scalars[at] = stored;
                                slots->scalarBits = static_cast<uint8_t>(slots->scalarBits | (1u << at));
                                registers.clear(instruction.b);
                                storeAnswer(instruction.a, stored);
                                pc = instruction.e;
                                passNoOps(instruction.a, true);
                                break;
                            }
                        }
                        // A number without node into a variable whose node only the scope and the
                        // target hold: the node takes it (as below).
                        // (A member of a container is no variable that the scope stores at once.)
                        if (registers.isScalar(instruction.c) && program->fStoredNames[instruction.d] &&
                            (nameCaches || scope.isInSlots()) && registers.nodes[instruction.b] && isShortcutOpen()) {
                            registers.clear(instruction.a);
                            const IOMNodePtr& target = registers.nodes[instruction.b];
                            ScopeNameCache noCache;
                            ScopeNameCache& cache =
                                nameCaches ? nameCaches[nameCacheOfAssignment(*program, instruction.d)] : noCache;
                            const IOMNodePtr* variable =
                                scope.ownVariableStoredAtOnce(*program->fStoredNames[instruction.d], &cache);
                            if (variable && *variable == target && target.use_count() == 2 &&
                                OMStored::takesNumberInPlace(target, registers.scalar(instruction.c))) {
                                registers.nodes[instruction.a] = target;
                                pc = instruction.e;
                                passNoOps(instruction.a, false, true);
                                break;
                            }
                        }
                        const IOMNodePtr& target = registers[instruction.b];
                        const IOMNodePtr& value = registers[instruction.c];
                        registers[instruction.a] = value;
                        ++pc;
                        const std::string* name = program->fStoredNames[instruction.d];
                        if (! name || OMExpressionBinary::isSharedOnAssignment(*value) ||
                            target->getDataStructureParent() || ! isShortcutOpen()) {
                            break;
                        }
                        if (nameCaches || scope.isInSlots()) {
                            ScopeNameCache noCache;
                            ScopeNameCache& cache =
                                nameCaches ? nameCaches[nameCacheOfAssignment(*program, instruction.d)] : noCache;
                            // A number into a variable whose node only the scope and this target
                            // hold: the node takes the number (no one can tell it from the new
                            // node the slot would take), and the value's node stays a spare.
                            // (Neither counts nesting levels; a shallow run is within the
                            // assignment's guard and the store's below.)
                            const IOMNodePtr* variable = scope.ownVariableStoredAtOnce(*name, &cache);
                            if (variable && *variable == target && target.use_count() == 2 &&
                                OMStored::takesNumberInPlace(target, value)) {
                                registers[instruction.a] = target;
                                pc = instruction.e;
                                passNoOps(instruction.a, false, true);
                                break;
                            }
                            // Inside the assignment's own guard, as the tree walk checks it.
                            OMNode::NestingGuard::Shift shift(instruction.levels);
                            // The store at once below, through the cache (a frame's slots need none).
                            if (OMNode::NestingGuard::getDepth() + 2 >= OMNode::maxNestingDepth()) {
                                break;
                            }
                            if (scope.storeOwnVariableAtOnce(*name, value, cache)) {
                                pc = instruction.e;
                            }
                            break;
                        }
                        // Inside the assignment's own guard, as above.
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        if (! OMExpressionLValueStr::isStoredAtOnce(*scope, *name)) {
                            break;
                        }
                        registers[instruction.a] =
                            OMExpressionLValueStr::storeAtOnce(task, scope, *name, AccessType::GET_CREATE, value);
                        pc = instruction.e;
                        break;
                    }
                    case VMInstruction::ASSIGN_WRITE:
                        program->fLValues[instruction.d]->set_yielding(task, frame->isWritten, registers[instruction.c],
                                                                       scope, ScriptPhase::RUN);
                        if (hasSuspended()) {
                            break;
                        }
                        registers[instruction.a] = registers[instruction.c];
                        pc = frame->isWritten ? pc + 1 : instruction.e;
                        break;
                    case VMInstruction::ASSIGN_CONTAINER: {
                        // Resumed with the container found: the write goes on.
                        if (! frame->container) {
                            registers[instruction.a] = registers[instruction.c];
                            const IOMNodePtr& target = registers[instruction.b];
                            if (! target) {
                                SANITY_CHECK_FAILED("resolvedNode1");
                                ++pc;
                                break;
                            }
                            IOMNodePtr container = target->getDataStructureParent();
                            frame->index = SIZE_MAX;
                            frame->key.clear();
                            if (container && container->getType() == OMType::Array) {
                                frame->index = target->getDataStructureIdx();
                                if (frame->index != SIZE_MAX) {
                                    frame->container = std::move(container);
                                }
                            }
                            else if (container && container->getType() == OMType::Map) {
                                frame->key = target->getDataStructureKey();
                                if (! frame->key.empty()) {
                                    frame->container = std::move(container);
                                }
                            }
                            if (! frame->container) {
                                ++pc;
                                break;
                            }
                        }
                        if (frame->container->getType() == OMType::Array) {
                            frame->container->setAndAccess_yielding(task, frame->isWritten, frame->index,
                                                                    registers[instruction.c]);
                        }
                        else {
                            frame->container->setAndAccess_yielding(task, frame->isWritten, frame->key,
                                                                    registers[instruction.c]);
                        }
                        if (hasSuspended()) {
                            break;
                        }
                        frame->container = nullptr;
                        registers[instruction.a] = registers[instruction.c];
                        if (! frame->isWritten) {
                            SANITY_CHECK_FAILED("success");
                        }
                        ++pc;
                        break;
                    }
                    case VMInstruction::SCOPE_MAP:
                        if (! scope.isMap()) {
                            scope->setEmptyMap();
                        }
                        ++pc;
                        break;
                    case VMInstruction::NODE_IF_NULL:
                        if (! registers.isScalar(instruction.a) && ! registers.nodes[instruction.a]) {
                            registers[instruction.a] = *program->fNodes[instruction.b];
                        }
                        ++pc;
                        break;
                    case VMInstruction::UNWRAP:
                        // (A scalar is no return.)
                        if (! registers.isScalar(instruction.a) && registers.nodes[instruction.a] &&
                            registers.nodes[instruction.a]->isWrappedReturnValue()) {
                            registers[instruction.a] = registers[instruction.a]->unwrapReturnValue();
                        }
                        ++pc;
                        break;
                    case VMInstruction::BRANCH_TEST: {
                        if (registers.isScalar(instruction.a) && isRunClear()) {
                            pc = OMStored::isTrue(registers.scalar(instruction.a)) ? pc + 1 : instruction.b;
                            break;
                        }
                        const IOMNodePtr& condition = registers[instruction.a];
                        if (! condition) {
                            SANITY_CHECK_FAILED("resolvedCondition");
                            pc = instruction.c;
                        }
                        else if (! isResolvedInRun(*condition, isRunClear(), instruction.levels)) {
                            pc = instruction.c;
                        }
                        else {
                            pc = condition->getAsBool() ? pc + 1 : instruction.b;
                        }
                        break;
                    }
                    case VMInstruction::BRANCH_TAKE: {
                        if (registers.isScalar(instruction.a) && isRunClear()) {
                            registers.moveScalar(instruction.a, instruction.b);
                            ++pc;
                            break;
                        }
                        // Moved out of its register: the value passes on held once.
                        IOMNodePtr branch = std::move(registers[instruction.a]);
                        IOMNodePtr& target = registers[instruction.b];
                        ++pc;
                        // A scalar (no break, no return: the undefined of an if without else as
                        // well) is its own plain value, resolved where the run is clear.
                        if (branch && OMStored::isScalarType(branch->getType()) && isRunClear()) {
                            target = std::move(branch);
                            break;
                        }
                        target = nullptr;
                        if (! branch) {
                            SANITY_CHECK_FAILED("wrappedResolvedNode");
                            break;
                        }
                        bool isPassedOn = false;
                        IOMNodePtr plainValue = OMExpressionTernary::branchPlainValue(branch, isPassedOn);
                        if (! plainValue) {
                            SANITY_CHECK_FAILED("plainValue");
                            break;
                        }
                        if (isResolvedInRun(*plainValue, false, instruction.levels)) {
                            target = isPassedOn ? std::move(branch) : std::move(plainValue);
                        }
                        break;
                    }
                    case VMInstruction::WRAP:
                        if (! registers[instruction.a]) {
                            SANITY_CHECK_FAILED("result");
                        }
                        else {
                            registers[instruction.a] = registers[instruction.a]->wrapReturnValue();
                        }
                        ++pc;
                        break;
                    case VMInstruction::SET_NULL:
                        registers[instruction.a] = nullptr;
                        ++pc;
                        break;
                    case VMInstruction::JUMP:
                        pc = instruction.a;
                        break;
                    case VMInstruction::LIST_CLEAR:
                        frame->lists[instruction.a].clear();
                        frame->isListFailed[instruction.a] = false;
                        ++pc;
                        break;
                    case VMInstruction::LIST_PUSH: {
                        // A pair's scalars stay in their registers for its fold (the list empty
                        // while the first is held there); a value of any other kind pushes the
                        // first before it.
                        if (instruction.e) {
                            const uint32_t first = instruction.e - 1;
                            const bool isFirst = instruction.b == first;
                            if (isFirst || frame->lists[instruction.a].empty()) {
                                if (registers.isScalar(instruction.b) && isRunClear()) {
                                    ++pc;
                                    break;
                                }
                                if (! isFirst) {
                                    frame->lists[instruction.a].push_back(std::move(registers[first]));
                                }
                            }
                        }
                        IOMNodePtr& value = registers[instruction.b];
                        if (! isResolvedValue(value, instruction.levels)) {
                            frame->isListFailed[instruction.a] = true;
                            pc = instruction.c;
                            break;
                        }
                        IOMNodeArray& list = frame->lists[instruction.a];
                        if (list.empty()) {
                            list.reserve(program->fSequences[instruction.d]->getNodeCount());
                        }
                        // (A ";" or "," list, which a return or a break ends, pushes nothing.)
                        list.push_back(std::move(value));
                        ++pc;
                        break;
                    }
                    case VMInstruction::LIST_SKIP: {
                        // A scalar without node (resolved where the run is clear, neither a return
                        // nor a break) is the one before the next.
                        if (registers.isScalar(instruction.b) && isRunClear()) {
                            registers.moveScalar(instruction.b, instruction.d);
                            ++pc;
                            break;
                        }
                        IOMNodePtr& value = registers[instruction.b];
                        // (The one before is read only where the list ends here: a scalar there
                        // gets no node for nothing.)
                        if (! isResolvedValue(value, instruction.levels)) {
                            registers.clear(instruction.d);
                            frame->lists[instruction.a].clear();
                            frame->isListFailed[instruction.a] = true;
                            pc = instruction.c;
                            break;
                        }
                        if (value->isWrappedReturnValue() || value->isKeywordToken(Token::_break)) {
                            IOMNodePtr& before = registers[instruction.d];
                            IOMNodeArray& list = frame->lists[instruction.a];
                            list.clear();
                            frame->isListFailed[instruction.a] = false;
                            if (before) {
                                list.push_back(std::move(before));
                                before = nullptr;
                            }
                            list.push_back(std::move(value));
                            pc = instruction.c;
                            break;
                        }
                        registers.out(instruction.d) = std::move(value);
                        ++pc;
                        break;
                    }
                    case VMInstruction::LIST_LAST: {
                        // A scalar without node is its own copy (see below; a clear run is within
                        // the copy's guard, as ASSIGN_VALUE takes it).
                        if (registers.isScalar(instruction.b) && isRunClear()) {
                            const OMStored::Scalar value = registers.scalar(instruction.b);
                            registers.clear(instruction.b);
                            registers.clear(instruction.d);
                            storeAnswer(instruction.a, value);
                            pc = instruction.e;
                            passNoOps(instruction.a, true);
                            break;
                        }
                        IOMNodePtr& value = registers[instruction.b];
                        IOMNodePtr& before = registers[instruction.d];
                        const bool isFailed = ! isResolvedValue(value, instruction.levels);
                        if (! isFailed && OMStored::isOwnCopy(value) && OMNode::NestingGuard::isClear(1)) {
                            // (A return or a break is no scalar copy.)
                            before = nullptr;
                            IOMNodePtr& target = registers[instruction.a];
                            if (OMStored::isOwnCopy(target)) {
                                frame->spare = std::move(target);
                            }
                            target = std::move(value);
                            pc = instruction.e;
                            break;
                        }
                        IOMNodeArray& list = frame->lists[instruction.c];
                        list.clear();
                        frame->isListFailed[instruction.c] = isFailed;
                        if (! isFailed) {
                            // The one before counts only where the last is a return that fails to unwrap.
                            if (before && value->isWrappedReturnValue()) {
                                list.push_back(std::move(before));
                            }
                            list.push_back(std::move(value));
                        }
                        before = nullptr;
                        ++pc;
                        break;
                    }
                    case VMInstruction::LIST_PAIR: {
                        // The fold of LIST_FOLD without a node, over the two registers.
                        const BinOp binOp = program->fSequences[instruction.d]->fBinOp;
                        if (OMStored::Scalar answer;
                            operateOnScalars(binOp, instruction.b, instruction.c, answer) ||
                            (isShortText(instruction.b, answer) &&
                             concatenateShort(binOp, answer, instruction.b, instruction.c))) {
                            storeAnswer(instruction.a, answer);
                            ++pc;
                            passNoOps(instruction.a, true);
                            break;
                        }
                        IOMNodePtr& first = registers[instruction.b];
                        const OMStored* stored = first->asStored();
                        // (A plain node of a short text, the second not yet boxed.)
                        if (OMStored::Scalar answer; stored && stored->shortTextScalar(answer) &&
                                                     concatenateShort(binOp, answer, instruction.b, instruction.c)) {
                            storeAnswer(instruction.a, answer);
                            ++pc;
                            passNoOps(instruction.a, true);
                            break;
                        }
                        IOMNodePtr& second = registers[instruction.c];
                        if (stored && (stored->isNumber() ? (OMNode::binaryOperationInto(binOp, first, second, scope.any(),
                                                                                          registers[instruction.a]),
                                                             true)
                                                          : foldIntoCopy(binOp, *stored, second, scope.any(),
                                                                         registers[instruction.a]))) {
                            first = nullptr;
                            second = nullptr;
                            ++pc;
                            break;
                        }
                        ++frame->unplainSteps;
                        IOMNodeArray& list = frame->lists[instruction.e];
                        list.clear();
                        frame->isListFailed[instruction.e] = false;
                        list.push_back(std::move(first));
                        list.push_back(std::move(second));
                        pc -= 2;
                        break;
                    }
                    case VMInstruction::LIST_FOLD: {
                        IOMNodeArray& list = frame->lists[instruction.b];
                        // A pair whose two scalars its pushes held in their registers (its list
                        // empty): their operation, else the list takes them.
                        if (instruction.d && ! frame->isListFailed[instruction.b] && list.empty()) {
                            const uint32_t first = instruction.d - 1;
                            const uint32_t second = instruction.e - 1;
                            const BinOp binOp = program->fSequences[instruction.c]->fBinOp;
                            if (OMStored::Scalar answer;
                                operateOnScalars(binOp, first, second, answer) ||
                                (isShortText(first, answer) && concatenateShort(binOp, answer, first, second))) {
                                storeAnswer(instruction.a, answer);
                                ++pc;
                                endsCallAtOnce(instruction.a);
                                break;
                            }
                            list.push_back(std::move(registers[first]));
                            list.push_back(std::move(registers[second]));
                        }
                        // Two plain scalars (a sum of two calls): their operation at once. (Their
                        // nodes, which the list alone holds, are left for the next boxing.)
                        OMStored::Scalar firstValue;
                        OMStored::Scalar secondValue;
                        OMStored::Scalar answer;
                        if (! frame->isListFailed[instruction.b] && list.size() == 2 && isRunClear() &&
                            list[0]->asStored() && list[0]->asStored()->scalarOperand(firstValue, true) &&
                            list[1]->asStored() && list[1]->asStored()->scalarOperand(secondValue, false) &&
                            OMStored::scalarOperation(program->fSequences[instruction.c]->fBinOp, firstValue,
                                                      secondValue, answer)) {
                            storeAnswer(instruction.a, answer);
                            frame->spares.keep(list[0]);
                            frame->spares.keep(list[1]);
                            list.clear();
                            ++pc;
                            break;
                        }
                        IOMNodePtr& target = registers[instruction.a];
                        if (! frame->isListFailed[instruction.b] &&
                            foldWithoutNode(program->fSequences[instruction.c]->fBinOp, list, scope.any(), target,
                                            frame->spare)) {
                            list.clear();
                            ++pc;
                            break;
                        }
                        target = nullptr;
                        if (! frame->isListFailed[instruction.b]) {
                            if (list.empty()) {
                                target = OMStored::undefinedFactory();
                            }
                            else {
                                program->fSequences[instruction.c]->fold(list, scope.any(), target);
                            }
                        }
                        list.clear();
                        ++pc;
                        break;
                    }
                    case VMInstruction::LOOP_TEST:
                        if (registers.isScalar(instruction.a) && isRunClear()) {
                            pc = OMStored::isTrue(registers.scalar(instruction.a)) ? pc + 1 : instruction.b;
                            break;
                        }
                        if (loopTest(registers[instruction.a], instruction, pc, isRunClear())) {
                            ++pc;
                        }
                        break;
                    case VMInstruction::LOOP_BODY: {
                        // (A scalar is resolved where the run is clear, neither a break nor a return.)
                        if (registers.isScalar(instruction.a) && isRunClear()) {
                            ++pc;
                            break;
                        }
                        const IOMNodePtr& body = registers[instruction.a];
                        if (! body) {
                            SANITY_CHECK_FAILED("resolvedNode2");
                            pc = instruction.c;
                        }
                        else if (! isResolvedInRun(*body, isRunClear(), instruction.levels)) {
                            pc = instruction.c;
                        }
                        else if (body->isKeywordToken(Token::_break)) {
                            pc = instruction.b;
                        }
                        else if (body->isWrappedReturnValue()) {
                            // Moved: the value passes on held once, as the tree walk hands it on.
                            registers[instruction.d] = std::move(registers[instruction.a]);
                            pc = instruction.e;
                        }
                        else {
                            ++pc;
                        }
                        break;
                    }
                    case VMInstruction::LOOP_BACK:
                        if (! registers.isScalar(instruction.c) && ! registers.nodes[instruction.c]) {
                            SANITY_CHECK_FAILED("resolvedNode1");
                            pc = instruction.b;
                            break;
                        }
                        if (! nameCaches) {
                            // The caches belong to the frame that runs (a call's are indexed by its
                            // body's program).
                            std::unique_ptr<ScopeNameCache[]>& caches =
                                calls.frames.empty() ? frame->nameCaches : calls.frames.back().nameCaches;
                            caches = makeNameCaches(*program);
                            nameCaches = caches.get();
                        }
                        pc = instruction.a;
                        // The task reads its clock here, between any two iterations, as at the end
                        // of a step; when it does not yield, the run goes on in this step with what
                        // a new step would find: the end of the held nesting mark (and of the
                        // callee's own count), and of a call too deep once no call is on the stack.
                        if (task->isTryingToYield()) {
                            frame.stay();
                            isStepOver = true;
                            break;
                        }
                        if (nestingRestart) {
                            nestingRestart.reset();
                            OMNode::NestingGuard::endOutermost();
                            nestingRestart.emplace(true);
                        }
                        else {
                            OMNode::NestingGuard::endOutermost();
                        }
                        if (task->fCallDepth == calls.frames.size()) {
                            task->fIsCallTooDeep = false;
                        }
                        if (shallowness != 1 || OMNode::NestingGuard::isTooDeep()) {
                            shallowness = -1;
                        }
                        // The loop's test of a scalar condition, taken here (as LOOP_TEST takes it).
                        if (const VMInstruction& test = code[pc]; test.op == VMInstruction::LOOP_TEST &&
                                                                  test.a == instruction.c &&
                                                                  registers.isScalar(test.a) && isRunClear()) {
                            pc = OMStored::isTrue(registers.scalar(test.a)) ? pc + 1 : test.b;
                        }
                        break;
                    case VMInstruction::LOOP_EXIT: {
                        const OMExpressionBinary& loop = *program->fBinaries[instruction.b];
                        IOMNodePtr value = OMNode::binaryOperation(loop.fBinOp, OMStored::undefinedFactory(),
                                                                   NodeReuse::KEEP, OMStored::undefinedFactory(),
                                                                   NodeReuse::KEEP, scope.any());
                        if (! value) {
                            SANITY_CHECK_FAILED("retVal");
                        }
                        registers[instruction.a] = std::move(value);
                        ++pc;
                        break;
                    }
                    case VMInstruction::CONTAINER_NEW: {
                        // A step resumed here resumes the resolution of the whole literal.
                        if (isRunClear() && ! isCalleePending()) {
                            registers[instruction.a] = (instruction.d & VMInstruction::IS_MAP)
                                                           ? OMStored::mapFactory()
                                                           : OMStored::arrayFactory();
                            ++pc;
                            break;
                        }
                        if (instruction.d & VMInstruction::IS_RETURNED) {
                            // Inside the return's own guard, as its evaluation runs it.
                            OMNode::NestingGuard::Shift shift(instruction.levels + 1u);
                            (*program->fNodes[instruction.b])
                                ->eval_yielding(task, registers[instruction.a], scope, HandleReturnValue::UNWRAP);
                        }
                        else {
                            resolveNode(task, registers[instruction.a], *program->fNodes[instruction.b],
                                        instruction.d, instruction.levels, scope);
                        }
                        if (hasSuspended()) {
                            break;
                        }
                        pc = instruction.c;
                        break;
                    }
                    case VMInstruction::CONTAINER_PUSH: {
                        OMNode::NestingGuard::Shift shift(instruction.levels + 1u);
                        registers[instruction.a]->push(OMNode::rebuiltMember(registers[instruction.b]));
                        ++pc;
                        break;
                    }
                    case VMInstruction::CONTAINER_SET: {
                        // The member is taken over once; a resumed store goes on with it.
                        if (! task->areNestedFunctionStatesActive()) {
                            registers[instruction.b] = OMNode::rebuiltMember(registers[instruction.b]);
                        }
                        OMNode::NestingGuard::Shift shift(instruction.levels + 1u);
                        registers[instruction.a]->set_yielding(task, frame->setRetVal, program->fKeys[instruction.d],
                                                               registers[instruction.b]);
                        if (hasSuspended()) {
                            break;
                        }
                        frame->setRetVal = nullptr;
                        ++pc;
                        break;
                    }
                    case VMInstruction::FUNCTION_DEFINE: {
                        const IOMNodePtr& function = *program->fNodes[instruction.b];
                        if (! task->areNestedFunctionStatesActive()) {
                            frame->isDefining = isRunClear();
                            if (frame->isDefining) {
                                // The scope holds a copy, as the tree walk's definition does.
                                frame->definedFunction = function->clone(0);
                            }
                        }
                        if (! frame->isDefining) {
                            resolveNode(task, registers[instruction.a], function, instruction.c, instruction.levels,
                                        scope);
                            if (hasSuspended()) {
                                break;
                            }
                            ++pc;
                            break;
                        }
                        registers[instruction.a] = function;
                        {
                            OMNode::NestingGuard::Shift shift(instruction.levels + 1u);
                            scope->set_yielding(task, frame->setRetVal, program->fKeys[instruction.d],
                                                frame->definedFunction);
                        }
                        if (hasSuspended()) {
                            break;
                        }
                        if (! frame->setRetVal) {
                            SANITY_CHECK_FAILED("setRetVal");
                        }
                        frame->setRetVal = nullptr;
                        frame->definedFunction = nullptr;
                        ++pc;
                        break;
                    }
                    case VMInstruction::DEBUGGER:
                        OMExpressionKeyword::noteDebugger();
                        ++pc;
                        break;
                    case VMInstruction::REFERENCE_WRITE:
                        switch (writeReference(task, registers[instruction.b], registers[instruction.c],
                                               frame->referenceElements, frame->referenceElement, frame->isWritten)) {
                        case ReferenceWrite::NONE:
                            ++pc;
                            break;
                        case ReferenceWrite::SUSPENDED:
                            frame.stay();
                            isStepOver = true;
                            break;
                        case ReferenceWrite::FAILED:
                            pc = instruction.d;
                            break;
                        case ReferenceWrite::WRITTEN:
                            registers[instruction.a] = registers[instruction.c];
                            pc = instruction.e;
                            break;
                        }
                        break;
                    case VMInstruction::RETURN_AT_ONCE: {
                        if (registers.isScalar(instruction.a) && ! calls.frames.empty() && isRunClear()) {
                            // Held by nothing: what the folds carry out of it is itself.
                            endCallWithScalar(registers.scalar(instruction.a));
                            break;
                        }
                        IOMNodePtr& value = registers[instruction.a];
                        const OMStored* stored = value ? value->asStored() : nullptr;
                        // (The run is clear where the branches' test is read.)
                        if (calls.frames.empty() || ! stored || ! isRunClear() ||
                            stored->getType() == OMType::Expression ||
                            (instruction.c && ! isResolvedInRun(*value, true, instruction.levels))) {
                            ++pc;
                            break;
                        }
                        // A variable of a frame still in slots that nothing holds but its slot,
                        // this register and the caller's registers of this call's arguments (the
                        // argument bound as it was): no scope, container or script can reach it,
                        // the slot's hold ends with the frame now, and the call site's registers
                        // are read again only where the call ends without value. Let go, it is
                        // returned as the copy would be.
                        if (VMCallFrame& callee = calls.frames.back(); ! callee.scope && ! task->fIsCallTooDeep) {
                            IOMNodePtr* slot = nullptr;
                            for (size_t at = 0; at < callee.slots.count && ! slot; ++at) {
                                slot = callee.slots.values[at] == value ? &callee.slots.values[at] : nullptr;
                            }
                            const size_t caller = calls.frames.size() - 1;
                            IOMNodePtr* callerRegisters =
                                caller > 0 ? calls.registers.data() + calls.frames[caller - 1].registerBase
                                           : frame->registers;
                            const VMInstruction& call =
                                (caller > 0 ? calls.frames[caller - 1].program : rootProgram)->fCode[callee.callerPc];
                            long holders = 2;
                            for (uint32_t position = 0; slot && position < call.d; ++position) {
                                holders += callerRegisters[call.c + position] == value ? 1 : 0;
                            }
                            if (slot && value.use_count() == holders) {
                                *slot = nullptr;
                                for (uint32_t position = 0; position < call.d; ++position) {
                                    if (callerRegisters[call.c + position] == value) {
                                        callerRegisters[call.c + position] = nullptr;
                                    }
                                }
                            }
                        }
                        // Moved: the copies test whether anything else holds it, as the folds do.
                        endCall(OMStored::returnedCopy(std::move(value), instruction.b));
                        break;
                    }
                    case VMInstruction::RETURN:
                        if (calls.frames.empty()) {
                            result = registers[instruction.a];
                            frame.done();
                            isStepOver = true;
                            break;
                        }
                        // (Moved: the callee's registers are cleared with its frame.)
                        if (registers.isScalar(instruction.a)) {
                            endCallWithScalar(registers.scalar(instruction.a));
                            break;
                        }
                        endCall(std::move(registers[instruction.a]));
                        break;
                    case VMInstruction::CALL_VALUE:
                    case VMInstruction::CALL: {
                        // CALL_VALUE: the steps of OMExpressionLValueCall::get_yielding after its
                        // resolution.
                        const IOMNodePtr* callee =
                            instruction.op == VMInstruction::CALL_VALUE ? &registers[instruction.e - 1] : nullptr;
                        if (! calls.isContinuing) {
                            // The receiver as a node (the arguments get theirs where the call needs them).
                            if (instruction.e) {
                                registers[instruction.e - 1];
                            }
                            if (callee && (! *callee || (*callee)->getType() != OMType::Function)) {
                                // Calling a value that is not a function yields the value itself.
                                registers[instruction.a] = *callee;
                                ++pc;
                                break;
                            }
                            const CallStart start =
                                isRunClear() && ! isCalleePending()
                                    ? startCallFrame(*task, task, calls, *program, instruction, pc, registers,
                                                     scope, rootScope, callee)
                                    : CallStart::STEPS;
                            if (start == CallStart::PUSHED) {
                                if (! mapReuse) {
                                    mapReuse.emplace(calls.spareMaps);
                                }
                                // A call is a step: the task may yield here (then the callee's
                                // body runs on in the next step), as between any two iterations.
                                enterFrame();
                                // (A body's first step makes its scope a map: the bindings in slots
                                // are one already.)
                                pc = code[0].op == VMInstruction::SCOPE_MAP && scope.isInSlots() ? 1 : 0;
                                if (task->isTryingToYield()) {
                                    frame.stay();
                                    isStepOver = true;
                                }
                                break;
                            }
                            if (callee && start == CallStart::STEPS_AFTER_CALL) {
                                // The call ended without value.
                                registers[instruction.a] = nullptr;
                                ++pc;
                                break;
                            }
                            calls.callee = callee ? OMStored::rewrapFactory(**callee) : nullptr;
                            if (callee && ! calls.callee) {
                                SANITY_CHECK_FAILED("thisNodeOMStored");
                                registers[instruction.a] = nullptr;
                                ++pc;
                                break;
                            }
                            calls.isContinuing = true;
                            calls.isAfterCall = start == CallStart::STEPS_AFTER_CALL;
                            calls.arguments = argumentList(registers.nodesFrom(instruction.c, instruction.d),
                                                           instruction, calls.isAllResolved);
                        }
                        {
                            // Inside the call's own guard, as the tree walk runs it.
                            OMNode::NestingGuard::Shift shift(instruction.levels);
                            if (callee) {
                                calls.callee->callNodeAsFunction_yielding(task, registers[instruction.a], false,
                                                                          nullptr, calls.arguments, scope);
                            }
                            else {
                                program->fCalls[instruction.b].expression->callResolved_yielding(
                                    task, registers[instruction.a], scope, calls.arguments, calls.isAllResolved,
                                    calls.isAfterCall, instruction.e ? registers[instruction.e - 1] : nullptr,
                                    program->fCalls[instruction.b].accessType);
                            }
                        }
                        if (hasSuspended()) {
                            break;
                        }
                        calls.isContinuing = false;
                        calls.arguments = nullptr;
                        calls.callee = nullptr;
                        ++pc;
                        break;
                    }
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
