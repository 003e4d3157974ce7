#ifndef VTL_OM_EXPRESSION_H
#define VTL_OM_EXPRESSION_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

// What an evaluator compiles from a tree and keeps on its root node (see getCompiledCode).
class OMCompiledCode {
public:
    virtual ~OMCompiledCode();
};

// The node of a parsed expression tree. A tree becomes a value by being held in a value node of
// type Expression (or as the body of a Function); the values read its text, hash and order here.
// Nodes do not change after parsing, except for the cached hash; evaluation state lives in the
// frames of the evaluating task, so one tree may be evaluated by several tasks.
class OMExpression : public virtual std::enable_shared_from_this<OMExpression> {
public:
    // The kinds of node (getExpressionType). 2 to 6 are the lvalues: call, index, index by
    // expression, token and string.
    static constexpr int EXPRESSION_TYPE_KEYWORD = 1;
    static constexpr int EXPRESSION_TYPE_LVALUE_FIRST = 2;
    static constexpr int EXPRESSION_TYPE_LVALUE_LAST = 6;
    static constexpr int EXPRESSION_TYPE_UNARY = 7;
    static constexpr int EXPRESSION_TYPE_BINARY = 8;
    static constexpr int EXPRESSION_TYPE_TERNARY = 9;
    static constexpr int EXPRESSION_TYPE_SEQUENCE = 10;

    virtual ~OMExpression();

    // Evaluation at run time for a read: the node's value, or null when it has none. The result
    // is updated after every run of the steps, so a cut-off evaluation leaves its partial value.
    virtual void get_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope) const;
    // The node's value in the scope (null when it has none, e.g. at parse time when an operand
    // cannot be resolved yet); the access type is passed down to the lvalues.
    virtual void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                              ScriptPhase scriptPhase) const = 0;
    // Adds the variables that the tree declares with `var` to the signature; `inLocalSequence`
    // says whether the scan is inside a declaration.
    virtual bool scanForLocalVariables(const FunctionSignaturePtr& functionSignature, bool& inLocalSequence) const = 0;
    // Assignment through the node (an lvalue).
    virtual void set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                              ScriptPhase scriptPhase) = 0;
    virtual int getExpressionType() const = 0;

    // The name of an identifier without receiver and arguments, else null.
    virtual const std::string* getPlainIdentifier() const { return nullptr; }

    // Computed once and cached (0 means not computed yet).
    virtual size_t hash() const = 0;
    // The expression's source-like text.
    virtual std::string toString() const = 0;
    // Structural equality and a strict order of trees; kinds order by their type codes first.
    virtual bool operator==(const OMExpression& other) const = 0;
    virtual bool operator!=(const OMExpression& other) const;
    virtual bool operator<(const OMExpression& other) const = 0;
    virtual bool operator<=(const OMExpression& other) const;
    virtual bool operator>(const OMExpression& other) const;
    virtual bool operator>=(const OMExpression& other) const;

    // The code compiled from this tree on its first run-time evaluation, or null. The tree itself
    // (text, hash, equality) never depends on it. Several tasks may race to compile: the first
    // code kept wins, and setCompiledCode returns the code that is kept.
    const OMCompiledCode* getCompiledCode() const { return fCompiledCode.load(std::memory_order_acquire); }
    const OMCompiledCode* setCompiledCode(std::unique_ptr<OMCompiledCode> code) const;

protected:
    OMExpression() = default;

    mutable size_t fHashValue = 0;

private:
    mutable std::atomic<const OMCompiledCode*> fCompiledCode{nullptr};
};

typedef std::shared_ptr<OMExpression> OMExpressionPtr;
typedef std::shared_ptr<const OMExpression> ConstOMExpressionPtr;

// The frame of one call of a resumable function. The function's own LocalVariableState derives
// from it (virtually) and adds the locals that must survive a suspension.
class OMFunctionState {
public:
    // Resume points: 0 start, N waiting on the call at point N, N + CALL_FINISHED that call has
    // finished, -1 done. Call points are below CALL_FINISHED.
    static constexpr int START = 0;
    static constexpr int DONE = -1;
    static constexpr int CALL_FINISHED = 1000000;
    static constexpr int finished(int callPoint) { return callPoint + CALL_FINISHED; }

    virtual ~OMFunctionState();

