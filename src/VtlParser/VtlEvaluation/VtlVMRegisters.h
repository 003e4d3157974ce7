// The registers, the spare nodes and the name caches of a bytecode run, and the reads it takes at
// once. Included by VtlVM.cpp alone: the interpreter loop inlines them (hence the anonymous
// namespace).

#ifndef VTL_VM_REGISTERS_H
#define VTL_VM_REGISTERS_H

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
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"

namespace Vtl {

namespace {

// The stack that a run keeps beyond the nesting bound's reserve to take its shortcuts past the
// guards (generous: sanitizer builds have big frames).
constexpr size_t SHORTCUT_STACK_MARGIN = 192 * 1024;

// The registers and lists that a run keeps in its frame.
constexpr uint32_t INLINE_REGISTERS = 16;
constexpr uint32_t INLINE_LISTS = 4;

// The type of a register's scalar while the register's node is its value.
constexpr OMType NO_SCALAR = OMStored::NO_SCALAR_TYPE;
constexpr OMStored::Scalar NO_SCALAR_VALUE{NO_SCALAR, 0};

// Nodes that nothing else holds (plain scalars: each could be a fresh one), kept for the boxings
// of a run rather than freed and made again.
struct VMSpareNodes {
    static constexpr uint32_t MAX_SPARES = 8;
    IOMNodePtr nodes[MAX_SPARES];
    uint32_t count = 0;

    // The node is kept when it is such a node and there is room, else dropped; `node` null after.
    void keep(IOMNodePtr& node)
    {
        if (count < MAX_SPARES && OMStored::isOwnCopy(node)) {
            nodes[count++] = std::move(node);
        }
        node = nullptr;
    }
};

// The registers of the frame that runs. A register holds a node, or a Bool, Int, Float, NaN or
// short String without one (OMStored::Scalar; its node then null), which gets its node when an instruction
// needs one: the instructions that take scalars read them as they are, every other one reads the
// node. (Two arrays rather than one of 32-byte pairs: a call's arguments stay a run of nodes that
// the call hands on, and the scalars, 16 bytes each, are the few that are read and written.)
struct VMRegisters {
    IOMNodePtr* nodes = nullptr;
    OMStored::Scalar* scalars = nullptr;
    // The nodes that a boxing takes before it makes one.
    VMSpareNodes* spares = nullptr;

