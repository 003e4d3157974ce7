#ifndef VTL_VM_H
#define VTL_VM_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <typeinfo>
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
// callee that suspends leaves the counter on its instruction, which calls it again on resume; at a
// backward jump the task reads its clock (as at the end of a step) and the step ends when it
// yields, so it does between any two iterations of a loop.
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

// One instruction: the operation and its operands (registers, indexes into the program's tables,
// jump targets). `levels` is the nesting that the instruction runs at: the levels of the tree that
// the program runs without the tree walk's guards, counted for what it hands to the tree walk.
struct VMInstruction {
    enum Op : uint8_t {
        // r[a] = the tree walk's value of expressions[b] (the fallback of a whole tree).
        TREE,
        // r[a] = the resolution of nodes[b] (OMNode::getResolvedNode_yielding): for writing when c
        // has IS_CREATE, a return unwrapped when c has IS_UNWRAP, else kept wrapped.
        RESOLVE,
        // r[a] = nodes[b], a scalar of the tree (resolved to itself), as RESOLVE when the run
        // is near the nesting bound. When e, the LIST_SKIP next takes r[a]: where the run is
        // clear, it is done here.
        LITERAL,
        // r[a] = the variable names[d] read from the scope chain (a return unwrapped when c has
        // IS_UNWRAP), where plain scopes hold it; for writing (c has IS_CREATE) the variable
        // that the scope itself holds; else as RESOLVE of nodes[b].
        VAR_READ,
        // r[a] = the element of the plain array in variable names[d] at the Int in variable
        // names[d + 1] (at the Int nodes[e] when c has IS_LITERAL_INDEX), within the array,
        // where plain scopes hold both and the element is there; else as RESOLVE of nodes[b].
        INDEX_READ,
        // Member access of an evaluated container (the steps of the lvalues' get_yielding after
        // their parts, which run where and as often as the tree walk runs them):
        // The container r[a] of an element or of a built-in called on it: on when it is resolved
        // (an element's index r[d] that follows, past the nesting bound, none and go to c);
        // else (a missing one logged as the steps check it) go to b.
        ELEMENT_CONTAINER,
        // r[a] = the element of the container r[b] that the evaluated index r[c] selects, read, or
        // for writing (d has IS_CREATE) accessed through indexes[e] (made when missing, whether
        // that succeeded kept for ELEMENT_STORE); null when the index has no value.
        ELEMENT,
        // The write of an assignment's value r[c] into the element r[b] that ELEMENT accessed
        // for writing (an access that failed names its Error node instead): r[c] and r[a] = the
        // element; without one (none named), r[a] = r[c] and go to e.
        ELEMENT_STORE,
        // Where an assignment's computed-index target is looked up (see ELEMENT_AGAIN): the marks
        // that ELEMENT_AGAIN compares are taken, and no access has succeeded yet.
        ELEMENT_MARK,
        // Before the write of such an assignment evaluates the container and the index again:
        // where the lookup since its ELEMENT_MARK resolved nothing, logged no script error and
        // did not suspend, its reads were shortcuts that gave scalars (no list folded in general,
        // agains[e] their names), its access r[a] of the plain container r[d] succeeded, the key is
        // a plain text or number that names none of those reads' variables, and the value read
        // between was a plain read too: the write would reach the same element, so r[c] = r[a]
        // and go to b (the write's ELEMENT_STORE). Else on.
        ELEMENT_AGAIN,
        // Member access by a constant index or name (the steps of those lvalues' get_yielding
        // after their container, which runs where and as often as the tree walk runs it):
        // r[a] = the element of the container r[b] at the index of positions[e], read, or for
        // writing (d has IS_CREATE) accessed (made when missing, whether that succeeded kept for
        // ELEMENT_STORE).
        ELEMENT_AT,
        // r[a] = the member of the base r[b] named by members[e], read (a missing one is the scope
        // chain's variable of that name); or for writing (d has IS_CREATE) accessed through the
        // base, which stores r[c] in it when d has IS_NEW_VALUE: then on past the
        // MEMBER_OF_SCOPE that follows, or to it when that failed (r[a] as before the access).
        MEMBER,
        // The access for writing of MEMBER through the scope when the base's failed: r[a] = the
        // variable, or the failed access's Error node. Either access stores the value itself, so
        // none is left for ELEMENT_STORE.
        MEMBER_OF_SCOPE,
        // A written argument r[a] of a built-in call: r[b] = r[a] when it is not resolved (the
        // call then has no value); a missing one, or one to come past the nesting bound (it is
        // not entered), ends the arguments (go to c).
        ARGUMENT,
        // Before the argument r[a] of a script call but its first (r[d]; its last r[c]): the one
        // before taken as the resolution takes it (its resolved test, where those before it
        // passed theirs: r[c + 1] holds a scalar once one did not); a missing one, or the nesting
        // bound passed, ends the arguments (those to come are not entered): r[a] to r[c] null,
        // go to b, the call, which takes the tests made (r[c + 1]).
        ARGUMENT_NEXT,
        // After the arguments: go to b when r[a] holds one that is not resolved; past the nesting
        // bound (the receiver that follows not entered) to c, its ELEMENT_CONTAINER, the receiver
        // null.
        ARGUMENTS_END,
        // r[a] = push of the first argument r[c] (undefined when there is none) onto r[b].
        PUSH,
        // r[a] = length of r[b], the receiver (c) or the only argument (!c; null when missing) of
        // tokens[d]; of anything but an array or a string as the built-in's call gives it (for
        // writing when e has IS_CREATE).
        LENGTH,
        // r[a] = the call of any other built-in tokens[d] (for writing when e has IS_CREATE) handed
        // the receiver r[b] when e has HAS_RECEIVER and its written arguments r[c] onwards up to
        // the first missing one; a built-in that suspends is called again on resume with the same
        // receiver and arguments.
        BUILTIN,
        // The left operand r[a] of an operator: go to b when it failed; past the nesting bound
        // (the right operand r[d] not entered) r[d] = null and go to c, the operation.
        OPERAND_LEFT,
        // r[a] = binaries[d] over r[b] and the right operand r[c] (a break is undefined there, a
        // return its value); null when the right operand failed. Then go to e.
        OPERATOR,
        // Where the scope is a map: the reads (VAR_READ, LITERAL) at b and, when c, at c done at
        // once, where each read's shortcut holds and gives a scalar (which no OPERAND_LEFT
        // between them fails): then on at d; else on to the SCOPE_MAP and the reads as written.
        // e is set when the two are a pair (LIST_PAIR) that may fold two numbers, and when the one
        // read is the target of an assignment that stores into the plain name (ASSIGN_STORE).
        OPERANDS_AT_ONCE,
        // Where the scope is a map: lists[a] (cleared) takes the values of the b reads (VAR_READ,
        // LITERAL) from d on, each before its LIST_PUSH, done at once where each read's shortcut
        // holds and gives a scalar: then on at c (the list's LIST_FOLD); else on to the
        // SCOPE_MAP and the list as written.
        LIST_AT_ONCE,
        // r[a] = unaries[b] applied to its resolved operand r[c] (null when that failed).
        UNARY,
        // An assignment's value r[a] (after its right operand: a break is undefined, a return its
        // value, a scalar copied): go to b when it failed. Past the nesting bound a write that
        // evaluates its target's container again (when c, that container's ELEMENT_CONTAINER)
        // does not enter it: the container null, go to c.
        ASSIGN_VALUE,
        // An assignment of r[c] (binaries[d]) to the target r[b]: r[a] = r[c]; a store of a
        // scalar into a plain variable that the scope itself holds is done here (go to e), as
        // the scope's own store (OMExpressionLValueStr::storeAtOnce); else on to ASSIGN_WRITE.
        ASSIGN_STORE,
        // The write through the target's lvalue (lvalues[d]) of r[c]: r[a] = r[c]; go to e when it
        // failed.
        ASSIGN_WRITE,
        // The write of r[c] into the container that holds the target r[b], if any: r[a] = r[c].
        ASSIGN_CONTAINER,
        // The scope becomes a map when it is not one yet (as every compound node's first step).
        SCOPE_MAP,
        // r[a] = nodes[b] when r[a] is null: an evaluated expression node without a value is itself
        // (a return's, c IS_RETURNED, not past the nesting bound: the return then has none); one
        // resolved for writing (d) also when the nesting bound was passed.
        NODE_IF_NULL,
        // r[a] = r[a] unwrapped, when it is a return value.
        UNWRAP,
        // r[a] = r[a] wrapped as a return value (a return's, b IS_RETURNED, that has none past the
        // nesting bound stays without).
        WRAP,
        // r[a] = null.
        SET_NULL,
        // Go to a.
        JUMP,
        // The task's statement line is a: a statement of a block starts (see
        // OMExpressionSequence::getElementLine).
        STATEMENT_LINE,
        // lists[a] starts empty.
        LIST_CLEAR,
        // lists[a] takes r[b], an element of the "+" chain sequences[d]; a value that is not
        // resolved, or the nesting bound passed before an element to come, fails the list (go to
        // c).
        LIST_PUSH,
        // r[a] = the fold of lists[b] by sequences[c] (null when the list failed).
        LIST_FOLD,
        // An element r[b] of a ";" or "," list lists[a] but its last: the fold reads no value of
        // such a list but its last two, so r[d] holds it (as the one before the next) instead of
        // the list; a value that is not resolved, or the nesting bound passed, fails the list, a
        // return or a break ends it (the list then takes r[d] and it): go to c, r[d] null.
        LIST_SKIP,
        // The last element r[b] of a ";" or "," list lists[c] (r[d] the one before, see
        // LIST_SKIP): where its fold is the value itself (as LIST_FOLD's without a node), r[a]
        // takes it and the run goes on at e; else the list takes the last two (or fails) as
        // LIST_PUSH would, and on to the list's LIST_FOLD. r[d] null after.
        LIST_LAST,
        // The two scalars r[b] and r[c] of a list lists[e] of two (sequences[d]), read at once:
        // r[a] = their fold where LIST_FOLD's needs no node (then on after the list); else the
        // list takes them, and the run goes back to its LIST_FOLD (two before).
        LIST_PAIR,
        // A loop's test of its condition r[a] (the first one when d): on to the body when true
        // (past the nesting bound, the body not entered, to e, its LOOP_BODY, the body null);
        // go to b when false (the loop ends without value), to c when the condition fails.
        LOOP_TEST,
        // After a loop's body r[a]: go to b on break, to c when it failed; a return value is the
        // loop's value: r[d] = r[a], go to e; past the nesting bound (the condition not entered
        // again) to the LOOP_BACK before b, its condition null.
        LOOP_BODY,
        // The back edge after the loop's condition r[c] evaluated again: go to b when it failed;
        // else the task reads its clock here (the step ends when it yields), and the run goes on
        // at a.
        LOOP_BACK,
        // r[a] = the value of binaries[b] ending without value (its operator over two undefined).
        LOOP_EXIT,
        // The condition r[a] of the conditional or if/else: on to the first branch when true, to
        // b when false, to c when it failed; past the nesting bound (neither branch entered) to
        // d, the BRANCH_TAKE, its branch null.
        BRANCH_TEST,
        // r[b] = the value of the branch r[a] (a break or a return passed on as it is); null
        // when it failed.
        BRANCH_TAKE,
        // The run's value is r[a]; in a frame of a call, the call's value (as the call ends it).
        RETURN,
        // The value r[a] of a `return` whose wrapper would pass on to the root's RETURN through
        // b folds of ";" and "," lists, and loops, and (when c) the branches of conditionals, which
        // test it resolved: in a frame of a call, far from the nesting bound, a value there that
        // is no expression (a return, a break) ends the call at once with what those folds would
        // carry out (OMStored::returnedCopy); else on to its WRAP.
        RETURN_AT_ONCE,

