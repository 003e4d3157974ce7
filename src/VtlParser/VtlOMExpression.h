#ifndef VTL_OM_EXPRESSION_H
#define VTL_OM_EXPRESSION_H

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlIOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// The node of a parsed expression tree. A tree becomes a value by being held in a value node of
// type Expression (or as the body of a Function); the values read its text, hash and order here.
class OMExpression {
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

    // The node's value in the scope (null when it has none, e.g. at parse time when an operand
    // cannot be resolved yet); the access type is passed down to the lvalues.
    virtual void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                              ScriptPhase scriptPhase) const = 0;
    // Assignment through the node (an lvalue).
    virtual void set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                              ScriptPhase scriptPhase) = 0;
    virtual int getExpressionType() const = 0;

    // The expression's source-like text.
    virtual std::string toString() const = 0;
    virtual size_t hash() const = 0;
    // Structural equality and a strict order of trees.
    virtual bool operator==(const OMExpression& other) const = 0;
    virtual bool operator<(const OMExpression& other) const = 0;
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

    // True for a fresh call (a new frame was pushed), false when the call resumes its frame.
    bool isFresh() const { return fIsFresh; }
    int resumePoint() const { return fState ? fState->fResumePoint : OMFunctionState::DONE; }
    State* operator->() const { return fState.get(); }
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
    Task* fTask = nullptr;
    std::shared_ptr<State> fState;
    int fUncaughtExceptions;
    bool fIsFresh = false;
    bool fIsFirstStep = true;
    bool fHasMoved = true;
};

template <typename State>
ResumableFrame<State>::ResumableFrame(const TaskPtr& task) : fUncaughtExceptions(std::uncaught_exceptions())
{
    do {
        fIsFresh = true;
        SANITY_CHECK(task);
        fTask = task.get();
        OMFunctionStatePtr lockedState = fTask->getLockedFunctionState();
        if (lockedState) {
            fState = std::dynamic_pointer_cast<State>(lockedState);
            if (fState) {
                fIsFresh = false;
                break;
            }
            fTask->discardStaleFunctionStates();
        }
        fState = std::make_shared<State>();
        fTask->lockFunctionState(fState);
    } while (false);
}

template <typename State>
ResumableFrame<State>::~ResumableFrame()
{
    if (!fState) {
        return;
    }
    if (std::uncaught_exceptions() > fUncaughtExceptions) {
        fState->fResumePoint = OMFunctionState::DONE;
    }
    fTask->releaseFunctionState(fState.get());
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
            fState->fResumePoint = OMFunctionState::DONE;
        }
        if (fTask->isTryingToYield()) {
            return false;
        }
    }
    fHasMoved = false;
    return fState->fResumePoint != OMFunctionState::DONE;
}

template <typename State>
void ResumableFrame<State>::goTo(int resumePoint)
{
    fHasMoved = true;
    if (!fTask->areNestedFunctionStatesActive()) {
        fState->fResumePoint = resumePoint;
    }
}

template <typename State>
void ResumableFrame<State>::returnedFrom(int callPoint)
{
    fHasMoved = true;
    fState->fResumePoint =
        fTask->areNestedFunctionStatesActive() ? callPoint : OMFunctionState::finished(callPoint);
}

template <typename State>
void ResumableFrame<State>::done()
{
    fHasMoved = true;
    fState->fResumePoint = OMFunctionState::DONE;
}

} // namespace Vtl

#endif
