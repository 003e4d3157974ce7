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

// The translated kinds nest this deep at most; deeper subtrees go to the tree walk whole.
constexpr uint16_t MAX_PROGRAM_LEVELS = 32;

// A LITERAL's e when it is an element of a ";" or "," list on its own, its LIST_SKIP next.
constexpr uint32_t TAKEN_BY_LIST_SKIP = 1;
// An OPERANDS_AT_ONCE's e when its LIST_PAIR may fold two numbers (neither read is a literal
// of another kind).
constexpr uint32_t PAIR_OF_NUMBERS = 1;
// OPERANDS_AT_ONCE's e for the one read of an assignment's target that ASSIGN_STORE stores into.
constexpr uint32_t STORED_TARGET = 1;

// The stack that a run keeps beyond the nesting bound's reserve to take its shortcuts past the
// guards (generous: sanitizer builds have big frames).
constexpr size_t SHORTCUT_STACK_MARGIN = 192 * 1024;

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

// Translates a tree into a program; what it does not translate it leaves to the tree walk.
class VMCompiler {
public:
    explicit VMCompiler(VMProgram& program) : fProgram(program) {}

    void compileRoot(const OMExpression& expression)
    {
        const uint32_t result = newRegister();
        if (passesReturns(expression)) {
            fExpressionReturnPath = ReturnPath{};
        }
        const bool isCompiled = compileExpression(expression, result, 0);
        fExpressionReturnPath.reset();
        if (! isCompiled) {
            emit(VMInstruction::TREE, 0, result, addExpression(expression));
        }
        emit(VMInstruction::RETURN, 0, result);
    }

private:
    // Where a return's wrapper passes unchanged to the root's RETURN: through `folds` ";" and ","
    // lists, and through conditionals' branches when isBranch.
    struct ReturnPath {
        uint32_t folds = 0;
        bool isBranch = false;
    };

    // The evaluation of an expression for a read at run time into r[result], its operands resolved
    // at nesting `levels`; false (nothing emitted) for a kind that is not translated.
    bool compileExpression(const OMExpression& expression, uint32_t result, uint16_t levels,
                           AccessType accessType = AccessType::GET)
    {
        if (levels > MAX_PROGRAM_LEVELS) {
            return false;
        }
        if (accessType != AccessType::GET) {
            // For writing only the operators, the chains, the element lookups, the calls, the
            // conditionals and the assignments are translated.
            if (expression.getExpressionType() == OMExpression::EXPRESSION_TYPE_SEQUENCE) {
                const auto* sequence = dynamic_cast<const OMExpressionSequence*>(&expression);
                return sequence && compileSequence(*sequence, result, levels, accessType);
            }
            if (expression.getExpressionType() == OMExpression::EXPRESSION_TYPE_UNARY) {
                const auto* unary = dynamic_cast<const OMExpressionUnary*>(&expression);
                return unary && compileUnary(*unary, result, levels, accessType);
            }
            if (expression.getExpressionType() == OMExpression::EXPRESSION_TYPE_TERNARY) {
                const auto* ternary = dynamic_cast<const OMExpressionTernary*>(&expression);
                return ternary && compileTernary(*ternary, result, levels, accessType);
            }
            if (accessType == AccessType::GET_CREATE && compileCall(expression, result, levels, accessType)) {
                return true;
            }
            if (const std::optional<bool> isCompiled = compileAccess(expression, result, levels, accessType)) {
                return *isCompiled;
            }
            if (expression.getExpressionType() == OMExpression::EXPRESSION_TYPE_KEYWORD) {
                return compileKeyword(expression, result, levels);
            }
            const auto* binary = expression.getExpressionType() == OMExpression::EXPRESSION_TYPE_BINARY
                                     ? dynamic_cast<const OMExpressionBinary*>(&expression)
                                     : nullptr;
            if (binary && binary->fBinOp == BinOp::ASSIGN) {
                return compileAssign(*binary, result, levels, accessType);
            }
            return binary && binary->isPlainOperator() && compileOperator(*binary, result, levels, accessType);
        }
        switch (expression.getExpressionType()) {
        case OMExpression::EXPRESSION_TYPE_SEQUENCE: {
            const auto* sequence = dynamic_cast<const OMExpressionSequence*>(&expression);
            return sequence && compileSequence(*sequence, result, levels);
        }
        case OMExpression::EXPRESSION_TYPE_KEYWORD:
            return compileKeyword(expression, result, levels);
        case OMExpression::EXPRESSION_TYPE_UNARY: {
            const auto* unary = dynamic_cast<const OMExpressionUnary*>(&expression);
            return unary && compileUnary(*unary, result, levels);
        }
        case OMExpression::EXPRESSION_TYPE_TERNARY: {
            const auto* ternary = dynamic_cast<const OMExpressionTernary*>(&expression);
            return ternary && compileTernary(*ternary, result, levels);
        }
        case OMExpression::EXPRESSION_TYPE_BINARY: {
            const auto* binary = dynamic_cast<const OMExpressionBinary*>(&expression);
            return binary && compileBinary(*binary, result, levels);
        }
        case OMExpression::EXPRESSION_TYPE_LVALUE_LAST:
            // A named member without arguments (m.k) is read as the other accesses are.
            return compileCall(expression, result, levels) ||
                   compileAccess(expression, result, levels, accessType).value_or(false);
        default:
            return compileCall(expression, result, levels) ||
                   compileAccess(expression, result, levels, accessType).value_or(false);
        }
    }

    // An element, a member or a built-in call that the bytecode evaluates, read or looked up for
    // writing: whether it was compiled; nothing for any other kind.
    std::optional<bool> compileAccess(const OMExpression& expression, uint32_t result, uint16_t levels,
                                      AccessType accessType)
    {
        if (typeid(expression) == typeid(OMExpressionLValueIndexByExpression)) {
            return compileIndex(dynamic_cast<const OMExpressionLValueIndexByExpression&>(expression), result, levels,
                                accessType);
        }
        if (typeid(expression) == typeid(OMExpressionLValueToken)) {
            return compileBuiltinCall(dynamic_cast<const OMExpressionLValueToken&>(expression), result, levels,
                                      accessType);
        }
        if (const OMExpressionLValue* member = memberLValue(expression)) {
            return compileMember(*member, result, levels, accessType);
        }
        return std::nullopt;
    }

    // An operand resolved as getResolvedNode_yielding resolves it: an expression node of a kind
    // that is translated runs in place (its evaluation, or the node itself when it has none);
    // anything else is resolved by the tree walk.
    void compileResolve(const IOMNodePtr& node, AccessType accessType, HandleReturnValue handleReturnValue,
                        uint32_t result, uint16_t levels)
    {
        const std::optional<ReturnPath> returnPath = std::exchange(fReturnPath, std::nullopt);
        uint32_t flags = 0;
        if (accessType == AccessType::GET_CREATE) {
            flags |= VMInstruction::IS_CREATE;
        }
        if (handleReturnValue == HandleReturnValue::UNWRAP) {
            flags |= VMInstruction::IS_UNWRAP;
        }
        if (accessType == AccessType::GET && node && node->getType() == OMType::Expression &&
            node->isWrappedReturnValue() && compileReturn(node, handleReturnValue, result, levels, returnPath)) {
            return;
        }
        // A return read for writing is the evaluation of its expression for writing (the return
        // operator over its operand), as any other expression's.
        if (node && node->getType() == OMType::Expression &&
            (accessType != AccessType::GET || ! node->isWrappedReturnValue())) {
            const OMExpressionPtr expression = node->getExpression();
            // The simplest element reads as one instruction of their own.
            if (expression && accessType == AccessType::GET &&
                compileIndexRead(node, *expression, result, levels, flags)) {
                return;
            }
            const size_t start = fProgram.fCode.size();
            if (expression && accessType == AccessType::GET && passesReturns(*expression)) {
                fExpressionReturnPath = returnPath;
            }
            const bool isCompiled = expression && compileExpression(*expression, result, levels + 1, accessType);
            fExpressionReturnPath.reset();
            if (isCompiled) {
                emit(VMInstruction::NODE_IF_NULL, levels, result, addNode(node));
                // A read for writing takes the value as it is.
                if (handleReturnValue == HandleReturnValue::UNWRAP && accessType == AccessType::GET) {
                    emit(VMInstruction::UNWRAP, levels, result);
                }
                return;
            }
            fProgram.fCode.resize(start);
            if (expression) {
                // A plain identifier is the variable's lookup in the scope chain (for writing, in
                // the scope's own variables).
                const std::string* name = (accessType == AccessType::GET || accessType == AccessType::GET_CREATE) &&
                                                  typeid(*expression) == typeid(OMExpressionLValueStr)
                                              ? expression->getPlainIdentifier()
                                              : nullptr;
                if (name) {
                    fProgram.fNames.push_back(name);
                    emit(VMInstruction::VAR_READ, levels, result, addNode(node), flags,
                         static_cast<uint32_t>(fProgram.fNames.size() - 1));
                    return;
                }
                emit(VMInstruction::RESOLVE, levels, result, addNode(node), flags);
                return;
            }
        }
        if (node && (node->getType() == OMType::Array || node->getType() == OMType::Map) &&
            compileContainer(node, accessType, result, levels)) {
            return;
        }
        if (node && node->getType() == OMType::Function) {
            compileFunction(node, flags, result, levels);
            return;
        }
        if (node && node->getType() != OMType::Expression && node->getType() != OMType::Array &&
            node->getType() != OMType::Map) {
            emit(VMInstruction::LITERAL, levels, result, addNode(node));
            return;
        }
        emit(VMInstruction::RESOLVE, levels, result, addNode(node), flags);
    }

    // break, var: no value (the node itself travels on); debugger writes its note first. The
    // access type does not matter to a keyword.
    bool compileKeyword(const OMExpression& expression, uint32_t result, uint16_t levels)
    {
        const auto* keyword = dynamic_cast<const OMExpressionKeyword*>(&expression);
        if (! keyword) {
            return false;
        }
        if (keyword->getToken() == Token::_debugger) {
            emit(VMInstruction::DEBUGGER, levels);
        }
        emit(VMInstruction::SET_NULL, levels, result);
        return true;
    }

    // An array or map literal: a new container, then each member resolved in turn (inside the
    // literal's own level, a return unwrapped, for writing when the literal is) and taken over,
    // as getResolvedNode_yielding rebuilds it. A literal with a missing member is left to it.
    bool compileContainer(const IOMNodePtr& node, AccessType accessType, uint32_t result, uint16_t levels)
    {
        if (levels >= MAX_PROGRAM_LEVELS) {
            return false;
        }
        const bool isArray = node->getType() == OMType::Array;
        std::vector<std::pair<IOMNodePtr, std::string>> members;
        for (IOMNodeIteratorPtr iterator = node->getNodeIterator(); iterator && ! iterator->atEnd(); ++(*iterator)) {
            IOMNodePtr member = **iterator;
            if (! member) {
                return false;
            }
            members.emplace_back(std::move(member), isArray ? std::string() : iterator->getKey());
        }
        const std::optional<size_t> start =
            emitContainer(node, members, isArray, accessType == AccessType::GET_CREATE ? VMInstruction::IS_CREATE : 0,
                          accessType, result, levels, levels + 1);
        fProgram.fCode[*start].c = here();
        return true;
    }

    // A new container in r[result] (CONTAINER_NEW of `node` with `flags`), then each member
    // resolved in turn at `memberLevels` and taken over: where CONTAINER_NEW is, whose c (where
    // the container resolved whole goes on) the caller sets. The members of a return's container
    // (isReturned) that are containers themselves are rebuilt by the return's rules; none when
    // those nest deeper than the compiler follows them.
    std::optional<size_t> emitContainer(const IOMNodePtr& node,
                                        std::vector<std::pair<IOMNodePtr, std::string>>& members, bool isArray,
                                        uint32_t flags, AccessType accessType, uint32_t result, uint16_t levels,
                                        uint16_t memberLevels, bool isReturned = false)
    {
        const size_t start = here();
        emit(VMInstruction::CONTAINER_NEW, levels, result, addNode(node), 0,
             flags | (isArray ? 0 : VMInstruction::IS_MAP));
        const uint32_t value = newRegister();
        for (auto& [member, key] : members) {
            const IOMNodePtr& held = holdNode(std::move(member));
            if (isReturned && (held->getType() == OMType::Array || held->getType() == OMType::Map)) {
                const std::optional<size_t> memberStart = emitReturnedContainer(
                    held, held, VMInstruction::IS_RETURNED | VMInstruction::IS_UNWRAP, value, memberLevels);
                if (! memberStart) {
                    return std::nullopt;
                }
                fProgram.fCode[*memberStart].c = here();
            }
            else {
                compileResolve(held, accessType, HandleReturnValue::UNWRAP, value, memberLevels);
            }
            if (isArray) {
                emit(VMInstruction::CONTAINER_PUSH, levels, result, value);
            }
            else {
                emit(VMInstruction::CONTAINER_SET, levels, result, value, 0, addKey(std::move(key)));
            }
        }
        return start;
    }