        // r[a] = the call calls[b] (a name and d arguments, r[c] to r[c + d - 1], evaluated; when
        // e, the receiver r[e - 1], evaluated after them): a script function called in a plain
        // scope runs as a new frame of this run, whose RETURN comes back here; anything else takes
        // the tree walk's steps after the evaluation of the arguments and the receiver.
        CALL,
        // r[a] = the call of the computed callee r[e - 1] (evaluated after the d arguments r[c]
        // onwards, and resolved; for writing when the call is read so) as OMExpressionLValueCall
        // makes it: a value that is not a function is the call's value; a script function runs
        // as CALL runs it (calls[b] keeps whether its scopes are plain), without receiver or
        // lookup by name.
        CALL_VALUE,

        // An array or map literal (getResolvedNode_yielding's rebuild, or a return's): r[a] = a new
        // map when d has IS_MAP, else a new array, where the run is far from the nesting bound;
        // else r[a] = the resolution of nodes[b] whole (for writing when d has IS_CREATE, a return
        // unwrapped when d has IS_UNWRAP; a member container of a return, when d has IS_RETURNED,
        // its evaluation whole, OMStored::eval_yielding) and go to c.
        CONTAINER_NEW,
        // The new array r[a] takes the resolved member r[b] (OMNode::rebuiltMember). In a literal's
        // rebuild (c set) past the nesting bound, before or after, go to c, the literal's end.
        CONTAINER_PUSH,
        // The new map r[a] takes the resolved member r[b] (OMNode::rebuiltMember) as keys[d]; c as
        // CONTAINER_PUSH's.
        CONTAINER_SET,
        // A named function resolved: it is defined in the scope as keys[d], and r[a] = nodes[b];
        // near the nesting bound as RESOLVE (c its flags).
        FUNCTION_DEFINE,
        // The note of `debugger`.
        DEBUGGER,
        // An assignment through `reference` whose target r[b] is an array: each element takes
        // the value r[c] in place, then r[a] = r[c] and go to e (to d when a write failed); any
        // other target goes on to the plain write.
        REFERENCE_WRITE,
    };
    static constexpr uint32_t IS_CREATE = 1;
    static constexpr uint32_t IS_UNWRAP = 2;
    static constexpr uint32_t IS_LITERAL_INDEX = 4;
    static constexpr uint32_t IS_NEW_VALUE = 8;
    static constexpr uint32_t HAS_RECEIVER = 16;
    static constexpr uint32_t IS_MAP = 32;
    static constexpr uint32_t IS_RETURNED = 64;

