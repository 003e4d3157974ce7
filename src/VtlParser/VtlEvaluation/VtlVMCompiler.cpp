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
                emit(VMInstruction::NODE_IF_NULL, levels, result, addNode(node), 0,
                     accessType == AccessType::GET_CREATE ? 1 : 0);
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
                                                  isExactly<OMExpressionLValueStr>(*expression)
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
        std::vector<size_t> stores;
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
            stores.push_back(here());
            if (isArray) {
                emit(VMInstruction::CONTAINER_PUSH, levels, result, value);
            }
            else {
                emit(VMInstruction::CONTAINER_SET, levels, result, value, 0, addKey(std::move(key)));
            }
        }
        // A literal's rebuild ends where the nesting bound was passed; a return's goes on.
        if (! isReturned) {
            for (const size_t store : stores) {
                fProgram.fCode[store].c = here();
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
        const std::string* name = parentExpression && isExactly<OMExpressionLValueStr>(*parentExpression)
                                      ? parentExpression->getPlainIdentifier()
                                      : nullptr;
        if (! name) {
            return false;
        }
        const std::string* indexName = nullptr;
        if (indexNode->getType() == OMType::Expression) {
            const OMExpressionPtr indexExpression = indexNode->getExpression();
            indexName = indexExpression && ! indexNode->isWrappedReturnValue() &&
                                isExactly<OMExpressionLValueStr>(*indexExpression)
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
        emit(VMInstruction::ELEMENT_CONTAINER, levels, container, 0, 0, key);
        compileResolve(indexNode, accessType, HandleReturnValue::UNWRAP, key, levels);
        fProgram.fCode[check].c = here();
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
    // a write that names nothing goes to the end (patched through `toEnd`); `check` is the
    // container's check (its ELEMENT_CONTAINER).
    bool compileIndexWrite(const OMExpressionLValueIndexByExpression& index, uint32_t result, uint32_t value,
                           uint16_t levels, std::vector<size_t>& toEnd, size_t& check)
    {
        const uint32_t container = newRegister();
        const uint32_t key = newRegister();
        const uint32_t element = newRegister();
        const size_t start = here();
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
    // `toEnd`); `check` is the container's check (its ELEMENT_CONTAINER).
    void compileMemberWrite(const OMExpressionLValue& lValue, uint32_t result, uint32_t value, uint16_t levels,
                            std::vector<size_t>& toEnd, size_t& check)
    {
        const uint32_t container = newRegister();
        const uint32_t element = newRegister();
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
            if (count > 0) {
                fProgram.fCode[toFail.back()].c = here();
            }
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
            // An expression without a value returns itself, as the tree walk's return does; past
            // the nesting bound the return has no value. (After the return at once, which takes
            // only a value, and follows the value's instructions at once.)
            emit(VMInstruction::NODE_IF_NULL, levels, result, addNode(held), VMInstruction::IS_RETURNED);
            emit(handleReturnValue == HandleReturnValue::KEEP_WRAPPED ? VMInstruction::WRAP : VMInstruction::UNWRAP,
                 levels, result, VMInstruction::IS_RETURNED);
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
            // Mostly a block: no list where the last value is the fold's. Each statement of it
            // that has a line makes it the task's first (the first before the scope's step, which
            // may join the reads that follow it).
            const auto emitLine = [this, &sequence, levels](size_t at) {
                if (const uint32_t line = sequence.getElementLine(at)) {
                    emit(VMInstruction::STATEMENT_LINE, levels, line);
                }
            };
            const uint32_t before = newRegister();
            emitLine(0);
            const size_t scopeMap = here();
            emit(VMInstruction::SCOPE_MAP, levels);
            const IOMNodeArray& nodes = *sequence.fNodeSequence;
            // A return that ends the list passes on through its fold.
            const std::optional<ReturnPath> elementPath =
                returnPath ? std::optional(ReturnPath{returnPath->folds + 1, returnPath->isBranch}) : std::nullopt;
            std::vector<size_t> skips;
            for (size_t at = 0; at + 1 < nodes.size(); ++at) {
                fReturnPath = elementPath;
                if (at > 0) {
                    emitLine(at);
                }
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
            if (nodes.size() > 1) {
                emitLine(nodes.size() - 1);
            }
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
        const std::optional<size_t> atOnce = emitAtOnce(mayBeReads ? levels : uint16_t(0), {});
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
        fProgram.fCode[test].d = here();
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
        fProgram.fCode[leftCheck].c = operation;
        fProgram.fCode[leftCheck].d = right;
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
        return expression && isExactly<OMExpressionLValueStr>(*expression) &&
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
        const auto* index = lValue && ! isReference && isExactly<OMExpressionLValueIndexByExpression>(*lValue)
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
        fProgram.fCode[leftCheck].c = static_cast<uint32_t>(valueCheck);
        fProgram.fCode[leftCheck].d = right;
        std::vector<size_t> toEnd;
        std::optional<size_t> referenceWrite;
        if (isReference) {
            referenceWrite = here();
            toEnd.push_back(here());
            emit(VMInstruction::REFERENCE_WRITE, levels, result, left, right);
        }
        // The check of the container that a member or element write evaluates again.
        size_t writeCheck = 0;
        if (index) {
            const size_t again = here();
            emit(VMInstruction::JUMP, levels, here() + 1);
            if (compileIndexWrite(*index, result, right, levels, toEnd, writeCheck)) {
                lValue = nullptr;
                setElementAgain(*mark, leftCheck, valueRead, valueCheck, again, left, toEnd.back());
            }
        }
        if (const OMExpressionLValue* member = lValue ? memberLValue(*lValue) : nullptr) {
            compileMemberWrite(*member, result, right, levels, toEnd, writeCheck);
            lValue = nullptr;
        }
        fProgram.fCode[valueCheck].c = static_cast<uint32_t>(writeCheck);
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
        const uint32_t bodyEnd = here();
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
            fProgram.fCode[at].e = fProgram.fCode[at].op == VMInstruction::LOOP_BODY ? end : bodyEnd;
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
            // (And one after them for ARGUMENT_NEXT's tests.)
            if (arguments->size() > 1) {
                ++fProgram.fRegisterCount;
            }
            const uint32_t last = first + static_cast<uint32_t>(arguments->size()) - 1;
            uint32_t position = first;
            std::vector<size_t> nexts;
            for (const IOMNodePtr& argument : *arguments) {
                if (position > first) {
                    nexts.push_back(here());
                    emit(VMInstruction::ARGUMENT_NEXT, levels, position, 0, last, first);
                }
                compileResolve(argument, AccessType::GET, HandleReturnValue::UNWRAP, position++, levels);
            }
            for (const size_t next : nexts) {
                fProgram.fCode[next].b = here();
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
        if (! arguments->empty()) {
            fProgram.fCode[toFail.back()].c = here();
        }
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

void compileVMProgram(VMProgram& program, const OMExpression& root)
{
    VMCompiler(program).compileRoot(root);
}

} // namespace Vtl