    // A function: unnamed, the node itself (as a scalar of the tree); named, defined in the scope.
    void compileFunction(const IOMNodePtr& node, uint32_t flags, uint32_t result, uint16_t levels)
    {
        std::string name = node->getFunctionName();
        if (name.empty()) {
            emit(VMInstruction::LITERAL, levels, result, addNode(node));
            return;
        }
        emit(VMInstruction::FUNCTION_DEFINE, levels, result, addNode(node), flags, addKey(std::move(name)));
    }

    // `name[i]` with a plain identifier or an Int for i: the element read of a plain array as one
    // instruction (whose reads change nothing, so that it can hand over to RESOLVE at any point).
    bool compileIndexRead(const IOMNodePtr& node, const OMExpression& expression, uint32_t result, uint16_t levels,
                          uint32_t flags)
    {
        if (typeid(expression) != typeid(OMExpressionLValueIndexByExpression)) {
            return false;
        }
        const auto& index = dynamic_cast<const OMExpressionLValueIndexByExpression&>(expression);
        const IOMNodePtr parent = index.getParent();
        const IOMNodePtr indexNode = index.getIndexExpression();
        if (index.hasArgumentList() || ! parent || ! indexNode || parent->getType() != OMType::Expression ||
            parent->isWrappedReturnValue()) {
            return false;
        }
        const OMExpressionPtr parentExpression = parent->getExpression();
        const std::string* name = parentExpression && typeid(*parentExpression) == typeid(OMExpressionLValueStr)
                                      ? parentExpression->getPlainIdentifier()
                                      : nullptr;
        if (! name) {
            return false;
        }
        const std::string* indexName = nullptr;
        if (indexNode->getType() == OMType::Expression) {
            const OMExpressionPtr indexExpression = indexNode->getExpression();
            indexName = indexExpression && ! indexNode->isWrappedReturnValue() &&
                                typeid(*indexExpression) == typeid(OMExpressionLValueStr)
                            ? indexExpression->getPlainIdentifier()
                            : nullptr;
            if (! indexName) {
                return false;
            }
        }
        else if (indexNode->getType() == OMType::Int) {
            flags |= VMInstruction::IS_LITERAL_INDEX;
        }
        else {
            return false;
        }
        fProgram.fNames.push_back(name);
        fProgram.fNames.push_back(indexName);
        const uint32_t nodeIndex = addNode(node);
        fProgram.fReturnedNodes.push_back(std::make_unique<IOMNodePtr>(indexNode));
        emit(VMInstruction::INDEX_READ, levels, result, nodeIndex, flags,
             static_cast<uint32_t>(fProgram.fNames.size() - 2), addNode(*fProgram.fReturnedNodes.back()));
        return true;
    }

    // After an access whose container check is at `check`: the check's failure leaves r[result]
    // null, and the access goes on past it.
    void emitNullOnFailedCheck(size_t check, uint32_t result, uint16_t levels)
    {
        const size_t toEnd = here();
        emit(VMInstruction::JUMP, levels);
        fProgram.fCode[check].b = here();
        emit(VMInstruction::SET_NULL, levels, result);
        fProgram.fCode[toEnd].a = here();
    }

    // The parts of a computed-index lvalue without arguments that its get_yielding evaluates (the
    // container, then the index): their instructions, the check of the container between them;
    // false (nothing emitted) for any other lvalue.
    bool compileElementParts(const OMExpressionLValueIndexByExpression& index, AccessType accessType,
                             uint32_t container, uint32_t key, uint16_t levels, size_t& check)
    {
        if (index.hasArgumentList() || ! index.getParent() || ! index.getIndexExpression()) {
            return false;
        }
        const IOMNodePtr& parentNode = holdNode(index.getParent());
        const IOMNodePtr& indexNode = holdNode(index.getIndexExpression());
        emit(VMInstruction::SCOPE_MAP, levels);
        compileResolve(parentNode, accessType, HandleReturnValue::UNWRAP, container, levels);
        check = here();
        emit(VMInstruction::ELEMENT_CONTAINER, levels, container);
        compileResolve(indexNode, accessType, HandleReturnValue::UNWRAP, key, levels);
        return true;
    }

    // An element by computed index, read or looked up for writing (as the target of an
    // assignment): the container, the index, then the element, each once.
    bool compileIndex(const OMExpressionLValueIndexByExpression& index, uint32_t result, uint16_t levels,
                      AccessType accessType)
    {
        const uint32_t container = newRegister();
        const uint32_t key = newRegister();
        size_t check = 0;
        if (! compileElementParts(index, accessType, container, key, levels, check)) {
            return false;
        }
        emit(VMInstruction::ELEMENT, levels, result, container, key,
             accessType == AccessType::GET_CREATE ? VMInstruction::IS_CREATE : 0, addIndex(index));
        emitNullOnFailedCheck(check, result, levels);
        return true;
    }

    // The write of an assignment's value r[value] through a computed-index target (its lvalue's
    // set_yielding): the container and the index evaluated again, as the write evaluates them,
    // the element accessed, the value stored into it; r[result] as ASSIGN_WRITE leaves it, and
    // a write that names nothing goes to the end (patched through `toEnd`).
    bool compileIndexWrite(const OMExpressionLValueIndexByExpression& index, uint32_t result, uint32_t value,
                           uint16_t levels, std::vector<size_t>& toEnd)
    {
        const uint32_t container = newRegister();
        const uint32_t key = newRegister();
        const uint32_t element = newRegister();
        const size_t start = here();
        size_t check = 0;
        if (! compileElementParts(index, AccessType::GET_CREATE, container, key, levels, check)) {
            fProgram.fCode.resize(start);
            return false;
        }
        emit(VMInstruction::ELEMENT, levels, element, container, key, VMInstruction::IS_CREATE, addIndex(index));
        emitNullOnFailedCheck(check, element, levels);
        toEnd.push_back(here());
        emit(VMInstruction::ELEMENT_STORE, levels, result, element, value);
        return true;
    }

    // Where an assignment's lookup of its computed-index target (the code from `mark` to
    // `lookupEnd`) holds only reads, operators over them and its own access, and its value (from
    // `valueRead` to `valueEnd`) is one plain read: the mark and the check before the write
    // (`again`, whose ELEMENT_STORE is at `store`) become ELEMENT_MARK and ELEMENT_AGAIN.
    void setElementAgain(size_t mark, size_t lookupEnd, size_t valueRead, size_t valueEnd, size_t again,
                         uint32_t lookedUp, size_t store)
    {
        const bool isPlainValue = valueEnd == valueRead + 1 && isPlainRead(valueRead);
        if (! isPlainValue || fProgram.fCode[store].op != VMInstruction::ELEMENT_STORE) {
            return;
        }
        VMProgram::ElementAgain checks;
        std::optional<size_t> access;
        // Every list a pair whose reads are done at once (where they are not, or the pair's fold
        // is not done at once, its run counts a step that ELEMENT_AGAIN sees).
        size_t lists = 0;
        size_t pairs = 0;
        size_t readsAtOnce = 0;
        for (size_t at = mark + 1; at < lookupEnd; ++at) {
            const VMInstruction& instruction = fProgram.fCode[at];
            switch (instruction.op) {
            case VMInstruction::VAR_READ:
                checks.names.push_back(fProgram.fNames[instruction.d]);
                break;
            case VMInstruction::ELEMENT:
                if (access || instruction.a != lookedUp || ! (instruction.d & VMInstruction::IS_CREATE)) {
                    return;
                }
                access = at;
                break;
            case VMInstruction::LIST_CLEAR:
                ++lists;
                break;
            case VMInstruction::LIST_PAIR:
                ++pairs;
                break;
            case VMInstruction::OPERANDS_AT_ONCE:
                ++readsAtOnce;
                break;
            case VMInstruction::SCOPE_MAP:
            case VMInstruction::ELEMENT_CONTAINER:
            case VMInstruction::LIST_PUSH:
            case VMInstruction::LIST_FOLD:
            case VMInstruction::LITERAL:
            case VMInstruction::JUMP:
            case VMInstruction::SET_NULL:
            case VMInstruction::NODE_IF_NULL:
            case VMInstruction::UNWRAP:
                break;
            default:
                return;
            }
        }
        if (! access || lists != pairs || pairs != readsAtOnce) {
            return;
        }
        const VMInstruction& accessed = fProgram.fCode[*access];
        checks.keyRegister = accessed.c;
        fProgram.fAgains.push_back(std::move(checks));
        fProgram.fCode[mark].op = VMInstruction::ELEMENT_MARK;
        VMInstruction& check = fProgram.fCode[again];
        check.op = VMInstruction::ELEMENT_AGAIN;
        check.a = lookedUp;
        check.b = static_cast<uint32_t>(store);
        check.c = fProgram.fCode[store].b;
        check.d = accessed.b;
        check.e = static_cast<uint32_t>(fProgram.fAgains.size() - 1);
    }

    // `a[2]`, `m.k` and `m['k']` (a constant index or name below a receiver, without arguments);
    // null for any other expression, `m.f(x)` among them.
    static const OMExpressionLValue* memberLValue(const OMExpression& expression)
    {
        const OMExpressionLValue* lValue = nullptr;
        if (typeid(expression) == typeid(OMExpressionLValueIndex)) {
            lValue = &dynamic_cast<const OMExpressionLValueIndex&>(expression);
        }
        else if (typeid(expression) == typeid(OMExpressionLValueStr)) {
            lValue = &dynamic_cast<const OMExpressionLValueStr&>(expression);
        }
        return lValue && lValue->getParent() && ! lValue->hasArgumentList() ? lValue : nullptr;
    }

    // The container of such an lvalue as its get_yielding evaluates it (the receiver, as its
    // resolution takes it), and the check of it; the check's failure is patched through `check`.
    void compileMemberContainer(const OMExpressionLValue& lValue, AccessType accessType, uint32_t container,
                                uint16_t levels, size_t& check)
    {
        const IOMNodePtr& parentNode = holdNode(lValue.getParent());
        emit(VMInstruction::SCOPE_MAP, levels);
        compileResolve(parentNode, accessType, HandleReturnValue::UNWRAP, container, levels);
        check = here();
        emit(VMInstruction::ELEMENT_CONTAINER, levels, container);
    }

    // The element or member of the evaluated container r[container] into r[result]: read, or for
    // writing (flags has IS_CREATE), a named member storing r[value] when flags has IS_NEW_VALUE.
    void compileMemberAccess(const OMExpressionLValue& lValue, uint32_t result, uint32_t container, uint32_t value,
                             uint32_t flags, uint16_t levels)
    {
        if (typeid(lValue) == typeid(OMExpressionLValueIndex)) {
            fProgram.fPositions.push_back(&dynamic_cast<const OMExpressionLValueIndex&>(lValue));
            emit(VMInstruction::ELEMENT_AT, levels, result, container, 0, flags & VMInstruction::IS_CREATE,
                 static_cast<uint32_t>(fProgram.fPositions.size() - 1));
            return;
        }
        fProgram.fMembers.push_back(&dynamic_cast<const OMExpressionLValueStr&>(lValue));
        const uint32_t member = static_cast<uint32_t>(fProgram.fMembers.size() - 1);
        emit(VMInstruction::MEMBER, levels, result, container, value, flags, member);
        if (flags & VMInstruction::IS_CREATE) {
            emit(VMInstruction::MEMBER_OF_SCOPE, levels, result, 0, 0, 0, member);
        }
    }

    // `a[2]`, `m.k`, `m['k']` read or looked up for writing (as the target of an assignment): the
    // container, then the element, each once.
    bool compileMember(const OMExpressionLValue& lValue, uint32_t result, uint16_t levels, AccessType accessType)
    {
        const uint32_t container = newRegister();
        size_t check = 0;
        compileMemberContainer(lValue, accessType, container, levels, check);
        compileMemberAccess(lValue, result, container, 0,
                            accessType == AccessType::GET_CREATE ? VMInstruction::IS_CREATE : 0, levels);
        emitNullOnFailedCheck(check, result, levels);
        return true;
    }

    // The write of an assignment's value r[value] through such a target (its lvalue's
    // set_yielding): the container evaluated again, as the write evaluates it, the element
    // accessed (a member storing the value in its access), the value stored into it; r[result]
    // as ASSIGN_WRITE leaves it, and a write that names nothing goes to the end (patched through
    // `toEnd`).
    void compileMemberWrite(const OMExpressionLValue& lValue, uint32_t result, uint32_t value, uint16_t levels,
                            std::vector<size_t>& toEnd)
    {
        const uint32_t container = newRegister();
        const uint32_t element = newRegister();
        size_t check = 0;
        compileMemberContainer(lValue, AccessType::GET_CREATE, container, levels, check);
        compileMemberAccess(lValue, element, container, value, VMInstruction::IS_CREATE | VMInstruction::IS_NEW_VALUE,
                            levels);
        emitNullOnFailedCheck(check, element, levels);
        toEnd.push_back(here());
        emit(VMInstruction::ELEMENT_STORE, levels, result, element, value);
    }

