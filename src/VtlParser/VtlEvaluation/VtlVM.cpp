#include "VtlParser/VtlEvaluation/VtlVM.h"

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionSequence.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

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

// Translates a tree into a program; what it does not translate it leaves to the tree walk.
class VMCompiler {
public:
    explicit VMCompiler(VMProgram& program) : fProgram(program) {}

    void compileRoot(const OMExpression& expression)
    {
        const uint32_t result = newRegister();
        if (! compileSequence(expression, result)) {
            emit(VMInstruction::TREE, result, addExpression(expression));
        }
        emit(VMInstruction::RETURN, result);
    }

    // A non-empty ";", "," or "+" chain whose elements are all there: its steps (get_yielding,
    // resolve_yielding and the fold) as instructions, each element resolved in turn.
    bool compileSequence(const OMExpression& expression, uint32_t result)
    {
        const auto* sequence = dynamic_cast<const OMExpressionSequence*>(&expression);
        if (! sequence || ! sequence->fNodeSequence || sequence->fNodeSequence->empty() ||
            sequence->fBinOp == BinOp::ASSIGN) {
            return false;
        }
        for (const IOMNodePtr& node : *sequence->fNodeSequence) {
            if (! node) {
                return false;
            }
        }
        const uint32_t list = fProgram.fListCount++;
        const uint32_t sequenceIndex = static_cast<uint32_t>(fProgram.fSequences.size());
        fProgram.fSequences.push_back(sequence);
        const uint32_t element = newRegister();
        emit(VMInstruction::SCOPE_MAP);
        emit(VMInstruction::LIST_CLEAR, list);
        std::vector<size_t> exits;
        for (const IOMNodePtr& node : *sequence->fNodeSequence) {
            emit(VMInstruction::RESOLVE, element, addNode(node));
            exits.push_back(fProgram.fCode.size());
            emit(VMInstruction::LIST_PUSH, list, element, 0, sequenceIndex);
        }
        const uint32_t fold = static_cast<uint32_t>(fProgram.fCode.size());
        for (size_t exit : exits) {
            fProgram.fCode[exit].c = fold;
        }
        emit(VMInstruction::LIST_FOLD, result, list, sequenceIndex);
        return true;
    }

private:
    uint32_t newRegister() { return fProgram.fRegisterCount++; }
    uint32_t addExpression(const OMExpression& expression)
    {
        fProgram.fExpressions.push_back(&expression);
        return static_cast<uint32_t>(fProgram.fExpressions.size() - 1);
    }
    uint32_t addNode(const IOMNodePtr& node)
    {
        fProgram.fNodes.push_back(&node);
        return static_cast<uint32_t>(fProgram.fNodes.size() - 1);
    }
    void emit(VMInstruction::Op op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0)
    {
        VMInstruction instruction;
        instruction.op = op;
        instruction.a = a;
        instruction.b = b;
        instruction.c = c;
        instruction.d = d;
        fProgram.fCode.push_back(instruction);
    }

    VMProgram& fProgram;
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

// A program that only hands the whole tree to the tree walk needs no frame of its own.
bool isWholeTree(const VMProgram& program)
{
    return program.fCode.size() == 2 && program.fCode[0].op == VMInstruction::TREE;
}

} // namespace

void VM::run_yielding(const TaskPtr& task, IOMNodePtr& result, const OMExpression& expression,
                      const OMScopePtr& scope)
{
    enum { RUN = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        uint32_t pc = 0;
        std::vector<IOMNodePtr> registers;
        std::vector<IOMNodeArray> lists;
        std::vector<char> isListFailed;
    };
    VTL_TRY
        if (! task || isTreeForced()) {
            expression.get_yielding(task, result, AccessType::GET, scope, ScriptPhase::RUN);
            break;
        }
        const VMProgram* program = programOf(expression);
        SANITY_CHECK(program);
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
                frame->registers.resize(program->fRegisterCount);
                frame->lists.resize(program->fListCount);
                frame->isListFailed.resize(program->fListCount);
                frame.goTo(RUN);
                break;
            case RUN: {
                IOMNodePtr* const registers = frame->registers.data();
                const VMInstruction* const code = program->fCode.data();
                uint32_t pc = frame->pc;
                bool isStepOver = false;
                while (! isStepOver) {
                    const VMInstruction& instruction = code[pc];
                    switch (instruction.op) {
                    case VMInstruction::TREE:
                        program->fExpressions[instruction.b]->get_yielding(task, registers[instruction.a],
                                                                           AccessType::GET, scope, ScriptPhase::RUN);
                        if (task->areNestedFunctionStatesActive()) {
                            frame.stay();
                            isStepOver = true;
                            break;
                        }
                        ++pc;
                        break;
                    case VMInstruction::RESOLVE:
                        OMNode::getResolvedNode_yielding(task, registers[instruction.a], AccessType::GET,
                                                         *program->fNodes[instruction.b], scope, ScriptPhase::RUN,
                                                         HandleReturnValue::KEEP_WRAPPED);
                        if (task->areNestedFunctionStatesActive()) {
                            frame.stay();
                            isStepOver = true;
                            break;
                        }
                        ++pc;
                        break;
                    case VMInstruction::SCOPE_MAP:
                        if (scope->getType() != OMType::Map) {
                            scope->setEmptyMap();
                        }
                        ++pc;
                        break;
                    case VMInstruction::LIST_CLEAR:
                        frame->lists[instruction.a].clear();
                        frame->isListFailed[instruction.a] = false;
                        ++pc;
                        break;
                    case VMInstruction::LIST_PUSH: {
                        IOMNodePtr& value = registers[instruction.b];
                        if (! value || ! value->isResolved(ScriptPhase::RUN)) {
                            frame->isListFailed[instruction.a] = true;
                            pc = instruction.c;
                            break;
                        }
                        const OMExpressionSequence& sequence = *program->fSequences[instruction.d];
                        IOMNodeArray& list = frame->lists[instruction.a];
                        if (list.empty()) {
                            list.reserve(sequence.getNodeCount());
                        }
                        const bool isEnd = (sequence.fBinOp == BinOp::COMMA || sequence.fBinOp == BinOp::SEMICOLON) &&
                                           (value->isWrappedReturnValue() || value->isKeywordToken(Token::_break));
                        list.push_back(std::move(value));
                        pc = isEnd ? instruction.c : pc + 1;
                        break;
                    }
                    case VMInstruction::LIST_FOLD: {
                        IOMNodePtr& target = registers[instruction.a];
                        target = nullptr;
                        IOMNodeArray& list = frame->lists[instruction.b];
                        if (! frame->isListFailed[instruction.b]) {
                            if (list.empty()) {
                                target = OMStored::undefinedFactory();
                            }
                            else {
                                program->fSequences[instruction.c]->fold(list, scope, target);
                            }
                        }
                        list.clear();
                        ++pc;
                        break;
                    }
                    case VMInstruction::RETURN:
                        result = registers[instruction.a];
                        frame.done();
                        isStepOver = true;
                        break;
                    }
                }
                frame->pc = pc;
                break;
            }
            }
        }
    VTL_CATCH
}

} // namespace Vtl