    Op op;
    uint16_t levels = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
    uint32_t e = 0;
};

class OMExpressionSequence;
class OMExpressionBinary;
class OMExpressionUnary;
class OMExpressionLValue;
class OMExpressionLValueIndexByExpression;
class OMExpressionLValueToken;
class OMExpressionLValueIndex;
class OMExpressionLValueStr;

// A call that CALL or CALL_VALUE makes.
struct VMCall {
    // Null for CALL_VALUE.
    const OMExpressionLValueStr* expression = nullptr;
    // GET, or GET_CREATE for a call read for writing.
    AccessType accessType = AccessType::GET;
    // Set once the host's scope factory gave a call scope that is not plain: the call then takes
    // the tree walk's steps from here on.
    mutable std::atomic<bool> isScopeNotPlain{false};
};

// A compiled tree.
class VMProgram : public OMCompiledCode {
public:
    std::vector<VMInstruction> fCode;
    // The program lives on the root node, which holds every subtree: plain pointers suffice.
    std::vector<const OMExpression*> fExpressions;
    std::vector<const OMExpressionSequence*> fSequences;
    std::vector<const OMExpressionBinary*> fBinaries;
    std::vector<const OMExpressionUnary*> fUnaries;
    // Held: a write through an lvalue is not a const operation of the tree.
    std::vector<std::shared_ptr<OMExpressionLValue>> fLValues;
    // The computed-index lvalues that ELEMENT accesses for writing.
    std::vector<const OMExpressionLValueIndexByExpression*> fIndexes;
    // The built-in calls of BUILTIN, and those that LENGTH hands what it does not take itself.
    std::vector<const OMExpressionLValueToken*> fTokens;
    // The constant-index and the named-member lvalues of ELEMENT_AT and MEMBER.
    std::vector<const OMExpressionLValueIndex*> fPositions;
    std::vector<const OMExpressionLValueStr*> fMembers;
    std::vector<const IOMNodePtr*> fNodes;
    // The names that VAR_READ reads (held by the tree's identifier nodes).
    std::vector<const std::string*> fNames;
    // The plain name that an assignment's target is, for ASSIGN_STORE (indexed as fBinaries; null
    // when the target is none): the tree does not change, so it is read once.
    std::vector<const std::string*> fStoredNames;
    // The keys of map literals and the names of functions defined (CONTAINER_SET, FUNCTION_DEFINE).
    std::vector<std::string> fKeys;
    // The values of the tree's `return` nodes, which the tree reaches through its wrappers, and
    // the nodes reached through accessors that copy (the index nodes that INDEX_READ reads, the
    // receivers and indexes of the member accesses).
    std::vector<std::unique_ptr<IOMNodePtr>> fReturnedNodes;
    // Never moved: a deque.
    std::deque<VMCall> fCalls;
    // What ELEMENT_AGAIN checks: the names that the lookup read and the register of the
    // evaluated index.
    struct ElementAgain {
        std::vector<const std::string*> names;
        uint32_t keyRegister = 0;
    };
    std::vector<ElementAgain> fAgains;
    uint32_t fRegisterCount = 0;
    uint32_t fListCount = 0;
};

// The translated kinds nest this deep at most; deeper subtrees go to the tree walk whole.
constexpr uint16_t MAX_PROGRAM_LEVELS = 32;

// A LITERAL's e when it is an element of a ";" or "," list on its own, its LIST_SKIP next.
constexpr uint32_t TAKEN_BY_LIST_SKIP = 1;
// An OPERANDS_AT_ONCE's e when its LIST_PAIR may fold two numbers (neither read is a literal
// of another kind).
constexpr uint32_t PAIR_OF_NUMBERS = 1;
// OPERANDS_AT_ONCE's e for the one read of an assignment's target that ASSIGN_STORE stores into.
constexpr uint32_t STORED_TARGET = 1;

// Whether `object` is of the class T itself, not of a subclass. (A function: typeid of a smart
// pointer's dereference is an expression with side effects to the compiler.)
template <class T, class U>
bool isExactly(const U& object)
{
    return typeid(object) == typeid(T);
}

// Translates a root tree into `program`; what it does not translate it leaves to the tree walk.
void compileVMProgram(VMProgram& program, const OMExpression& root);

} // namespace Vtl

#endif
