#ifndef VTL_SCRIPT_ERRORS_H
#define VTL_SCRIPT_ERRORS_H

// The script errors of one piece of work that this process does for someone else (a request to
// the local endpoint, a peer's eval): kept for the reply, each as the line a named script's error
// is written as, instead of going where the process's own script errors go. A task that keeps
// them hands them on to the tasks made during its timeslices and to its children, as it does its
// origin. Runtime thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vtl {

class ScriptErrors {
public:
    // The place written before a message, as OMNode::ScriptErrorPlaceFtn gives it.
    typedef std::function<std::string(const char* message)> PlaceFtn;

    // Where the errors go: kept for a reply, or written at once where the process's own script
    // errors go, even while their log is off (a named script the process runs for itself before
    // any other work, as its start-up script, whose user must see its errors).
    enum class Destination { KEEP, WRITE };

    explicit ScriptErrors(PlaceFtn placeFtn, Destination destination = Destination::KEEP);

    bool isWritten() const { return fDestination == Destination::WRITE; }
    // The place written before the message, as PlaceFtn gives it (empty without one).
    std::string place(const char* message) const;

    // The line of a script error: the place and the message ("place: message"), the message
    // alone without a place, or the place itself when it is a whole line (ends with a line end).
    // The line end is not part of the result.
    static std::string line(const std::string& place, const char* message);

    // Keeps the message's line, its control characters escaped as in the log (the first
    // maxKeptScriptErrors of them; the rest are counted).
    void add(const char* message);
    bool isEmpty() const { return fLines.empty(); }
    const std::vector<std::string>& getLines() const { return fLines; }
    uint64_t getDroppedCount() const { return fDroppedCount; }
    // Every kept line and, when some were dropped, one line that counts them; each ends with a
    // line end.
    std::string getText() const;
    // All of it on one line (lines separated by "; "), for the log.
    std::string getSummary() const;

    // The reply has gone (or will not go): what tasks that outlive it report (a function the
    // script registered, say) goes where the process's own script errors go.
    void close() { fIsClosed = true; }

    // Where a script error reported now goes: the errors of the capture in force, else those of
    // the task whose timeslice runs, while they are not closed; null: where the process's own go.
    static ScriptErrors* current();

    // While it lives, the script errors reported on this thread go to these errors (null: where
    // the process's own go), whichever task runs: work that reports for a given requester
    // outside that requester's task (a reply handled by the coordinator, a parse run before the
    // task exists).
    class Capture {
    public:
        explicit Capture(ScriptErrors* errors);
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

    private:
        bool fWasCapturing;
        ScriptErrors* fOuterErrors;
    };

private:
    PlaceFtn fPlaceFtn;
    Destination fDestination;
    std::vector<std::string> fLines;
    uint64_t fDroppedCount = 0;
    bool fIsClosed = false;
};

typedef std::shared_ptr<ScriptErrors> ScriptErrorsPtr;

} // namespace Vtl

#endif