    // A built-in call: the written arguments (each checked as the argument list's resolution
    // checks it), the receiver (looked up as the call is), then the call: `receiver.push(arguments)`,
    // `receiver.length` and `length(value)` by instructions of their own, any other through the
    // built-in's own steps. Without receiver and arguments there is nothing to call: no value.
    bool compileBuiltinCall(const OMExpressionLValueToken& token, uint32_t result, uint16_t levels,
                            AccessType accessType)
    {
        const UnresolvedArgumentListPtr& arguments = token.getArgumentList();
        const bool hasReceiver = token.getParent() != nullptr;
        if (arguments) {
            for (const IOMNodePtr& argument : *arguments) {
                if (! argument) {
                    return false;
                }
            }
        }
        if (! hasReceiver && ! arguments) {
            emit(VMInstruction::SCOPE_MAP, levels);
            emit(VMInstruction::SET_NULL, levels, result);
            return true;
        }
        const bool isPush = token.getToken() == Token::_push && hasReceiver && arguments;
        const bool isLength = token.getToken() == Token::_length &&
                              (hasReceiver ? ! arguments : arguments && arguments->size() == 1);
        const bool isOther = ! isPush && ! isLength;
        const uint32_t count = arguments ? static_cast<uint32_t>(arguments->size()) : 0;
        const IOMNodePtr* parentNode = hasReceiver ? &holdNode(token.getParent()) : nullptr;
        const uint32_t container = newRegister();
        const uint32_t unresolved = newRegister();
        // Push and length read the first argument alone; any other built-in takes them all, each
        // in a register of its own.
        uint32_t first = 0;
        uint32_t other = 0;
        if (isOther) {
            first = fProgram.fRegisterCount;
            fProgram.fRegisterCount += count;
        }
        else {
            first = newRegister();
            other = newRegister();
        }
        emit(VMInstruction::SCOPE_MAP, levels);
        if (! isOther) {
            emit(VMInstruction::SET_NULL, levels, first);
        }
        emit(VMInstruction::SET_NULL, levels, unresolved);
        std::vector<size_t> toArgumentsEnd;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t argument = isOther ? first + i : i == 0 ? first : other;
            compileResolve((*arguments)[i], AccessType::GET, HandleReturnValue::UNWRAP, argument, levels);
            toArgumentsEnd.push_back(here());
            emit(VMInstruction::ARGUMENT, levels, argument, unresolved);
        }
        for (size_t at : toArgumentsEnd) {
            fProgram.fCode[at].c = here();
        }
        std::vector<size_t> toFail;
        toFail.push_back(here());
        emit(VMInstruction::ARGUMENTS_END, levels, unresolved);
        if (parentNode) {
            compileResolve(*parentNode, accessType, HandleReturnValue::UNWRAP, container, levels);
            toFail.push_back(here());
            emit(VMInstruction::ELEMENT_CONTAINER, levels, container);
        }
        const uint32_t createFlag = accessType == AccessType::GET_CREATE ? VMInstruction::IS_CREATE : 0;
        if (isPush) {
            emit(VMInstruction::PUSH, levels, result, container, first);
        }
        else if (isLength) {
            fProgram.fTokens.push_back(&token);
            emit(VMInstruction::LENGTH, levels, result, hasReceiver ? container : first, hasReceiver ? 1 : 0,
                 static_cast<uint32_t>(fProgram.fTokens.size() - 1), createFlag);
        }
        else {
            fProgram.fTokens.push_back(&token);
            emit(VMInstruction::BUILTIN, levels, result, container, first,
                 static_cast<uint32_t>(fProgram.fTokens.size() - 1),
                 createFlag | (hasReceiver ? VMInstruction::HAS_RECEIVER : 0));
        }
        const size_t toEnd = here();
        emit(VMInstruction::JUMP, levels);
        for (size_t at : toFail) {
            fProgram.fCode[at].b = here();
        }
        // BUILTIN takes its arguments out of their registers, up to the first missing one: a call
        // that did not run leaves none behind for the next.
        for (uint32_t i = 1; isOther && i < count; ++i) {
            emit(VMInstruction::SET_NULL, levels, first + i);
        }
        emit(VMInstruction::SET_NULL, levels, result);
        fProgram.fCode[toEnd].a = here();
        return true;
    }

    // A `return` read at run time (OMStored::eval_yielding, in the return's place: the same
    // nesting), wrapped again or unwrapped: of an expression, its value; of a scalar, the scalar;
    // of a function, the function (a named one defined in the scope); of an array or map literal, a
    // new container of its members' values (returnedContainer).
    bool compileReturn(const IOMNodePtr& node, HandleReturnValue handleReturnValue, uint32_t result, uint16_t levels,
                       const std::optional<ReturnPath>& returnPath)
    {
        IOMNodePtr returned = node->unwrapReturnValue();
        if (! returned || returned->isWrappedReturnValue()) {
            return false;
        }
        const OMType type = returned->getType();
        const IOMNodePtr& held = holdNode(std::move(returned));
        if (type == OMType::Expression) {
            compileResolve(held, AccessType::GET, HandleReturnValue::KEEP_WRAPPED, result, levels);
            if (handleReturnValue == HandleReturnValue::KEEP_WRAPPED) {
                emitReturnAtOnce(returnPath, result, levels);
            }
            emit(handleReturnValue == HandleReturnValue::KEEP_WRAPPED ? VMInstruction::WRAP : VMInstruction::UNWRAP,
                 levels, result);
            return true;
        }
        if (type == OMType::Array || type == OMType::Map) {
            return compileReturnedContainer(node, held, handleReturnValue, result, levels, returnPath);
        }
        emit(VMInstruction::SCOPE_MAP, levels);
        if (type == OMType::Function) {
            compileFunction(held, 0, result, levels);
        }
        else {
            emit(VMInstruction::LITERAL, levels, result, addNode(held));
        }
        if (handleReturnValue == HandleReturnValue::KEEP_WRAPPED) {
            emitReturnAtOnce(returnPath, result, levels);
            emit(VMInstruction::WRAP, levels, result);
        }
        return true;
    }

    // Before the WRAP of a return's value in r[result] that passes on to the root's RETURN as
    // `returnPath` says (none where it does not): RETURN_AT_ONCE.
    void emitReturnAtOnce(const std::optional<ReturnPath>& returnPath, uint32_t result, uint16_t levels)
    {
        if (returnPath) {
            emit(VMInstruction::RETURN_AT_ONCE, levels, result, returnPath->folds, returnPath->isBranch ? 1 : 0);
        }
    }

    // The returned array or map literal `container` of the return `node`: a new container, then
    // each member evaluated in turn (a missing one skipped) and taken over as the literals'
    // instructions take theirs (the same copy rule; stored in turn, so by position). A member that
    // is itself a container is rebuilt by the same rules (the member's evaluation,
    // OMStored::eval_yielding, which counts no nesting level of its own), a member that is a return
    // as a return read in its place. Near the nesting bound the return is resolved whole, a member
    // container evaluated whole.
    bool compileReturnedContainer(const IOMNodePtr& node, const IOMNodePtr& container,
                                  HandleReturnValue handleReturnValue, uint32_t result, uint16_t levels,
                                  const std::optional<ReturnPath>& returnPath)
    {
        if (levels >= MAX_PROGRAM_LEVELS) {
            return false;
        }
        const size_t codeStart = here();
        const std::optional<size_t> start = emitReturnedContainer(
            node, container, handleReturnValue == HandleReturnValue::UNWRAP ? VMInstruction::IS_UNWRAP : 0, result,
            levels);
        if (! start) {
            fProgram.fCode.resize(codeStart);
            return false;
        }
        if (handleReturnValue == HandleReturnValue::KEEP_WRAPPED) {
            emitReturnAtOnce(returnPath, result, levels);
            emit(VMInstruction::WRAP, levels, result);
        }
        fProgram.fCode[*start].c = here();
        return true;
    }

    // The scope made a map, then `container` rebuilt by a return's rules in r[result]
    // (CONTAINER_NEW of `node` with `flags`): where CONTAINER_NEW is, whose c the caller sets;
    // none (code partly emitted) when the containers nest deeper than the compiler follows them.
    std::optional<size_t> emitReturnedContainer(const IOMNodePtr& node, const IOMNodePtr& container, uint32_t flags,
                                                uint32_t result, uint16_t levels)
    {
        // A return's containers add no levels: their own nesting bounds the compiler's recursion.
        if (fReturnedNesting >= MAX_PROGRAM_LEVELS) {
            return std::nullopt;
        }
        const bool isArray = container->getType() == OMType::Array;
        std::vector<std::pair<IOMNodePtr, std::string>> members;
        for (IOMNodeIteratorPtr iterator = container->getNodeIterator(); iterator && ! iterator->atEnd();
             ++(*iterator)) {
            IOMNodePtr member = **iterator;
            if (member) {
                members.emplace_back(std::move(member), isArray ? std::string() : iterator->getKey());
            }
        }
        emit(VMInstruction::SCOPE_MAP, levels);
        ++fReturnedNesting;
        const std::optional<size_t> start =
            emitContainer(node, members, isArray, flags, AccessType::GET, result, levels, levels, true);
        --fReturnedNesting;
        return start;
    }

    // A non-empty ";", "," or "+" chain whose elements are all there: its steps (get_yielding,
    // resolve_yielding and the fold) as instructions, each element resolved in turn.
    bool compileSequence(const OMExpressionSequence& sequence, uint32_t result, uint16_t levels,
                         AccessType accessType = AccessType::GET)
    {
        const std::optional<ReturnPath> returnPath = std::exchange(fExpressionReturnPath, std::nullopt);
        if (! sequence.fNodeSequence || sequence.fNodeSequence->empty() || sequence.fBinOp == BinOp::ASSIGN) {
            return false;
        }
        for (const IOMNodePtr& node : *sequence.fNodeSequence) {
            if (! node) {
                return false;
            }
        }
        const uint32_t list = fProgram.fListCount++;
        const uint32_t sequenceIndex = static_cast<uint32_t>(fProgram.fSequences.size());
        fProgram.fSequences.push_back(&sequence);
        const uint32_t element = newRegister();
        if (sequence.fBinOp == BinOp::COMMA || sequence.fBinOp == BinOp::SEMICOLON) {
            // Mostly a block: no list where the last value is the fold's.
            const uint32_t before = newRegister();
            const size_t scopeMap = here();
            emit(VMInstruction::SCOPE_MAP, levels);
            const IOMNodeArray& nodes = *sequence.fNodeSequence;
            // A return that ends the list passes on through its fold.
            const std::optional<ReturnPath> elementPath =
                returnPath ? std::optional(ReturnPath{returnPath->folds + 1, returnPath->isBranch}) : std::nullopt;
            std::vector<size_t> skips;
            for (size_t at = 0; at + 1 < nodes.size(); ++at) {
                fReturnPath = elementPath;
                const uint32_t read = here();
                compileResolve(nodes[at], accessType, HandleReturnValue::KEEP_WRAPPED, element, levels);
                if (here() == read + 1 && fProgram.fCode[read].op == VMInstruction::LITERAL) {
                    fProgram.fCode[read].e = TAKEN_BY_LIST_SKIP;
                }
                skips.push_back(here());
                emit(VMInstruction::LIST_SKIP, levels, list, element, 0, before);
                if (at == 0) {
                    hoistAtOnce(scopeMap);
                }
            }
            fReturnPath = elementPath;
            compileResolve(nodes.back(), accessType, HandleReturnValue::KEEP_WRAPPED, element, levels);
            if (nodes.size() == 1) {
                hoistAtOnce(scopeMap);
            }
            const uint32_t last = here();
            emit(VMInstruction::LIST_LAST, levels, result, element, list, before, last + 2);
            for (size_t skip : skips) {
                fProgram.fCode[skip].c = here();
            }
            emit(VMInstruction::LIST_FOLD, levels, result, list, sequenceIndex);
            return true;
        }
        // Up to a few elements: the reads at once look their instructions up one by one.
        const bool mayBeReads = sequence.fNodeSequence->size() <= 4 &&
                                std::all_of(sequence.fNodeSequence->begin(), sequence.fNodeSequence->end(),
                                            [](const IOMNodePtr& node) { return mayBePlainRead(node.get()); });
        const std::optional<size_t> atOnce = mayBeReads ? emitAtOnce(levels, {}) : std::nullopt;
        emit(VMInstruction::SCOPE_MAP, levels);
        emit(VMInstruction::LIST_CLEAR, levels, list);
        const uint32_t firstRead = here();
        std::vector<size_t> exits;
        bool isReads = true;
        // A pair (`'k' + i`) reads its two values into two registers, for LIST_PAIR.
        const bool isPair = sequence.fNodeSequence->size() == 2;
        const uint32_t second = isPair ? newRegister() : element;
        std::vector<uint32_t> reads;
        for (const IOMNodePtr& node : *sequence.fNodeSequence) {
            const uint32_t read = here();
            const uint32_t into = reads.empty() ? element : second;
            compileResolve(node, accessType, HandleReturnValue::KEEP_WRAPPED, into, levels);
            isReads = isReads && here() == read + 1 && isPlainRead(read);
            reads.push_back(read);
            exits.push_back(fProgram.fCode.size());
            emit(VMInstruction::LIST_PUSH, levels, list, into, 0, sequenceIndex, isPair ? element + 1 : 0);
        }
        const uint32_t fold = here();
        for (size_t exit : exits) {
            fProgram.fCode[exit].c = fold;
        }
        emit(VMInstruction::LIST_FOLD, levels, result, list, sequenceIndex, isPair ? element + 1 : 0,
             isPair ? second + 1 : 0);
        if (atOnce && isReads && isPair) {
            const size_t toEnd = here();
            emit(VMInstruction::JUMP, levels);
            const uint32_t pair = here();
            emit(VMInstruction::LIST_PAIR, levels, result, element, second, sequenceIndex, list);
            fProgram.fCode[toEnd].a = here();
            setAtOnce(*atOnce, VMInstruction::OPERANDS_AT_ONCE, 0, reads[0], reads[1], pair);
            // (A text or other literal joined is no operation on numbers: its reads are not tried in place.)
            if (! isNoNumberLiteral(reads[0]) && ! isNoNumberLiteral(reads[1])) {
                fProgram.fCode[*atOnce].e = PAIR_OF_NUMBERS;
            }
        }
        else if (atOnce && isReads) {
            setAtOnce(*atOnce, VMInstruction::LIST_AT_ONCE, list,
                      static_cast<uint32_t>(sequence.fNodeSequence->size()), fold, firstRead);
        }
        return true;
    }

    // A prefix or postfix operator (and a return read as an expression): the operand resolved
    // with a return unwrapped (for writing when the operator is read for writing), then the
    // operator (++ and -- on the operand's own node).
    bool compileUnary(const OMExpressionUnary& unary, uint32_t result, uint16_t levels,
                      AccessType accessType = AccessType::GET)
    {
        if (! unary.fNode) {
            return false;
        }
        const uint32_t unaryIndex = static_cast<uint32_t>(fProgram.fUnaries.size());
        fProgram.fUnaries.push_back(&unary);
        const uint32_t operand = newRegister();
        const std::optional<size_t> atOnce = emitAtOnce(levels, {unary.fNode.get()});
        emit(VMInstruction::SCOPE_MAP, levels);
        const uint32_t read = here();
        compileResolve(unary.fNode, accessType, HandleReturnValue::UNWRAP, operand, levels);
        const uint32_t operation = here();
        emit(VMInstruction::UNARY, levels, result, unaryIndex, operand);
        if (atOnce && operation == read + 1 && isPlainRead(read)) {
            setAtOnce(*atOnce, VMInstruction::OPERANDS_AT_ONCE, 0, read, 0, operation);
        }
        return true;
    }

    // The conditional and if/else: the condition (a return inside it only gives its value), then
    // the branch it selects (a return or break inside it passes on); both for writing when the
    // conditional is read so.
    bool compileTernary(const OMExpressionTernary& ternary, uint32_t result, uint16_t levels,
                        AccessType accessType = AccessType::GET)
    {
        const std::optional<ReturnPath> returnPath = std::exchange(fExpressionReturnPath, std::nullopt);
        if ((ternary.fTernOp != TernOp::CONDITIONAL && ternary.fTernOp != TernOp::IF_ELSE) || ! ternary.fNode1 ||
            ! ternary.fNode2 || ! ternary.fNode3) {
            return false;
        }
        // A return in a branch passes on through BRANCH_TAKE, which tests its value resolved.
        const std::optional<ReturnPath> branchPath =
            returnPath ? std::optional(ReturnPath{returnPath->folds, true}) : std::nullopt;
        const uint32_t condition = newRegister();
        const uint32_t branch = newRegister();
        const size_t scopeMap = here();
        emit(VMInstruction::SCOPE_MAP, levels);
        compileResolve(ternary.fNode1, accessType, HandleReturnValue::UNWRAP, condition, levels);
        hoistAtOnce(scopeMap);
        const size_t test = here();
        emit(VMInstruction::BRANCH_TEST, levels, condition);
        fReturnPath = branchPath;
        compileResolve(ternary.fNode2, accessType, HandleReturnValue::KEEP_WRAPPED, branch, levels);
        const size_t toJoin = here();
        emit(VMInstruction::JUMP, levels);
        fProgram.fCode[test].b = here();
        fReturnPath = branchPath;
        compileResolve(ternary.fNode3, accessType, HandleReturnValue::KEEP_WRAPPED, branch, levels);
        fProgram.fCode[toJoin].a = here();
        emit(VMInstruction::BRANCH_TAKE, levels, branch, result);
        const size_t toEnd = here();
        emit(VMInstruction::JUMP, levels);
        fProgram.fCode[test].c = here();
        emit(VMInstruction::SET_NULL, levels, result);
        fProgram.fCode[toEnd].a = here();
        return true;
    }

    // An operator over two operands (arithmetic, shifts, comparisons, bit and boolean operators):
    // both operands resolved in turn, then the operation.
    bool compileOperator(const OMExpressionBinary& binary, uint32_t result, uint16_t levels, AccessType accessType)
    {
        if (! binary.fNode1 || ! binary.fNode2) {
            return false;
        }
        const uint32_t binaryIndex = static_cast<uint32_t>(fProgram.fBinaries.size());
        fProgram.fBinaries.push_back(&binary);
        const uint32_t left = newRegister();
        const uint32_t right = newRegister();
        const std::optional<size_t> atOnce = emitAtOnce(levels, {binary.fNode1.get(), binary.fNode2.get()});
        emit(VMInstruction::SCOPE_MAP, levels);
        const uint32_t leftRead = here();
        compileResolve(binary.fNode1, accessType, HandleReturnValue::KEEP_WRAPPED, left, levels);
        const size_t leftCheck = here();
        emit(VMInstruction::OPERAND_LEFT, levels, left);
        const uint32_t rightRead = here();
        compileResolve(binary.fNode2, accessType, HandleReturnValue::KEEP_WRAPPED, right, levels);
        const uint32_t operation = here();
        emit(VMInstruction::OPERATOR, levels, result, left, right, binaryIndex);
        fProgram.fCode[leftCheck].b = here();
        emit(VMInstruction::SET_NULL, levels, result);
        fProgram.fCode[operation].e = here();
        if (atOnce && leftCheck == leftRead + 1 && operation == rightRead + 1 && isPlainRead(leftRead) &&
            isPlainRead(rightRead)) {
            setAtOnce(*atOnce, VMInstruction::OPERANDS_AT_ONCE, 0, leftRead, rightRead, operation);
        }
        return true;
    }

    // Whether a node is one that compileResolve may read by one VAR_READ or LITERAL (what it
    // emits is checked after).
    static bool mayBePlainRead(const IOMNode* node)
    {
        if (! node) {
            return false;
        }
        const OMType type = node->getType();
        if (type != OMType::Expression) {
            return type != OMType::Array && type != OMType::Map && type != OMType::Function;
        }
        if (node->isWrappedReturnValue()) {
            return false;
        }
        const OMExpressionPtr expression = node->getExpression();
        return expression && typeid(*expression) == typeid(OMExpressionLValueStr) &&
               expression->getPlainIdentifier() != nullptr;
    }
    // A LITERAL of a value that is no number (nor a Bool).
    bool isNoNumberLiteral(size_t at) const
    {
        const VMInstruction& read = fProgram.fCode[at];
        if (read.op != VMInstruction::LITERAL) {
            return false;
        }
        const IOMNodePtr& node = *fProgram.fNodes[read.b];
        return ! node || (node->getType() != OMType::Int && node->getType() != OMType::Float &&
                          node->getType() != OMType::Bool);
    }
    bool isPlainRead(size_t at) const
    {
        const VMInstruction::Op op = fProgram.fCode[at].op;
        return op == VMInstruction::LITERAL || op == VMInstruction::VAR_READ;
    }
    // Where the code of a node whose operands may all be plain reads is about to be emitted (its
    // scope's SCOPE_MAP first), in a level below the tree's own (whose instructions end the
    // nesting mark one by one): the place of an instruction that reads them at once where the
    // scope is a map already, a jump to the next one until their code is known to be such reads.
    std::optional<size_t> emitAtOnce(uint16_t levels, std::initializer_list<const IOMNode*> nodes)
    {
        if (levels == 0 || ! std::all_of(nodes.begin(), nodes.end(), mayBePlainRead)) {
            return std::nullopt;
        }
        const size_t at = here();
        emit(VMInstruction::JUMP, levels, here() + 1);
        return at;
    }
    // A list's or a conditional's SCOPE_MAP at `scopeMap` whose first operand begins with reads at
    // once (OPERANDS_AT_ONCE or LIST_AT_ONCE, then its own SCOPE_MAP): the reads at once go first.
    // Where they hold the scope is a map, so that SCOPE_MAP had nothing to do and is not
    // dispatched; where they do not, the two SCOPE_MAPs follow, as before. (A jump to either place
    // finds the same: the reads at once, or the way on when they do not hold.) Not at the tree's
    // own level, whose instructions end the nesting mark.
    void hoistAtOnce(size_t scopeMap)
    {
        std::vector<VMInstruction>& code = fProgram.fCode;
        if (scopeMap + 2 >= code.size() || code[scopeMap].op != VMInstruction::SCOPE_MAP ||
            code[scopeMap].levels == 0 ||
            (code[scopeMap + 1].op != VMInstruction::OPERANDS_AT_ONCE &&
             code[scopeMap + 1].op != VMInstruction::LIST_AT_ONCE) ||
            code[scopeMap + 2].op != VMInstruction::SCOPE_MAP) {
            return;
        }
        std::swap(code[scopeMap], code[scopeMap + 1]);
    }
    void setAtOnce(size_t at, VMInstruction::Op op, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        VMInstruction& instruction = fProgram.fCode[at];
        instruction.op = op;
        instruction.a = a;
        instruction.b = b;
        instruction.c = c;
        instruction.d = d;
    }

    // An assignment: the target looked up for writing, the value, then the write through the
    // target's lvalue and into the container that holds the target (the steps' order). Through
    // `reference`, a target that is an array takes the value into each of its elements instead.
    // Read for writing, the value (and a target that is no lvalue) is evaluated for writing.
    bool compileAssign(const OMExpressionBinary& binary, uint32_t result, uint16_t levels,
                       AccessType accessType = AccessType::GET)
    {
        if (! binary.fNode1 || ! binary.fNode2) {
            return false;
        }
        AccessType leftAccessType = accessType;
        bool isReference = false;
        OMExpressionLValuePtr lValue;
        if (binary.fNode1->isLValue()) {
            const OMExpressionPtr target = binary.fNode1->getExpression();
            if (! target) {
                return false;
            }
            const auto* token = dynamic_cast<const OMExpressionLValueToken*>(target.get());
            isReference = token && token->getToken() == Token::_reference;
            leftAccessType = AccessType::GET_CREATE;
        }
        if (binary.fNode1->getType() == OMType::Expression) {
            const OMExpressionPtr target = binary.fNode1->getExpression();
            if (! target) {
                return false;
            }
            lValue = std::dynamic_pointer_cast<OMExpressionLValue>(target);
        }
        const uint32_t binaryIndex = static_cast<uint32_t>(fProgram.fBinaries.size());
        fProgram.fBinaries.push_back(&binary);
        const uint32_t left = newRegister();
        const uint32_t right = newRegister();
        const std::optional<size_t> atOnce = emitAtOnce(levels, {binary.fNode1.get()});
        emit(VMInstruction::SCOPE_MAP, levels);
        const auto* index = lValue && ! isReference && typeid(*lValue) == typeid(OMExpressionLValueIndexByExpression)
                                ? dynamic_cast<const OMExpressionLValueIndexByExpression*>(lValue.get())
                                : nullptr;
        // The place of an ELEMENT_MARK, a jump to the next instruction until the lookup is known
        // to be one that ELEMENT_AGAIN may stand for.
        std::optional<size_t> mark;
        if (index) {
            mark = here();
            emit(VMInstruction::JUMP, levels, here() + 1);
        }
        const uint32_t leftRead = here();
        compileResolve(binary.fNode1, leftAccessType, HandleReturnValue::KEEP_WRAPPED, left, levels);
        const size_t leftCheck = here();
        emit(VMInstruction::OPERAND_LEFT, levels, left);
        if (atOnce && leftCheck == leftRead + 1 && isPlainRead(leftRead)) {
            setAtOnce(*atOnce, VMInstruction::OPERANDS_AT_ONCE, 0, leftRead, 0, here());
        }
        const size_t valueRead = here();
        compileResolve(binary.fNode2, accessType, HandleReturnValue::KEEP_WRAPPED, right, levels);
        const size_t valueCheck = here();
        emit(VMInstruction::ASSIGN_VALUE, levels, right, 0, 0, binaryIndex);
        std::vector<size_t> toEnd;
        std::optional<size_t> referenceWrite;
        if (isReference) {
            referenceWrite = here();
            toEnd.push_back(here());
            emit(VMInstruction::REFERENCE_WRITE, levels, result, left, right);
        }
        if (index) {
            const size_t again = here();
            emit(VMInstruction::JUMP, levels, here() + 1);
            if (compileIndexWrite(*index, result, right, levels, toEnd)) {
                lValue = nullptr;
                setElementAgain(*mark, leftCheck, valueRead, valueCheck, again, left, toEnd.back());
            }
        }
        if (const OMExpressionLValue* member = lValue ? memberLValue(*lValue) : nullptr) {
            compileMemberWrite(*member, result, right, levels, toEnd);
            lValue = nullptr;
        }
        if (lValue) {
            fProgram.fLValues.push_back(lValue);
            const uint32_t lValueIndex = static_cast<uint32_t>(fProgram.fLValues.size() - 1);
            const OMExpressionPtr targetExpression = binary.fNode1->getExpression();
            fProgram.fStoredNames.resize(fProgram.fBinaries.size());
            fProgram.fStoredNames[binaryIndex] = targetExpression ? targetExpression->getPlainIdentifier() : nullptr;
            if (atOnce && fProgram.fCode[*atOnce].op == VMInstruction::OPERANDS_AT_ONCE &&
                fProgram.fStoredNames[binaryIndex]) {
                fProgram.fCode[*atOnce].e = STORED_TARGET;
            }
            toEnd.push_back(here());
            emit(VMInstruction::ASSIGN_STORE, levels, result, left, right, binaryIndex);
            toEnd.push_back(here());
            emit(VMInstruction::ASSIGN_WRITE, levels, result, left, right, lValueIndex);
        }
        emit(VMInstruction::ASSIGN_CONTAINER, levels, result, left, right);
        toEnd.push_back(here());
        emit(VMInstruction::JUMP, levels);
        const uint32_t fail = here();
        fProgram.fCode[leftCheck].b = fail;
        fProgram.fCode[valueCheck].b = fail;
        if (referenceWrite) {
            fProgram.fCode[*referenceWrite].d = fail;
        }
        emit(VMInstruction::SET_NULL, levels, result);
        for (size_t at : toEnd) {
            if (fProgram.fCode[at].op == VMInstruction::JUMP) {
                fProgram.fCode[at].a = here();
            }
            else {
                fProgram.fCode[at].e = here();
            }
        }
        return true;
    }

    bool compileBinary(const OMExpressionBinary& binary, uint32_t result, uint16_t levels)
    {
        if (binary.isPlainOperator()) {
            return compileOperator(binary, result, levels, AccessType::GET);
        }
        if (binary.fBinOp == BinOp::ASSIGN) {
            return compileAssign(binary, result, levels);
        }
        if ((binary.fBinOp != BinOp::WHILE && binary.fBinOp != BinOp::DO_WHILE) || ! binary.fNode1 ||
            ! binary.fNode2) {
            return false;
        }
        return compileLoop(binary, result, levels);
    }

    // while and do-while: the steps of get_yielding and resolve_yielding; the condition is
    // evaluated first for reading, then, after each run of the body, for writing (as the steps).
    bool compileLoop(const OMExpressionBinary& loop, uint32_t result, uint16_t levels)
    {
        const std::optional<ReturnPath> returnPath = std::exchange(fExpressionReturnPath, std::nullopt);
        const uint32_t binaryIndex = static_cast<uint32_t>(fProgram.fBinaries.size());
        fProgram.fBinaries.push_back(&loop);
        const uint32_t condition = newRegister();
        const uint32_t body = newRegister();
        emit(VMInstruction::SCOPE_MAP, levels);
        std::vector<size_t> toBody;
        std::vector<size_t> toExit;
        std::vector<size_t> toFail;
        std::vector<size_t> toEnd;
        if (loop.fBinOp == BinOp::DO_WHILE) {
            toBody.push_back(here());
            emit(VMInstruction::JUMP, levels);
        }
        else {
            compileResolve(loop.fNode1, AccessType::GET, HandleReturnValue::KEEP_WRAPPED, condition, levels);
            toExit.push_back(here());
            emit(VMInstruction::LOOP_TEST, levels, condition, 0, 0, 1);
            toBody.push_back(here());
            emit(VMInstruction::JUMP, levels);
        }
        const uint32_t test = here();
        toExit.push_back(here());
        emit(VMInstruction::LOOP_TEST, levels, condition, 0, 0, 0);
        const uint32_t bodyStart = here();
        // A return in the body is the loop's value as it is.
        fReturnPath = returnPath;
        compileResolve(loop.fNode2, AccessType::GET, HandleReturnValue::KEEP_WRAPPED, body, levels);
        toExit.push_back(here());
        emit(VMInstruction::LOOP_BODY, levels, body, 0, 0, result, 0);
        compileResolve(loop.fNode1, AccessType::GET_CREATE, HandleReturnValue::UNWRAP, condition, levels);
        toFail.push_back(here());
        emit(VMInstruction::LOOP_BACK, levels, test, 0, condition);
        const uint32_t exit = here();
        emit(VMInstruction::LOOP_EXIT, levels, result, binaryIndex);
        toEnd.push_back(here());
        emit(VMInstruction::JUMP, levels);
        const uint32_t fail = here();
        emit(VMInstruction::SET_NULL, levels, result);
        const uint32_t end = here();
        for (size_t at : toBody) {
            fProgram.fCode[at].a = bodyStart;
        }
        for (size_t at : toEnd) {
            fProgram.fCode[at].a = end;
        }
        for (size_t at : toFail) {
            fProgram.fCode[at].b = fail;
        }
        for (size_t at : toExit) {
            fProgram.fCode[at].b = exit;
            fProgram.fCode[at].c = fail;
            if (fProgram.fCode[at].op == VMInstruction::LOOP_BODY) {
                fProgram.fCode[at].e = end;
            }
        }
        return true;
    }

    // A node that the tree gives through an accessor that copies, held where its address stays.
    const IOMNodePtr& holdNode(IOMNodePtr node)
    {
        fProgram.fReturnedNodes.push_back(std::make_unique<IOMNodePtr>(std::move(node)));
        return *fProgram.fReturnedNodes.back();
    }
    uint32_t addIndex(const OMExpressionLValueIndexByExpression& index)
    {
        fProgram.fIndexes.push_back(&index);
        return static_cast<uint32_t>(fProgram.fIndexes.size() - 1);
    }
    // A call of a name, with or without receiver, or of a computed callee (which the resolution
    // evaluates as it evaluates a receiver): the steps of the evaluation (the scope a map, the
    // arguments resolved in turn with a return unwrapped; a receiver after them, once they all
    // resolved, and checked as the resolution checks it, for writing when the call is read so),
    // then the call.
    bool compileCall(const OMExpression& expression, uint32_t result, uint16_t levels,
                     AccessType accessType = AccessType::GET)
    {
        const bool isComputed = typeid(expression) == typeid(OMExpressionLValueCall);
        if (typeid(expression) != typeid(OMExpressionLValueStr) && ! isComputed) {
            return false;
        }
        const auto& call = dynamic_cast<const OMExpressionLValue&>(expression);
        const UnresolvedArgumentListPtr& arguments = call.getArgumentList();
        if (! arguments || (isComputed && ! call.getParent())) {
            return false;
        }
        const auto* named = isComputed ? nullptr : &dynamic_cast<const OMExpressionLValueStr&>(expression);
        for (const IOMNodePtr& argument : *arguments) {
            if (! argument) {
                return false;
            }
        }
        const IOMNodePtr* parentNode = call.getParent() ? &holdNode(call.getParent()) : nullptr;
        const uint32_t first = fProgram.fRegisterCount;
        fProgram.fRegisterCount += static_cast<uint32_t>(arguments->size());
        emit(VMInstruction::SCOPE_MAP, levels);
        if (! parentNode) {
            uint32_t position = first;
            for (const IOMNodePtr& argument : *arguments) {
                compileResolve(argument, AccessType::GET, HandleReturnValue::UNWRAP, position++, levels);
            }
            fProgram.fCalls.emplace_back().expression = named;
            fProgram.fCalls.back().accessType = accessType;
            emit(VMInstruction::CALL, levels, result, static_cast<uint32_t>(fProgram.fCalls.size() - 1), first,
                 static_cast<uint32_t>(arguments->size()));
            return true;
        }
        const uint32_t receiver = newRegister();
        const uint32_t unresolved = newRegister();
        emit(VMInstruction::SET_NULL, levels, unresolved);
        std::vector<size_t> toArgumentsEnd;
        uint32_t position = first;
        for (const IOMNodePtr& argument : *arguments) {
            compileResolve(argument, AccessType::GET, HandleReturnValue::UNWRAP, position, levels);
            toArgumentsEnd.push_back(here());
            emit(VMInstruction::ARGUMENT, levels, position++, unresolved);
        }
        for (size_t at : toArgumentsEnd) {
            fProgram.fCode[at].c = here();
        }
        std::vector<size_t> toFail;
        toFail.push_back(here());
        emit(VMInstruction::ARGUMENTS_END, levels, unresolved);
        compileResolve(*parentNode, accessType, HandleReturnValue::UNWRAP, receiver, levels);
        toFail.push_back(here());
        emit(VMInstruction::ELEMENT_CONTAINER, levels, receiver);
        fProgram.fCalls.emplace_back().expression = named;
        fProgram.fCalls.back().accessType = accessType;
        emit(isComputed ? VMInstruction::CALL_VALUE : VMInstruction::CALL, levels, result,
             static_cast<uint32_t>(fProgram.fCalls.size() - 1), first, static_cast<uint32_t>(arguments->size()),
             receiver + 1);
        const size_t toEnd = here();
        emit(VMInstruction::JUMP, levels);
        for (size_t at : toFail) {
            fProgram.fCode[at].b = here();
        }
        emit(VMInstruction::SET_NULL, levels, result);
        fProgram.fCode[toEnd].a = here();
        return true;
    }

    uint32_t here() const { return static_cast<uint32_t>(fProgram.fCode.size()); }
    uint32_t newRegister() { return fProgram.fRegisterCount++; }
    uint32_t addExpression(const OMExpression& expression)
    {
        fProgram.fExpressions.push_back(&expression);
        return static_cast<uint32_t>(fProgram.fExpressions.size() - 1);
    }
    uint32_t addKey(std::string key)
    {
        fProgram.fKeys.push_back(std::move(key));
        return static_cast<uint32_t>(fProgram.fKeys.size() - 1);
    }
    uint32_t addNode(const IOMNodePtr& node)
    {
        fProgram.fNodes.push_back(&node);
        return static_cast<uint32_t>(fProgram.fNodes.size() - 1);
    }
    void emit(VMInstruction::Op op, uint16_t levels = 0, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
              uint32_t d = 0, uint32_t e = 0)
    {
        VMInstruction instruction;
        instruction.op = op;
        instruction.levels = levels;
        instruction.a = a;
        instruction.b = b;
        instruction.c = c;
        instruction.d = d;
        instruction.e = e;
        fProgram.fCode.push_back(instruction);
    }

    // The kinds of expression that pass a return in them on as it is (compileSequence,
    // compileTernary and compileLoop take fExpressionReturnPath first thing).
    static bool passesReturns(const OMExpression& expression)
    {
        switch (expression.getExpressionType()) {
        case OMExpression::EXPRESSION_TYPE_SEQUENCE:
        case OMExpression::EXPRESSION_TYPE_TERNARY:
            return true;
        case OMExpression::EXPRESSION_TYPE_BINARY: {
            const auto* binary = dynamic_cast<const OMExpressionBinary*>(&expression);
            return binary && (binary->fBinOp == BinOp::WHILE || binary->fBinOp == BinOp::DO_WHILE);
        }
        default:
            return false;
        }
    }

    VMProgram& fProgram;
    // The containers of a return that the one being compiled lies in.
    uint16_t fReturnedNesting = 0;
    // The way on of the node that the next compileResolve compiles, and of the expression that
    // it hands to compileExpression; each is taken (and cleared) first thing.
    std::optional<ReturnPath> fReturnPath;
    std::optional<ReturnPath> fExpressionReturnPath;
};

