#ifndef VTL_VALUE_WORK_H
#define VTL_VALUE_WORK_H

#include <cstddef>
#include <string>

namespace Vtl {

// A call that walks a value without yielding (a comparison, a text form) can do far more work
// than the value is large: arrays and maps are shared when assigned, so `a = [a, a]` taken 60
// times holds 61 containers but 2^60 paths. Such a walk is bounded by what it makes and by the
// time of the task it runs for: its text stops past maxStringLength, a comparison decides each
// pair of containers once, and as it goes it looks at its task's time limit (and the limits of
// the tasks that task works for) and at the process's end (a termination signal).
//
// The first scope made on a thread starts a walk; the scopes made inside it join that walk, and
// a stop seen anywhere in it stops all of it. State is per thread: a walk runs on one.
class ValueWork {
public:
    ValueWork();
    // The outermost scope reports a text past its bound as the script error, once.
    ~ValueWork();
    ValueWork(const ValueWork&) = delete;
    ValueWork& operator=(const ValueWork&) = delete;

    // Once per element visited: false once the walk must stop (its text past the bound, its value
    // nested too deeply, its task out of time, the process ending). The clock is read every so
    // many steps only.
    static bool step();
    // The text made by the walk grows by `bytes`: false once it is past maxStringLength.
    static bool addText(size_t bytes);
    // The walk has stopped: what it made is no answer (its reason was said where it was seen).
    static bool isStopped();
    // Whether a scope is open on this thread.
    static bool isWalking();
    // Why the walk stopped, as the words of the bound ("" when it did not, or for a reason the
    // walk's task says itself), for a caller that tells a requester: the script error of a text
    // past its bound is then not written as well.
    static std::string takeStopReason();
    // A text made in one piece (by a built-in): false, with the script error, when it is longer
    // than maxStringLength.
    static bool isWithinTextBound(size_t length);

    // Two containers (their storage) found equal in this walk: met again, they are equal without
    // a second walk. Only containers that live as long as the walk may be noted.
    static bool isKnownEqual(const void* left, const void* right);
    static void noteEqual(const void* left, const void* right);

private:
    bool fIsOutermost;
};

} // namespace Vtl

#endif