    int fResumePoint = START;
    // Set by ResumableFrame: which function's frame this is (one tag per frame type) and the whole
    // frame object, so that a resumed call finds its own frame without run-time type lookups.
    const void* fFrameKind = nullptr;
    void* fFrameObject = nullptr;
    // The mark of a nesting too deep (OMNode::NestingGuard) when the frame suspended: the stack's
    // guards end with the timeslice, so the frames keep it, and the innermost, where the work goes
    // on, sets it again when it resumes (the operation goes on unwinding as it would have without
    // the pause; the calls on the way there, which only find their frames, see it not).
    bool fIsNestingTooDeep = false;

    // The thread's mark, read and set again (kept in OMNode).
    static bool isNestingTooDeep();
    static void resumeNestingTooDeep();
};

template <typename State>
struct ResumableFrameKind {
    static constexpr char tag = 0;
};

// ---------------------------------------------------------------------------------------------
// Resumable functions.
//
// Anything that may outlast a timeslice (wait for input, for another task, or simply take long)
// is a function named ..._yielding: it takes the running task first, returns nothing and hands
// its results back through reference parameters. What must survive a suspension lives in the
// function's frame on the task's function-state stack. When the timeslice ends, every function on
// the chain returns at once and keeps its frame; the next timeslice makes the same chain of calls
// from the top, and each function finds its frame again (by depth) and carries on. When the task
// times out, every function returns and drops its frame, so the whole stack unwinds at once.
//
// ResumableFrame does the bookkeeping, so that a function reads as its numbered steps:
//
//     void Foo::bar_yielding(const TaskPtr& task, IOMNodePtr& result)
//     {
//         struct LocalVariableState : public virtual OMFunctionState {
//             IOMNodePtr value;                               // callees write into the frame
//         };
//         VTL_TRY
//             ResumableFrame<LocalVariableState> frame(task); // finds or pushes the frame
//             if (frame.isFresh())
//                 result = nullptr;                           // reset out-parameters on a fresh call only
//             while (frame.nextStep()) {                      // ends at -1 or when the task yields
//                 switch (frame.resumePoint()) {
//                 case 0:                                     // checks and first values
//                     SANITY_CHECK(fNode);
//                     frame.goTo(1);
//                     break;
//                 case 1:                                     // call point 1
//                     fNode->baz_yielding(task, frame->value);
//                     frame.returnedFrom(1);                   // finished(1), or 1 again if it suspended
//                     break;
//                 case OMFunctionState::finished(1):
//                     result = frame->value;
//                     frame.done();
//                     break;
//                 }
//             }
//         VTL_CATCH                                           // the frame is released on the way out
//     }
//
// Rules:
// - Every step ends with one of goTo, returnedFrom, stay or done. A step that ends without one (a
//   failed check leaves the switch; an unknown resume point) ends the function like done(): the
//   operation fails instead of repeating a step for ever.
// - Declare the frame inside VTL_TRY. An exception that leaves a step then drops this function's
//   frame, and any frames of its callees above it, so the task's stack and depth stay consistent
//   and no later call ever takes a frame that is not its own.
// - Callees write only into the frame, never into locals of the body: a callee may fill them over
//   several timeslices.
// - After a call, returnedFrom tells from the stack whether the callee finished (its frame is gone)
//   or suspended (its frame lies above this one); a suspended callee is simply called again.
// ---------------------------------------------------------------------------------------------
template <typename State>
class ResumableFrame {
public:
    explicit ResumableFrame(const TaskPtr& task);
    ~ResumableFrame();
    ResumableFrame(const ResumableFrame&) = delete;
    ResumableFrame& operator=(const ResumableFrame&) = delete;

    // Whether a frame of this type waits at the task's current depth, i.e. whether a call made
    // now would resume it: a function that can finish some calls without a frame of its own asks
    // this first.
    static bool isWaiting(const Task& task)
    {
        if (task.fFunctionStateDepth >= task.fFunctionStateStack.size()) {
            return false;
        }
        const OMFunctionState* waiting = task.fFunctionStateStack[task.fFunctionStateDepth].get();
        return waiting && (waiting->fFrameKind == &ResumableFrameKind<State>::tag || !waiting->fFrameKind);
    }

    // True for a fresh call (a new frame was pushed), false when the call resumes its frame.
    bool isFresh() const { return fIsFresh; }
    int resumePoint() const { return fState ? fBase->fResumePoint : OMFunctionState::DONE; }
    State* operator->() const { return fState; }
    State& operator*() const { return *fState; }