bool VM::isTreeForced()
{
    return treeForced().load(std::memory_order_relaxed);
}

void VM::setTreeForced(bool isForced)
{
    treeForced().store(isForced, std::memory_order_relaxed);
}

namespace {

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

// value.isResolved(ScriptPhase::RUN), where `isClear` tells that the guard of its test would pass
// (the run shallow, not too deep): a scalar then is (a return or a break is an expression).
[[gnu::always_inline]] inline bool isResolvedInRun(const IOMNode& value, bool isClear)
{
    return (isClear && OMStored::isScalarType(value.getType())) || value.isResolved(ScriptPhase::RUN);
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
    if (instruction.d && ! condition->isResolved(ScriptPhase::RUN)) {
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
    if (! isResolvedInRun(*value, isClear)) {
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
        VMCompiler(*program).compileRoot(expression);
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

// ---------------------------------------------------------------------------------------------
// Calls run as frames of the run
// ---------------------------------------------------------------------------------------------

uint64_t boundNameBits(const FunctionSignature& functionSignature);

// A script call that runs as a frame of the run (CALL): what the tree walk's call
// (OMStored::callNodeAsFunction_yielding) keeps until it ends, and where the caller goes on.
struct VMCallFrame {
    const VMProgram* program = nullptr;
    // The function and its body, which holds the program (the body and the signature held here
    // only when the run keeps no entry of the function, VMCallStack::Callee, which holds them).
    IOMNodePtr function;
    OMExpressionPtr body;
    OMScopePtr scope;
    FunctionSignaturePtr functionSignature;
    IOMNodePtr setRetVal;
    IOMNodePtr currentArgument;
    OMStoredPtr argumentsArray;
    uint32_t callerPc = 0;
    uint32_t registerBase = 0;
    uint32_t listBase = 0;
    // Where the body's names were found; made when one of its loops repeats.
    std::unique_ptr<ScopeNameCache[]> nameCaches;
    // The call scope's map as the bindings left it (none when they made none), and whether the
    // scope's parent is the caller's frame's scope, read and written through: while the map is
    // unchanged its names are the bound ones, which a lookup of a callee passes without a search.
    const IOMNodeMap* boundMap = nullptr;
    uint64_t boundIdentity = 0;
    uint64_t boundVersion = 0;
    bool isChildOfCaller = false;
    // The scope, while it is not made, is to be the host's factory's (a deferrable one, see
    // IScriptHost::isScopeFactoryDeferrable), not OMScope::factory's.
    bool isHostScopeLate = false;

    // A bit for each name that the bindings may have stored (the parameters, the locals, "this",
    // "arguments"; see nameBit): a name whose bit is not set is none of them.
    uint64_t boundNames = 0;
    // For each name of the program (VMProgram::fNames), the position of its slot (slots.count and
    // above: none), while the slots hold the bindings; null when not known.
    const uint8_t* slotOfName = nullptr;
    // For each call of the program (VMProgram::fCalls), where the root's scope chain held its
    // callee (the run's entry of the function keeps them); null when the run keeps none.
    ScopeNameCache* calleeCaches = nullptr;

    // While the call's scope is not made (scope null: nothing but the run's own instructions has
    // needed it), the bindings it would hold; the scope is made from them when first needed
    // (VMCallStack::makeScopes), and is the truth from then on.
    OMCall::BoundSlots slots;
    // The frames without a scope follow one another up to the innermost (scopes are made for all
    // of them at once): the first of them, and the bound names' bits of those from it to this one.
    size_t firstInSlots = 0;
    uint64_t boundNamesInSlots = 0;

    // A frame taken again for a new call: as a fresh one.
    void reuse()
    {
        program = nullptr;
        callerPc = 0;
        registerBase = 0;
        listBase = 0;
        boundMap = nullptr;
        boundIdentity = 0;
        boundVersion = 0;
        isChildOfCaller = false;
        isHostScopeLate = false;
        boundNames = 0;
        slotOfName = nullptr;
        calleeCaches = nullptr;
        slots.hasThis = false;
        slots.argumentCount = 0;
        firstInSlots = 0;
        boundNamesInSlots = 0;
    }
    // A frame's end: what it holds let go of, in the order its destruction would.
    void release()
    {
        slots.clear();
        nameCaches.reset();
        argumentsArray.reset();
        currentArgument.reset();
        setRetVal.reset();
        functionSignature.reset();
        scope.reset();
        body.reset();
        function.reset();
    }
};

// The call frames of a run, innermost last, as a vector holds them; a frame that ends stays in
// storage for the next call (released, see VMCallFrame::release), which a fresh frame would
// otherwise build and destroy each time.
class VMCallFrames {
public:
    size_t size() const { return fCount; }
    bool empty() const { return fCount == 0; }
    // Frames pushed up to this many stay where they are.
    size_t capacity() const { return fFrames.size(); }
    void reserve(size_t count)
    {
        if (count > fFrames.size()) {
            fFrames.resize(count);
        }
    }
    VMCallFrame& operator[](size_t at) { return fFrames[at]; }
    const VMCallFrame& operator[](size_t at) const { return fFrames[at]; }
    VMCallFrame& back() { return fFrames[fCount - 1]; }
    const VMCallFrame& back() const { return fFrames[fCount - 1]; }
    VMCallFrame& emplace_back()
    {
        if (fCount == fFrames.size()) [[unlikely]] {
            grow();
        }
        VMCallFrame& frame = fFrames[fCount++];
        frame.reuse();
        return frame;
    }
    void pop_back() { fFrames[--fCount].release(); }

private:
    [[gnu::noinline]] void grow() { fFrames.emplace_back(); }

    std::vector<VMCallFrame> fFrames;
    size_t fCount = 0;
};

// The call frames of a run, innermost last. Their registers and lists follow one another in
// storage that stays for the next calls (a call allocates none of its own).
struct VMCallStack {
    VMCallFrames frames;
    std::vector<IOMNodePtr> registers;
    std::vector<OMStored::Scalar> scalars;
    std::vector<IOMNodeArray> lists;
    std::unique_ptr<bool[]> isListFailed;
    size_t isListFailedSize = 0;
    uint32_t registerTop = 0;
    uint32_t listTop = 0;
    // The frames below this one store no bindings kept aside any more (see settle).
    size_t settledFrames = 0;
    // The run suspended while its calls unwound from a refused one (see CallFramesGuard).
    bool isUnwinding = false;
    // The maps that call scopes left for the next ones (see OMScope::MapReuse).
    std::vector<IOMNodeMapPtr> spareMaps;
    // A CALL that takes the tree walk's steps (while they suspend): its arguments as they hand them
    // on, and whether the steps start after a call that gave no value.
    bool isContinuing = false;
    bool isAfterCall = false;
    bool isAllResolved = false;
    ResolvedArgumentListPtr arguments;
    // A CALL_VALUE's callee as the tree walk calls it (OMStored::rewrapFactory).
    OMStoredPtr callee;
    // The stack's room for the bound of the call depth, read by the step's first call (every
    // call of a step starts at the same depth of the stack: startCallFrame's).
    OMCall::StackRoom stackRoom;
    bool isStackRoomRead = false;
    // Where the root's scope chain held the callees called by name (a few names).
    static constexpr size_t MAX_ROOT_CALLEES = 8;
    std::vector<std::pair<std::string, ScopeNameCache>> rootCallees;
    // What the run's calls of a function with this signature and body keep for each call: the
    // body's program, the bound names' bits, and the position of each name's slot (the bindings
    // put the same names in the same slots each time). Both held, so that neither is freed and
    // another made in its place while the run lasts.
    struct Callee {
        FunctionSignaturePtr signature;
        OMExpressionPtr body;
        const VMProgram* program = nullptr;
        uint64_t boundNames = 0;
        // The slots' names as the first binding into slots kept them (once isSlotsKnown), and
        // each of the program's names' position among them.
        uint8_t count = 0;
        const std::string* names[OMCall::BoundSlots::MAX_VARIABLES] = {};
        bool isSlotsKnown = false;
        std::vector<uint8_t> slotOfName;
        // The function binds its parameters alone (no local variables), this many.
        bool isParametersOnly = false;
        size_t parameterCount = 0;
        // Where the root's scope chain held the callee of each of the program's calls (a call
        // names the same callee each time: its cache needs no search by name).
        std::vector<ScopeNameCache> calleeCaches;
    };
    static constexpr size_t MAX_CALLEES = 8;
    std::vector<Callee> callees;

    // The entry of the function's signature and body (null when the run keeps no more of them).
    // (An entry holds both: while it lasts, no other one takes either's address.)
    Callee* calleeOf(const IOMNode& function, const FunctionSignature* signature, const OMExpression* body)
    {
        for (Callee& callee : callees) {
            if (callee.signature.get() == signature && callee.body.get() == body) {
                return &callee;
            }
        }
        if (callees.size() >= MAX_CALLEES) {
            return nullptr;
        }
        Callee& callee = callees.emplace_back();
        callee.signature = function.getFunctionSignature();
        callee.body = function.getExpression();
        callee.program = programOf(*body);
        callee.boundNames = boundNameBits(*signature);
        const StringList& parameters = signature->getParameterList();
        // (Entry 0 is the function's own name.)
        callee.parameterCount = parameters.empty() ? 0 : parameters.size() - 1;
        callee.isParametersOnly = signature->getLocalVariables().empty();
        callee.calleeCaches.resize(callee.program->fCalls.size());
        return &callee;
    }
    // The positions of the program's names among the frame's slots, when its slots hold the
    // names the entry knows; else null.
    static const uint8_t* slotsOf(Callee& known, const VMCallFrame& frame)
    {
        const OMCall::BoundSlots& slots = frame.slots;
        if (! known.isSlotsKnown) {
            known.isSlotsKnown = true;
            known.count = slots.count;
            std::copy(slots.names, slots.names + slots.count, known.names);
            const std::vector<const std::string*>& names = frame.program->fNames;
            const std::vector<const std::string*>& storedNames = frame.program->fStoredNames;
            // (After the names, an assignment's stored name at nameCacheOfAssignment's index.)
            known.slotOfName.resize(names.size() + frame.program->fBinaries.size(), slots.count);
            for (size_t at = 0; at < names.size(); ++at) {
                known.slotOfName[at] = static_cast<uint8_t>(slots.position(*names[at]));
            }
            for (size_t at = 0; at < storedNames.size(); ++at) {
                if (storedNames[at]) {
                    known.slotOfName[names.size() + at] = static_cast<uint8_t>(slots.position(*storedNames[at]));
                }
            }
        }
        if (known.count != slots.count || ! std::equal(slots.names, slots.names + slots.count, known.names)) {
            return nullptr;
        }
        return known.slotOfName.data();
    }
    // The run's task and root scope, while a step runs (for the scopes made in it).
    const TaskPtr* task = nullptr;
    const OMScopePtr* rootScope = nullptr;

    // A scope of the class the host's deferrable factory makes, for the questions a frame in slots
    // answers as its scope would (made once: the factory has no other effect).
    OMScopePtr hostScopeSample;
    [[gnu::noinline]] const OMScope* getHostScopeSample(const OMScopePtr& parent)
    {
        if (! hostScopeSample) {
            hostScopeSample = IScriptHost::get().scopeFactory(parent, SCOPE_RELATION_READ_WRITE);
        }
        return hostScopeSample.get();
    }

    // The scopes of the frames that have none, made from the lowest of them on (each the parent of
    // the next, the first's the caller's scope) as the host's factory made them when the calls
    // began (a plain factory's stay plain though one be installed since then), each holding the
    // bindings its slots kept.
    [[gnu::noinline]] void makeScopes()
    {
        const size_t last = frames.size() - 1;
        for (size_t at = frames[last].firstInSlots; at <= last; ++at) {
            VMCallFrame& frame = frames[at];
            const OMScopePtr& parent = at == 0 ? *rootScope : frames[at - 1].scope;
            OMScopePtr callScope = frame.isHostScopeLate
                                       ? IScriptHost::get().scopeFactory(parent, SCOPE_RELATION_READ_WRITE)
                                       : OMScope::factory(parent, SCOPE_RELATION_READ_WRITE);
            if (! callScope) {
                // (Out of memory: the frame goes on in its caller's scope rather than in none.)
                SANITY_CHECK_FAILED("callScope");
                frame.slots.clear();
                frame.scope = parent;
                continue;
            }
            OMCall::storeSlots(*task, callScope, frame.slots);
            frame.isChildOfCaller = callScope->getParentScope() == parent &&
                                    callScope->getParentScopeRelationType() == SCOPE_RELATION_READ_WRITE;
            frame.scope = std::move(callScope);
            if (const IOMNodeMap* map = frame.scope->getVariablesAsIs()) {
                frame.boundMap = map;
                frame.boundIdentity = map->getIdentity();
                frame.boundVersion = map->getVersion();
            }
        }
    }

    // Before other code runs (the step ends with frames left: the task suspends or yields), each
    // call scope stores the bindings it kept aside (OMScope::deferThisAndArguments), so that
    // whatever runs meanwhile finds them as the tree walk's call leaves them. (The frames still
    // in slots have no scope that anything could find: only the frames know them, and a scope
    // knows its parent, not its children.)
    [[gnu::noinline]] void settle()
    {
        const size_t withScopes = frames.back().scope ? frames.size() : frames.back().firstInSlots;
        for (size_t at = settledFrames; at < withScopes; ++at) {
            frames[at].scope->storeDeferredBindings();
        }
        settledFrames = withScopes;
    }

    // The same for each call of the root's program.
    std::vector<ScopeNameCache> rootCalleeCaches;
    // Where the root's scope chain held the callee of the call `at` of the frame that runs (its
    // program `program`), if the run keeps that.
    ScopeNameCache* calleeCacheOf(const VMProgram& program, uint32_t at, const std::string& name)
    {
        if (! frames.empty()) {
            ScopeNameCache* caches = frames.back().calleeCaches;
            return caches ? &caches[at] : rootCalleeCache(name);
        }
        if (rootCalleeCaches.size() != program.fCalls.size()) {
            rootCalleeCaches.resize(program.fCalls.size());
        }
        return &rootCalleeCaches[at];
    }
    ScopeNameCache* rootCalleeCache(const std::string& name)
    {
        for (auto& callee : rootCallees) {
            if (callee.first == name) {
                return &callee.second;
            }
        }
        if (rootCallees.size() >= MAX_ROOT_CALLEES) {
            return nullptr;
        }
        rootCallees.emplace_back(name, ScopeNameCache());
        return &rootCallees.back().second;
    }
};

// Counts the run's call frames into the task's calls on the stack while a step of the run runs.
class CallFramesGuard {
public:
    CallFramesGuard(Task& task, VMCallStack& calls) : fTask(task), fCalls(calls)
    {
        fTask.fCallDepth += static_cast<uint32_t>(fCalls.frames.size());
        fTask.fVMCallFrames += static_cast<uint32_t>(fCalls.frames.size());
        if (fCalls.isUnwinding) [[unlikely]] {
            fTask.fIsCallTooDeep = true;
            fCalls.isUnwinding = false;
        }
    }
    ~CallFramesGuard()
    {
        const auto count = static_cast<uint32_t>(fCalls.frames.size());
        fTask.fVMCallFrames -= count;
        fTask.fCallDepth -= count;
        // A suspension leaves the stack, which ends the count of its calls: frames still on the
        // run go on unwinding when it resumes, rather than each going on with its body.
        if (count > 0 && fTask.fIsCallTooDeep) [[unlikely]] {
            fCalls.isUnwinding = true;
        }
        if (fTask.fCallDepth == 0) {
            fTask.fIsCallTooDeep = false;
        }
    }
    CallFramesGuard(const CallFramesGuard&) = delete;
    CallFramesGuard& operator=(const CallFramesGuard&) = delete;

private:
    Task& fTask;
    VMCallStack& fCalls;
};

bool findInFramesAtOnce(VMCallStack& calls, size_t from, const OMScopePtr& rootScope, const std::string& name,
                        IOMNodePtr& node, ScopeNameCache* rootCache);

// The scope of the frame that runs, used as the scope itself (no count of references taken per
// step). A call frame without a scope yet gets it when anything takes the scope; the reads and
// stores below, and the operators that only check that they have a scope, do without.
struct ScopeOfFrame {
    const OMScopePtr* current;
    VMCallStack* calls;

    [[gnu::always_inline]] const OMScopePtr& get() const
    {
        if (! *current) [[unlikely]] {
            calls->makeScopes();
        }
        return *current;
    }
    operator const OMScopePtr&() const { return get(); }
    OMScope* operator->() const { return get().get(); }
    OMScope& operator*() const { return *get(); }
    // A frame whose variables are in its slots.
    bool isInSlots() const { return ! *current; }
    // A scope for the operators, which only check that they have one.
    const OMScopePtr& any() const { return *calls->rootScope; }
    // As the scope's own (a map, once made).
    bool isMap() const { return ! *current || (*current)->getType() == OMType::Map; }

    // As OMScope::readVariableAtOnce, ownVariableStoredAtOnce and storeOwnVariableAtOnce of the
    // scope, which the slots answer while there is none.
    [[gnu::always_inline]] bool readVariableAtOnce(const std::string& name, IOMNodePtr& node,
                                                   ScopeNameCache* cache) const
    {
        if (*current) [[likely]] {
            return (*current)->readVariableAtOnce(name, node, cache);
        }
        // (Its own variables first, in line: most reads of a call's body are of its parameters.)
        if (const IOMNodePtr* variable = calls->frames.back().slots.find(name)) {
            node = *variable;
            return true;
        }
        return findInFramesAtOnce(*calls, calls->frames.size(), *calls->rootScope, name, node, nullptr);
    }
    // As OMScope::rememberedVariable of the scope (none while the slots hold the variables).
    const IOMNodePtr* rememberedVariable(const ScopeNameCache* cache) const
    {
        return *current ? (*current)->rememberedVariable(cache) : nullptr;
    }
    // The value of the frame's own variable of that name while its slot holds it without a node:
    // true, `value` holding it (a snapshot, for a read consumed at once); else false.
    // (The running program's name of that index: its slot is known without a search.)
    // (An undefined value, which registers do not hold without a node, is read from its node.)
    [[gnu::always_inline]] bool readScalarAtOnce(const VMProgram& program, uint32_t nameIndex,
                                                 OMStored::Scalar& value) const
    {
        if (*current) {
            return false;
        }
        // (No bit is set at the position past the slots, which a name not among them has.)
        OMCall::BoundSlots& slots = calls->frames.back().slots;
        const size_t at = slotPosition(program, nameIndex, *program.fNames[nameIndex]);
        if (! (slots.scalarBits & (1u << at))) {
            return false;
        }
        value = slots.scalars[at];
        return true;
    }
    // The frame's slots while they hold its own variable of the name `name`, `at` its position;
    // else null. `nameIndex` is the name's index among the running program's slot positions (see
    // VMCallStack::slotsOf).
    [[gnu::always_inline]] OMCall::BoundSlots* ownSlots(const VMProgram& program, size_t nameIndex,
                                                        const std::string& name, size_t& at) const
    {
        if (*current) {
            return nullptr;
        }
        at = slotPosition(program, nameIndex, name);
        OMCall::BoundSlots& slots = calls->frames.back().slots;
        return at < slots.count ? &slots : nullptr;
    }
    // The position of the frame's slot of that name (see ownSlots), the slots' count when none.
    [[gnu::always_inline]] size_t slotPosition(const VMProgram& program, size_t nameIndex,
                                               const std::string& name) const
    {
        const VMCallFrame& frame = calls->frames.back();
        return frame.slotOfName && frame.program == &program ? frame.slotOfName[nameIndex] : frame.slots.position(name);
    }
    [[gnu::always_inline]] const IOMNodePtr* ownVariableStoredAtOnce(const std::string& name,
                                                                      ScopeNameCache* cache) const
    {
        if (*current) [[likely]] {
            return (*current)->ownVariableStoredAtOnce(name, cache);
        }
        const IOMNodePtr* variable = calls->frames.back().slots.find(name);
        return variable && *variable && ! (*variable)->getDataStructureParent() ? variable : nullptr;
    }
    bool storeOwnVariableAtOnce(const std::string& name, const IOMNodePtr& value, ScopeNameCache& cache) const
    {
        if (! *current) {
            IOMNodePtr* variable = const_cast<IOMNodePtr*>(ownVariableStoredAtOnce(name, &cache));
            if (! variable || ! value) {
                return false;
            }
            // A scalar is noted stored as the scope's store notes it; anything else is stored by
            // the scope itself.
            if (value->asStored() && OMStored::isScalarType(value->getType())) {
                if (*variable != value) {
                    *variable = value;
                    OMStored::noteMemberStored(value);
                }
                return true;
            }
        }
        return get()->storeOwnVariableAtOnce(name, value, cache);
    }
};

// A name's bit among 64, for a quick test of whether it may be one of a few names.
uint64_t nameBit(const std::string& name)
{
    const size_t size = name.size();
    const unsigned mix = size == 0 ? 0 : static_cast<unsigned char>(name[0]) + 3u * static_cast<unsigned char>(name[size - 1]);
    return uint64_t(1) << ((mix + 7u * static_cast<unsigned>(size)) & 63u);
}

// The bits of the names that a call's bindings may store (OMCall::bindAtOnce).
uint64_t boundNameBits(const FunctionSignature& functionSignature)
{
    static const uint64_t always = nameBit("this") | nameBit("arguments");
    uint64_t bits = always;
    const StringList& parameters = functionSignature.getParameterList();
    // Entry 0 is the function's own name, which is not bound.
    for (size_t position = 1; position < parameters.size(); ++position) {
        bits |= nameBit(parameters[position]);
    }
    for (const std::string& local : functionSignature.getLocalVariables()) {
        bits |= nameBit(local);
    }
    return bits;
}

// The callee's lookup by name from the scope of the frame that runs, as
// scope->readVariableAtOnce(name, function) gives it: the call frames' scopes from the innermost
// on (a scope whose names are still the bound ones passed without a search, when they cannot
// hold the name), then the root's scope chain.
bool findInFramesAtOnce(VMCallStack& calls, size_t from, const OMScopePtr& rootScope, const std::string& name,
                        IOMNodePtr& function, ScopeNameCache* rootCache)
{
    const uint64_t bit = nameBit(name);
    for (size_t at = from; at-- > 0;) {
        VMCallFrame& frame = calls.frames[at];
        if (! frame.scope) {
            // Its bindings, in its slots ("this" and "arguments" are left to the full resolution).
            if ((frame.boundNamesInSlots & bit) == 0) {
                // None of the frames in slots from here down binds the name.
                at = frame.firstInSlots;
                continue;
            }
            if ((frame.boundNames & bit) == 0) {
                continue;
            }
            if (IOMNodePtr* variable = frame.slots.find(name)) {
                function = *variable;
                return true;
            }
            if (frame.slots.hasThis && (name == "this" || name == "arguments")) {
                function = nullptr;
                return false;
            }
            continue;
        }
        if (! frame.isChildOfCaller) {
            return frame.scope->readVariableAtOnce(name, function);
        }
        const IOMNodeMap* map = frame.scope->getVariables(name);
        if (! map) {
            function = nullptr;
            return false;
        }
        if (map == frame.boundMap && map->getIdentity() == frame.boundIdentity &&
            map->getVersion() == frame.boundVersion && (frame.boundNames & bit) == 0) {
            continue;
        }
        const auto found = map->find(name);
        if (found != map->end()) {
            // A null entry is a fault that the full resolution reports.
            function = found->second;
            return function != nullptr;
        }
    }
    return rootScope->readVariableAtOnce(name, function, rootCache);
}

bool findCalleeAtOnce(VMCallStack& calls, const OMScopePtr& rootScope, const std::string& name,
                      IOMNodePtr& function, ScopeNameCache* rootCache)
{
    return findInFramesAtOnce(calls, calls.frames.size(), rootScope, name, function, rootCache) &&
           function != nullptr;
}

// Whether the innermost scope of the caller answers a call of the name itself (a host's
// function), which the steps then ask it for. (A frame still in slots answers as the scope it will
// get: a plain one as the scope its chain starts from, a host's as any of the host's.)
bool answersCallItself(VMCallStack& calls, const ScopeOfFrame& scope, const OMScopePtr& rootScope,
                       const std::string& name)
{
    const OMScope* innermost = scope.current->get();
    if (! innermost) {
        const VMCallFrame& frame = calls.frames.back();
        if (frame.isHostScopeLate) [[unlikely]] {
            innermost = calls.getHostScopeSample(rootScope);
        }
        else {
            const size_t first = frame.firstInSlots;
            innermost = first > 0 ? calls.frames[first - 1].scope.get() : rootScope.get();
        }
    }
    return innermost && innermost->answersCallItself(name);
}

// How a CALL goes on.
enum class CallStart {
    PUSHED,           // the callee's frame runs next
    STEPS,            // the tree walk's steps after the evaluation of the arguments
    STEPS_AFTER_CALL, // the same, after a call that gave no value
};

// The arguments of a call as the tree walk's resolution hands them on: each value up to one that
// is missing, and whether all are resolved. A call with receiver checked them before it (ARGUMENT,
// which logged a missing one).
ResolvedArgumentListPtr argumentList(const IOMNodePtr* arguments, const VMInstruction& call, bool& isAllResolved)
{
    const uint32_t count = call.d;
    const bool isChecked = call.e != 0;
    ResolvedArgumentListPtr list = OMNode::resolvedArgumentListFactory();
    isAllResolved = true;
    if (! list) {
        return list;
    }
    list->reserve(count);
    for (uint32_t position = 0; position < count; ++position) {
        if (! arguments[position]) {
            if (! isChecked) {
                SANITY_CHECK_FAILED("value");
            }
            break;
        }
        isAllResolved = isAllResolved && arguments[position]->isResolved(ScriptPhase::RUN);
        list->push_back(arguments[position]);
    }
    return list;
}

// A fresh CALL: the tree walk's steps where they do no more than find a script function and call
// it in a plain scope: the base that the function's name is first looked up in with the arguments
// (the receiver, else the first argument, else an undefined value) a plain value, which answers no
// such lookup; the function the receiver's member when it holds one of that name (a method call),
// else the scope chain's variable; or a computed callee (CALL_VALUE's), which needs no lookup. Then
// the call's checks and bindings as its first step takes them, and the body's frame pushed.
CallStart startCallFrame(Task& task, const TaskPtr& taskPtr, VMCallStack& calls, const VMProgram& program,
                         const VMInstruction& instruction, uint32_t pc, const VMRegisters& registers,
                         ScopeOfFrame& scope, const OMScopePtr& rootScope,
                         const IOMNodePtr* computedCallee = nullptr)
{
    // (An argument held without a node is a scalar, resolved: the run is clear here.)
    const IOMNodePtr* arguments = registers.nodes + instruction.c;
    const OMStored::Scalar* scalarArguments = registers.scalars + instruction.c;
    const uint32_t count = instruction.d;
    // (Whether each is held without a node, for the binding below.)
    bool areAllScalars = true;
    for (uint32_t position = 0; position < count; ++position) {
        const bool isHeld = OMStored::isHeld(scalarArguments[position]);
        if (! isHeld && (! arguments[position] || ! arguments[position]->isResolved(ScriptPhase::RUN))) {
            return CallStart::STEPS;
        }
        areAllScalars = areAllScalars && isHeld && ! arguments[position];
    }
    const VMCall& call = program.fCalls[instruction.b];
    const IOMNodePtr* receiver = instruction.e && ! computedCallee ? &registers[instruction.e - 1] : nullptr;
    const IOMNode* base = receiver ? receiver->get() : count > 0 ? arguments[0].get() : nullptr;
    if ((base && typeid(*base) != typeid(OMStored)) || call.isScopeNotPlain.load(std::memory_order_relaxed)) {
        return CallStart::STEPS;
    }
    static const std::string noName;
    const std::string& name = computedCallee ? noName : call.expression->getIdentifier();
    IOMNodePtr function = computedCallee ? *computedCallee : nullptr;
    bool isMethod = false;
    if (receiver && base->getType() == OMType::Map && base->containsKey(name)) {
        // The member of a plain map is read at once.
        if (base->accessOMNodeReadOnlyResolved(nullptr, nullptr, name, function) && function &&
            function->getType() == OMType::Function) {
            isMethod = true;
        }
        else {
            function = nullptr;
        }
    }
    if (! computedCallee && ! isMethod &&
        (answersCallItself(calls, scope, rootScope, name) || ! findCalleeAtOnce(calls, rootScope, name, function,
                                                                 calls.calleeCacheOf(program, instruction.b, name)))) {
        return CallStart::STEPS;
    }
    if (! function || typeid(*function) != typeid(OMStored) || function->getType() != OMType::Function) {
        return CallStart::STEPS;
    }
    // (Read in place: the run's entry of the function holds them, or else the frame.)
    const OMStored& stored = *function->asStored();
    const OMExpression* body = stored.functionExpressionAsIs();
    const FunctionSignature* functionSignature = stored.functionSignatureAsIs();
    if (! body || ! functionSignature) {
        // (As the full read, which reports a function without code.)
        function->getExpression();
        return CallStart::STEPS;
    }
    ++task.fCallDepth;
    if (! calls.isStackRoomRead) {
        calls.stackRoom = OMCall::readStackRoom();
        calls.isStackRoomRead = true;
    }
    const OMCall::StackRoom& room = calls.stackRoom;
    if (! (! task.fIsCallTooDeep && room.admits(task.fVMCallFrames)) && ! OMCall::admitsNewCall(task, room)) {
        OMCall::endCall(task);
        return CallStart::STEPS_AFTER_CALL;
    }
    // Where the host's scopes are plain ones, or its factory makes them plain for variables with
    // no other effect, the bindings wait in the frame's slots for the scope that is made when
    // something needs it (often never). (The frame pushed first, into storage
    // that does not move: the caller's scope may live in it.)
    if (calls.frames.size() == calls.frames.capacity()) {
        calls.frames.reserve(2 * calls.frames.size() + 8);
        if (! calls.frames.empty()) {
            scope.current = &calls.frames.back().scope;
        }
    }
    VMCallFrame& pushed = calls.frames.emplace_back();
    IScriptHost& host = IScriptHost::get();
    const bool isPlain = host.isScopeFactoryPlain();
    if (! isPlain) [[unlikely]] {
        pushed.isHostScopeLate = host.isScopeFactoryDeferrable();
    }
    VMCallStack::Callee* known = calls.calleeOf(*function, functionSignature, body);
    // A function of parameters alone, as many as the arguments, each held without a node: their
    // slots are the ones its earlier calls had (no name to check again).
    const bool isAllScalars = known && known->isSlotsKnown && known->isParametersOnly && ! receiver &&
                              known->count == count && known->parameterCount == count && areAllScalars;
    const bool isInSlots =
        (isPlain || pushed.isHostScopeLate) &&
        (isAllScalars ? OMCall::bindScalarsIntoSlots(pushed.slots, known->names, scalarArguments, count)
                      : OMCall::bindIntoSlots(pushed.slots, *functionSignature,
                                              functionSignature->getLocalVariables(), isMethod,
                                              receiver ? *receiver : nullptr, arguments, count, scalarArguments));
    OMScopePtr callScope;
    bool isChildOfCaller = true;
    if (! isInSlots) {
        // A scope binds nodes.
        registers.nodesFrom(instruction.c, count);
        calls.frames.pop_back();
        callScope = host.scopeFactory(scope, SCOPE_RELATION_READ_WRITE);
        if (! callScope) {
            OMCall::endCall(task);
            SANITY_CHECK_FAILED("callScope");
            return CallStart::STEPS_AFTER_CALL;
        }
        if (! callScope->isPlainForVariables()) {
            // The steps make their own scope: this call site leaves its calls to them from now on.
            call.isScopeNotPlain.store(true, std::memory_order_relaxed);
            OMCall::endCall(task);
            return CallStart::STEPS;
        }
        isChildOfCaller = callScope->getParentScope() == scope.get() &&
                          callScope->getParentScopeRelationType() == SCOPE_RELATION_READ_WRITE;
        calls.frames.emplace_back();
    }
    VMCallFrame& callee = calls.frames.back();
    if (! known) {
        callee.body = function->getExpression();
        callee.functionSignature = function->getFunctionSignature();
    }
    if (! isInSlots && ! OMCall::bindAtOnce(taskPtr, callScope, known ? known->signature : callee.functionSignature,
                                  functionSignature->getLocalVariables(), isMethod,
                                  receiver ? *receiver : nullptr, arguments, count, callee.setRetVal,
                                  callee.currentArgument, callee.argumentsArray, true, true)) {
        calls.frames.pop_back();
        OMCall::endCall(task);
        return CallStart::STEPS_AFTER_CALL;
    }
    callee.program = known ? known->program : programOf(*body);
    callee.calleeCaches = known ? known->calleeCaches.data() : nullptr;
    callee.function = std::move(function);
    callee.scope = std::move(callScope);
    callee.callerPc = pc;
    if (! callee.scope) {
        if (known) {
            callee.boundNames = known->boundNames;
            callee.slotOfName = isAllScalars ? known->slotOfName.data() : VMCallStack::slotsOf(*known, callee);
        }
        else {
            callee.boundNames = boundNameBits(*functionSignature);
        }
        const size_t at = calls.frames.size() - 1;
        const bool isAfterSlots = at > 0 && ! calls.frames[at - 1].scope;
        callee.firstInSlots = isAfterSlots ? calls.frames[at - 1].firstInSlots : at;
        callee.boundNamesInSlots =
            callee.boundNames | (isAfterSlots ? calls.frames[at - 1].boundNamesInSlots : uint64_t(0));
    }
    else if (const IOMNodeMap* map = callee.scope->getVariablesAsIs()) {
        callee.boundMap = map;
        callee.boundIdentity = map->getIdentity();
        callee.boundVersion = map->getVersion();
        callee.boundNames = known ? known->boundNames : boundNameBits(*functionSignature);
    }
    callee.isChildOfCaller = isChildOfCaller;
    // The callee's registers and lists after the caller's (its arguments were bound first: the
    // storage may move).
    callee.registerBase = calls.registerTop;
    calls.registerTop += callee.program->fRegisterCount;
    if (calls.registers.size() < calls.registerTop) {
        calls.registers.resize(std::max<size_t>(calls.registerTop, 2 * calls.registers.size()));
        calls.scalars.resize(calls.registers.size(), NO_SCALAR_VALUE);
    }
    callee.listBase = calls.listTop;
    calls.listTop += callee.program->fListCount;
    if (calls.lists.size() < calls.listTop) {
        calls.lists.resize(std::max<size_t>(calls.listTop, 2 * calls.lists.size()));
    }
    if (calls.isListFailedSize < calls.listTop) {
        const size_t size = std::max<size_t>(calls.listTop, 2 * calls.isListFailedSize);
        auto grown = std::make_unique<bool[]>(size);
        std::copy(calls.isListFailed.get(), calls.isListFailed.get() + calls.isListFailedSize, grown.get());
        calls.isListFailed = std::move(grown);
        calls.isListFailedSize = size;
    }
    ++task.fVMCallFrames;
    return CallStart::PUSHED;
}

// The end of the innermost call frame with the body's value: the call's value as the tree walk's
// call ends it (none while the calls unwind after one went too deep, a return unwrapped); the
// frame is dropped and the caller's counter returned.
// (The first part: the frame's registers and lists emptied, the caller's counter returned.)
void emptyCallFrame(VMCallStack& calls, uint32_t& callerPc, VMSpareNodes& spares)
{
    VMCallFrame& callee = calls.frames.back();
    callerPc = callee.callerPc;
    // (The arrays read once: a node kept among the spares does not move them.)
    IOMNodePtr* const nodes = calls.registers.data();
    OMStored::Scalar* const scalars = calls.scalars.data();
    for (uint32_t at = callee.registerBase, top = calls.registerTop; at < top; ++at) {
        if (nodes[at]) {
            spares.keep(nodes[at]);
        }
        scalars[at].type = NO_SCALAR;
    }
    for (uint32_t at = callee.listBase; at < calls.listTop; ++at) {
        calls.lists[at].clear();
    }
    calls.registerTop = callee.registerBase;
    calls.listTop = callee.listBase;
}

// (The last part: the frame dropped.)
void dropCallFrame(Task& task, VMCallStack& calls)
{
    calls.frames.pop_back();
    calls.settledFrames = std::min(calls.settledFrames, calls.frames.size());
    --task.fVMCallFrames;
    OMCall::endCall(task);
}

IOMNodePtr endCallFrame(Task& task, VMCallStack& calls, IOMNodePtr value, uint32_t& callerPc, VMSpareNodes& spares)
{
    emptyCallFrame(calls, callerPc, spares);
    if (task.fIsCallTooDeep) {
        value = nullptr;
    }
    else if (! value) {
        SANITY_CHECK_FAILED("retVal");
    }
    else if (value->isWrappedReturnValue()) {
        // A `return` inside the function ends here.
        value = value->unwrapReturnValue();
        if (! value) {
            SANITY_CHECK_FAILED("retVal");
        }
    }
    dropCallFrame(task, calls);
    return value;
}

} // namespace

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
                auto isResolvedValue = [&isRunClear](const IOMNodePtr& value) {
                    return value && isResolvedInRun(*value, isRunClear());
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
                    if (value || call.op == VMInstruction::CALL_VALUE) {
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
                                typeid(*container) == typeid(OMStored) && container->getType() == OMType::Array &&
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
                        const IOMNodePtr& container = registers[instruction.a];
                        if (! container) {
                            SANITY_CHECK_FAILED("parent");
                            pc = instruction.b;
                            break;
                        }
                        OMNode::NestingGuard::Shift shift(instruction.levels);
                        pc = container->isResolved(ScriptPhase::RUN) ? pc + 1 : instruction.b;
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
                        if (! element) {
                            SANITY_CHECK_FAILED("targetedNode");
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
                        else if (! isResolvedInRun(*left, isRunClear())) {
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
                        else if (! isResolvedInRun(*condition, isRunClear())) {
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
                        if (plainValue->isResolved(ScriptPhase::RUN)) {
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
                        if (! isResolvedValue(value)) {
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
                        if (! isResolvedValue(value)) {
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
                        const bool isFailed = ! isResolvedValue(value);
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
                        else if (! isResolvedInRun(*body, isRunClear())) {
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
                            (instruction.c && ! isResolvedInRun(*value, true))) {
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