    // The register's node, its scalar boxed first.
    [[gnu::always_inline]] IOMNodePtr& operator[](uint32_t at) const
    {
        if (scalars[at].type != NO_SCALAR) [[unlikely]] {
            box(at);
        }
        return nodes[at];
    }
    bool isScalar(uint32_t at) const { return scalars[at].type != NO_SCALAR; }
    const OMStored::Scalar& scalar(uint32_t at) const { return scalars[at]; }
    [[gnu::always_inline]] void setScalar(uint32_t at, const OMStored::Scalar& value) const
    {
        // (Most registers that take a scalar hold no node: the assignment's call is skipped.)
        if (nodes[at]) {
            nodes[at] = nullptr;
        }
        scalars[at] = value;
    }
    // The register to take a node (its scalar, if any, dropped).
    IOMNodePtr& out(uint32_t at) const
    {
        scalars[at].type = NO_SCALAR;
        return nodes[at];
    }
    [[gnu::always_inline]] void clear(uint32_t at) const
    {
        scalars[at].type = NO_SCALAR;
        if (nodes[at]) {
            nodes[at] = nullptr;
        }
    }
    // The scalar of `from` passes to `to`; `from` is left empty.
    [[gnu::always_inline]] void moveScalar(uint32_t from, uint32_t to) const
    {
        const OMStored::Scalar value = scalars[from];
        clear(from);
        setScalar(to, value);
    }
    // The register's value as an operand of OMStored::scalarOperation: true, `value` holding it.
    [[gnu::always_inline]] bool operand(uint32_t at, OMStored::Scalar& value, bool isLeft) const
    {
        if (scalars[at].type != NO_SCALAR) {
            value = scalars[at];
            // (A register holds no Undefined, Null or Date without a node: the types before
            // String are the operands.)
            return static_cast<int>(value.type) < static_cast<int>(OMType::String);
        }
        const IOMNode* node = nodes[at].get();
        const OMStored* stored = node ? node->asStored() : nullptr;
        return stored && stored->scalarOperand(value, isLeft);
    }
    // The text of the register's value where it is a plain String or Int (viewPlainText), held
    // without a node or in its node: true, `text` viewing it (valid while the register and
    // `digits` stay as they are).
    bool plainText(uint32_t at, std::string_view& text, OMStored::Digits& digits) const
    {
        if (scalars[at].type != NO_SCALAR) {
            return OMStored::viewPlainText(scalars[at], text, digits);
        }
        const OMStored* stored = nodes[at] ? nodes[at]->asStored() : nullptr;
        return stored && stored->viewPlainText(text, digits);
    }
    // `count` registers from `at` on as nodes (a call's arguments), their scalars boxed.
    IOMNodePtr* nodesFrom(uint32_t at, size_t count) const
    {
        for (size_t position = 0; position < count; ++position) {
            (*this)[static_cast<uint32_t>(at + position)];
        }
        return nodes + at;
    }
    // The scalar becomes a node, a spare one where there is one, else a new one, either as the
    // operators make their results.
    [[gnu::noinline]] void box(uint32_t at) const
    {
        if (spares->count > 0) {
            nodes[at] = std::move(spares->nodes[--spares->count]);
            const_cast<OMStored*>(nodes[at]->asStored())->setScalar(scalars[at]);
        }
        else {
            nodes[at] = OMStored::scalarFactory(scalars[at]);
        }
        scalars[at].type = NO_SCALAR;
    }
};

// value.isResolved(ScriptPhase::RUN) asked as the tree walk asks it, under the guards of the
// `levels` above the instruction, so that a container's scan meets the nesting bound where the
// tree walk's does; `isClear` tells that the guard of its test would pass (the run shallow, not
// too deep): a scalar then is (a return or a break is an expression).
[[gnu::always_inline]] inline bool isResolvedInRun(const IOMNode& value, bool isClear, unsigned levels)
{
    if (isClear && OMStored::isScalarType(value.getType())) {
        return true;
    }
    OMNode::NestingGuard::Shift shift(levels);
    return value.isResolved(ScriptPhase::RUN);
}

// A loop's test (takeLeft and testLoop of the tree walk): true when the body runs; else the
// counter is set to where the loop goes on (b: ends without value, c: failed). `isClear` as
// isResolvedInRun's.
bool loopTest(const IOMNodePtr& condition, const VMInstruction& instruction, uint32_t& pc, bool isClear)
{
    if (! condition) {
        SANITY_CHECK_FAILED("resolvedNode1");
        pc = instruction.c;
        return false;
    }
    if (instruction.d && ! isResolvedInRun(*condition, false, instruction.levels)) {
        pc = instruction.c;
        return false;
    }
    IOMNodePtr replaced;
    const IOMNodePtr& value = OMExpressionBinary::operandValue(condition, replaced);
    if (! value) {
        SANITY_CHECK_FAILED("resolvedNode1");
        pc = instruction.c;
        return false;
    }
    if (! isResolvedInRun(*value, isClear, instruction.levels)) {
        pc = instruction.c;
        return false;
    }
    if (! value->getAsBool()) {
        pc = instruction.b;
        return false;
    }
    return true;
}

// The fold's steps for two values without returns, the first a scalar that is no number: its copy,
// made in the target's last value when only the target holds that (else false, nothing done),
// takes the operation.
[[gnu::noinline]] bool foldIntoCopy(BinOp binOp, const OMStored& first, const IOMNodePtr& second,
                                    const OMScopePtr& scope, IOMNodePtr& target)
{
    if (! OMStored::copyInto(target, first)) {
        return false;
    }
    // A text and a text or a number (a key such as 'k' + i): what the operator's append gives.
    if (binOp == BinOp::ADD && first.getType() == OMType::String && OMStored::appendPlainText(target, *second)) {
        return true;
    }
    target = OMNode::binaryOperation(binOp, target, NodeReuse::REUSE, second, NodeReuse::KEEP, scope);
    return true;
}

// The fold of a list without returns by the operator binOp as OMExpressionSequence::fold gives
// it, where that needs no new node: the last value of a ";" or "," list, when only the list holds
// it, is its own copy (the target's last value, when only it held that, becomes the spare); an
// operator over two values, the first a scalar, is made in the target's last value when nothing
// else holds that. False (nothing done) for any other list.
[[gnu::always_inline]] inline bool foldWithoutNode(BinOp binOp, IOMNodeArray& list, const OMScopePtr& scope,
                                                 IOMNodePtr& target, IOMNodePtr& spare)
{
    if (list.empty()) {
        return false;
    }
    if (binOp == BinOp::COMMA || binOp == BinOp::SEMICOLON) {
        // Such a list ends at a return or a break, which is no scalar; the copy's guard would pass.
        if (! OMStored::isOwnCopy(list.back()) || ! OMNode::NestingGuard::isClear(1)) {
            return false;
        }
        if (OMStored::isOwnCopy(target)) {
            spare = std::move(target);
        }
        target = std::move(list.back());
        return true;
    }
    // A scalar is no return.
    const OMStored* first = list.size() == 2 && list.front() ? list.front()->asStored() : nullptr;
    if (! first || ! list.back() || list.back()->isWrappedReturnValue()) {
        return false;
    }
    if (first->isNumber()) {
        OMNode::binaryOperationInto(binOp, list.front(), list.back(), scope, target);
        return true;
    }
    return foldIntoCopy(binOp, *first, list.back(), scope, target);
}

bool isFarFromNestingBound()
{
    if (OMNode::NestingGuard::isTooDeep() ||
        OMNode::NestingGuard::getDepth() + MAX_PROGRAM_LEVELS + 2 >= OMNode::maxNestingDepth()) {
        return false;
    }
    size_t remaining = 0;
    size_t stackSize = 0;
    return ! OMNode::getStackRemaining(remaining, stackSize) ||
           remaining > OMNode::NESTING_STACK_RESERVE + SHORTCUT_STACK_MARGIN;
}

const VMProgram* programOf(const OMExpression& expression)
{
    const OMCompiledCode* code = expression.getCompiledCode();
    if (! code) {
        auto program = std::make_unique<VMProgram>();
        compileVMProgram(*program, expression);
        code = expression.setCompiledCode(std::move(program));
    }
    return static_cast<const VMProgram*>(code);
}

// The name caches of a run: the reads of plain identifiers (VAR_READ, INDEX_READ) and the stores
// at once (ASSIGN_STORE) remember where they found their name, so that a loop's next iteration
// reads and writes its variables without looking them up (OMScope::readVariableAtOnce with a
// cache). Kept by the run, not by the program: a program is shared by every run of its tree, and a
// cache only pays within the run that repeats its instructions, a loop, which makes them at its
// first back edge.
size_t nameCacheOfName(uint32_t nameIndex)
{
    return nameIndex;
}

size_t nameCacheOfAssignment(const VMProgram& program, uint32_t binaryIndex)
{
    return program.fNames.size() + binaryIndex;
}

std::unique_ptr<ScopeNameCache[]> makeNameCaches(const VMProgram& program)
{
    return std::make_unique<ScopeNameCache[]>(program.fNames.size() + program.fBinaries.size());
}

// A read (VAR_READ, LITERAL) done as its instruction's shortcut does it (the run shallow, the
// scope a map), where that holds and gives a scalar, which is resolved (the guard of its test, a
// shallow run's, passes): true; else false, the register empty.
template <class Scope>
[[gnu::always_inline]] inline bool readAtOnce(const VMInstruction& read, const VMProgram& program,
                                              const Scope& scope, ScopeNameCache* nameCaches,
                                              IOMNodePtr& target)
{
    if (read.op == VMInstruction::LITERAL) {
        target = *program.fNodes[read.b];
    }
    else {
        const std::string& name = *program.fNames[read.d];
        ScopeNameCache* cache = nameCaches ? &nameCaches[nameCacheOfName(read.d)] : nullptr;
        if (read.c & VMInstruction::IS_CREATE) {
            const IOMNodePtr* variable = scope.ownVariableStoredAtOnce(name, cache);
            if (! variable) {
                return false;
            }
            // (A loop's target is mostly the node its register still holds.)
            if (target != *variable) {
                target = *variable;
            }
        }
        else if (! scope.readVariableAtOnce(name, target, cache) || ! target) {
            target = nullptr;
            return false;
        }
        else if ((read.c & VMInstruction::IS_UNWRAP) && target->isWrappedReturnValue()) {
            target = target->unwrapReturnValue();
        }
    }
    // (A return travels wrapped in an expression, and a break is one: neither is a scalar.)
    if (target && OMStored::isScalarType(target->getType())) {
        return true;
    }
    target = nullptr;
    return false;
}

// The resolution of a node by the tree walk (RESOLVE's), with its flags, at the instruction's levels.
void resolveNode(const TaskPtr& task, IOMNodePtr& target, const IOMNodePtr& node, uint32_t flags, uint16_t levels,
                 const OMScopePtr& scope)
{
    OMNode::NestingGuard::Shift shift(levels);
    OMNode::getResolvedNode_yielding(
        task, target, (flags & VMInstruction::IS_CREATE) ? AccessType::GET_CREATE : AccessType::GET, node, scope,
        ScriptPhase::RUN, (flags & VMInstruction::IS_UNWRAP) ? HandleReturnValue::UNWRAP : HandleReturnValue::KEEP_WRAPPED);
}

// An assignment's write through `reference` (REFERENCE_WRITE): the tree walk's steps, where the
// target is an array of the elements selected: each takes the value in place (which then stands
// for the value). `elements` and `element` keep the write in progress across suspensions. Out of
// the run's loop: it is rare, and the loop's own code stays as it was.
enum class ReferenceWrite { NONE, SUSPENDED, FAILED, WRITTEN };

[[gnu::noinline]] ReferenceWrite writeReference(const TaskPtr& task, const IOMNodePtr& target, IOMNodePtr& value,
                                                IOMNodeIteratorPtr& elements, IOMNodePtr& element, bool& isWritten)
{
    if (! elements) {
        if (! target || target->getType() != OMType::Array) {
            return ReferenceWrite::NONE;
        }
        elements = target->getNodeIterator();
        if (! elements) {
            SANITY_CHECK_FAILED("iterator");
            return ReferenceWrite::FAILED;
        }
    }
    ReferenceWrite outcome = ReferenceWrite::WRITTEN;
    for (; ! elements->atEnd(); ++(*elements)) {
        if (! task->areNestedFunctionStatesActive()) {
            element = **elements;
        }
        if (! element) {
            SANITY_CHECK_FAILED("frame->element");
            outcome = ReferenceWrite::FAILED;
            break;
        }
        element->setAndAccess_yielding(task, isWritten, value);
        if (task->areNestedFunctionStatesActive()) {
            return ReferenceWrite::SUSPENDED;
        }
        if (! isWritten) {
            SANITY_CHECK_FAILED("success");
            outcome = ReferenceWrite::FAILED;
            break;
        }
    }
    elements = nullptr;
    element = nullptr;
    return outcome;
}

// The evaluated receiver and written arguments of a built-in call (BUILTIN, LENGTH) taken out of
// their registers into its resolution, as the call's resolution leaves them: the receiver as the
// this node, the arguments up to a missing one (the evaluation ended there, logged), no list for a
// call written without one.
void takeBuiltinOperands(OMExpressionLValueResolution& resolution, const OMExpressionLValueToken& token,
                         IOMNodePtr* receiver, IOMNodePtr* arguments)
{
    resolution = OMExpressionLValueResolution();
    if (receiver) {
        resolution.setThisNode(*receiver);
        *receiver = nullptr;
    }
    const UnresolvedArgumentListPtr& written = token.getArgumentList();
    if (! written) {
        return;
    }
    resolution.fResolvedArgumentList = OMNode::resolvedArgumentListFactory();
    if (! resolution.fResolvedArgumentList) {
        return;
    }
    size_t count = 0;
    while (count < written->size() && arguments[count]) {
        ++count;
    }
    // Moved: the registers are left empty.
    resolution.fResolvedArgumentList->assign(std::make_move_iterator(arguments),
                                             std::make_move_iterator(arguments + count));
}

// The registers from `first` on that may hold a built-in call's written arguments.
size_t writtenCount(const OMExpressionLValueToken& token, const VMProgram& program, uint32_t first)
{
    const UnresolvedArgumentListPtr& written = token.getArgumentList();
    const size_t registersFrom = program.fRegisterCount - std::min(first, program.fRegisterCount);
    return std::min<size_t>(written ? written->size() : 0, registersFrom);
}

// The reads of OPERANDS_AT_ONCE `fused` where an operator takes their values at once: nothing can
// change a variable between its read and the operation, so a variable that the frame's slot holds
// without a node is read as its value, and so is a plain scalar of the tree that the operation
// takes as it is (its box could not be told from it, should the operation need nodes after all);
// any other read as readAtOnce reads it. True when each read so; else false, the registers empty.
template <class Scope>
[[gnu::noinline]] bool readOperandsAtOnce(const VMInstruction& fused, const VMInstruction* code,
                                          const VMProgram& program, const Scope& scope, ScopeNameCache* nameCaches,
                                          const VMRegisters& registers)
{
    // (Any other read out of line: the two above need none of its saved registers.)
    auto readOther = [&](const VMInstruction& one) __attribute__((noinline)) {
        return readAtOnce(one, program, scope, nameCaches, registers.out(one.a));
    };
    auto read = [&](const VMInstruction& one, bool isLeft) __attribute__((always_inline)) {
        OMStored::Scalar value;
        // (For writing or not: the frame's own variable is what either read finds.)
        if (one.op == VMInstruction::VAR_READ && scope.readScalarAtOnce(program, one.d, value)) {
            registers.setScalar(one.a, value);
            return true;
        }
        if (one.op == VMInstruction::LITERAL) {
            const OMStored* stored = *program.fNodes[one.b] ? (*program.fNodes[one.b])->asStored() : nullptr;
            if (stored && stored->isPlainValue() && stored->scalarOperand(value, isLeft) &&
                typeid(*stored) == typeid(OMStored)) {
                registers.setScalar(one.a, value);
                return true;
            }
        }
        return readOther(one);
    };
    if (! read(code[fused.b], true)) {
        return false;
    }
    if (fused.c && ! read(code[fused.c], false)) {
        registers.clear(code[fused.b].a);
        return false;
    }
    return true;
}

// The value that readAtOnce reads, as an operand of OMStored::scalarOperation, taken from the
// variable's node (or the literal) in place: true when it is a plain scalar there (a variable
// read only where its name cache holds); else false, to be read so.
template <class Scope>
[[gnu::always_inline]] inline bool readScalarInPlace(const VMInstruction& read, const VMProgram& program,
                                                     const Scope& scope, ScopeNameCache* nameCaches, bool isLeft,
                                                     OMStored::Scalar& value)
{
    const IOMNode* node = nullptr;
    if (read.op == VMInstruction::LITERAL) {
        node = program.fNodes[read.b]->get();
    }
    else {
        ScopeNameCache* cache = nameCaches ? &nameCaches[nameCacheOfName(read.d)] : nullptr;
        const bool isCreate = (read.c & VMInstruction::IS_CREATE) != 0;
        const IOMNodePtr* variable = isCreate ? scope.ownVariableStoredAtOnce(*program.fNames[read.d], cache)
                                              : scope.rememberedVariable(cache);
        if (! variable || ! *variable) {
            return false;
        }
        node = variable->get();
        if (! isCreate && (read.c & VMInstruction::IS_UNWRAP) && node->isWrappedReturnValue()) {
            return false;
        }
    }
    if (! node || ! OMStored::isScalarType(node->getType())) {
        return false;
    }
    const OMStored* stored = node->asStored();
    return stored && stored->scalarOperand(value, isLeft) && value.type != OMType::NaN;
}

// An operator's two reads (OPERANDS_AT_ONCE) in a scope that is a map, where both values are
// plain scalars that the operation takes at once: nothing runs between the reads and the
// operation, so the registers take the values rather than copies of the variables' nodes (the
// operation then clears them, as it clears the nodes). True when so; else false, nothing changed.
template <class Scope>
[[gnu::noinline]] bool readScalarOperandsInPlace(const VMInstruction& fused, const VMInstruction* code,
                                                 const VMProgram& program, BinOp binOp, const Scope& scope,
                                                 ScopeNameCache* nameCaches, const VMRegisters& registers)
{
    const VMInstruction& first = code[fused.b];
    const VMInstruction& second = code[fused.c];
    const VMInstruction& operation = code[fused.d];
    OMStored::Scalar left;
    OMStored::Scalar right;
    OMStored::Scalar answer;
    if (operation.b != first.a || operation.c != second.a || first.a == second.a ||
        ! readScalarInPlace(first, program, scope, nameCaches, true, left) ||
        ! readScalarInPlace(second, program, scope, nameCaches, false, right) ||
        ! OMStored::scalarOperation(binOp, left, right, answer)) {
        return false;
    }
    registers.setScalar(first.a, left);
    registers.setScalar(second.a, right);
    return true;
}

// Whether the value that an instruction leaves in register `at` goes on at `pc` (past the steps
// that leave it as it is) into a list, which copies it (LIST_SKIP, LIST_LAST), or is a loop's
// body, whose value only a return passes on (LOOP_BODY).
bool isCopiedByList(const VMInstruction* code, uint32_t pc, uint32_t at)
{
    while (code[pc].a == at && (code[pc].op == VMInstruction::NODE_IF_NULL || code[pc].op == VMInstruction::UNWRAP)) {
        ++pc;
    }
    return ((code[pc].op == VMInstruction::LIST_SKIP || code[pc].op == VMInstruction::LIST_LAST) && code[pc].b == at) ||
           (code[pc].op == VMInstruction::LOOP_BODY && code[pc].a == at);
}

// A program that only hands the whole tree to the tree walk needs no frame of its own.
bool isWholeTree(const VMProgram& program)
{
    return program.fCode.size() == 2 && program.fCode[0].op == VMInstruction::TREE;
}

} // namespace

} // namespace Vtl

#endif