    // Before each step: false when the function is done or, after a step, when the task is trying
    // to yield.
    bool nextStep();
    // Continue at another step, unless a callee's frame still lies above this one.
    void goTo(int resumePoint);
    // After calling the callee of call point `callPoint`.
    void returnedFrom(int callPoint);
    // Run the same step again (it waits for something).
    void stay() { fHasMoved = true; }
    void done();

private:
    bool areNestedFunctionStatesActive() const
    {
        return fTask->fFunctionStateDepth < fTask->fFunctionStateStack.size();
    }

    // The task's stack owns the frame; this call holds it from its constructor to its destructor,
    // and only its own release (or a caller's, after this call has returned) pops it.
    Task* fTask = nullptr;
    State* fState = nullptr;
    OMFunctionState* fBase = nullptr;
    bool fIsFresh = false;
    bool fIsFirstStep = true;
    bool fHasMoved = true;
};

template <typename State>
ResumableFrame<State>::ResumableFrame(const TaskPtr& task)
{
    do {
        fIsFresh = true;
        SANITY_CHECK(task);
        fTask = task.get();
        const void* kind = &ResumableFrameKind<State>::tag;
        if (fTask->fFunctionStateDepth < fTask->fFunctionStateStack.size()) {
            OMFunctionState* locked = fTask->fFunctionStateStack[fTask->fFunctionStateDepth].get();
            ++fTask->fFunctionStateDepth;
            if (locked && locked->fFrameKind == kind) {
                fState = static_cast<State*>(locked->fFrameObject);
            } else if (locked && !locked->fFrameKind) {
                // A frame that the task was handed directly (lockFunctionState).
                fState = dynamic_cast<State*>(locked);
            }
            if (fState) {
                fBase = locked;
                fIsFresh = false;
                if (fBase->fIsNestingTooDeep && fTask->fFunctionStateDepth == fTask->fFunctionStateStack.size()) {
                    OMFunctionState::resumeNestingTooDeep();
                }
                break;
            }
            fTask->discardStaleFunctionStates();
        }
        std::shared_ptr<State> state = std::allocate_shared<State>(FrameAllocator<State>(&fTask->fFramePool));
        fState = state.get();
        fBase = fState;
        fBase->fFrameKind = kind;
        fBase->fFrameObject = fState;
        fTask->fFunctionStateStack.push_back(std::move(state));
        ++fTask->fFunctionStateDepth;
    } while (false);
}

template <typename State>
ResumableFrame<State>::~ResumableFrame()
{
    if (!fState) {
        return;
    }
    // A frame left before its end is suspended, unless an exception is leaving a step: then the
    // call is over. (Only a finished call skips the check: reading the exception count costs as
    // much as the rest of a short call.)
    if (fBase->fResumePoint != OMFunctionState::DONE && std::uncaught_exceptions() > 0) {
        fBase->fResumePoint = OMFunctionState::DONE;
    }
    // The common case, a finished call on top of the stack, pops at once; everything else (a
    // suspension, with its timeout check, or a release out of order) takes the full path.
    Task& task = *fTask;
    if (fBase->fResumePoint == OMFunctionState::DONE && task.fFunctionStateDepth > 0 &&
        task.fFunctionStateDepth == task.fFunctionStateStack.size() && task.fFunctionStateStack.back().get() == fBase) {
        --task.fFunctionStateDepth;
        task.fFunctionStateStack.pop_back();
        return;
    }
    if (fBase->fResumePoint != OMFunctionState::DONE) {
        fBase->fIsNestingTooDeep = OMFunctionState::isNestingTooDeep();
    }
    task.releaseFunctionState(fBase);
}

template <typename State>
bool ResumableFrame<State>::nextStep()
{
    if (!fState) {
        return false;
    }
    if (fIsFirstStep) {
        fIsFirstStep = false;
    } else {
        if (!fHasMoved) {
            fBase->fResumePoint = OMFunctionState::DONE;
        }
        if (fTask->isTryingToYield()) {
            return false;
        }
    }
    fHasMoved = false;
    return fBase->fResumePoint != OMFunctionState::DONE;
}

template <typename State>
void ResumableFrame<State>::goTo(int resumePoint)
{
    fHasMoved = true;
    if (!areNestedFunctionStatesActive()) {
        fBase->fResumePoint = resumePoint;
    }
}

template <typename State>
void ResumableFrame<State>::returnedFrom(int callPoint)
{
    fHasMoved = true;
    fBase->fResumePoint = areNestedFunctionStatesActive() ? callPoint : OMFunctionState::finished(callPoint);
}

template <typename State>
void ResumableFrame<State>::done()
{
    fHasMoved = true;
    fBase->fResumePoint = OMFunctionState::DONE;
}

} // namespace Vtl

#endif
