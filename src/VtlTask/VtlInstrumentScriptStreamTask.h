#ifndef VTL_INSTRUMENT_SCRIPT_STREAM_TASK_H
#define VTL_INSTRUMENT_SCRIPT_STREAM_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlParser/VtlBuiltins/VtlScriptTaskRoles.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Rewrites script text, which may arrive in pieces, into complete statements, one per line, with
// the comments removed; after the directive line "//@yieldon" (until "//@yieldoff") every
// statement that ends with ";" outside parentheses is followed by the instrumentation statement
// on a line of its own. Its input stream is a prompted stream over the text; it writes to that
// stream's nested output stream and, when that is a string stream, reads on only once the reader
// has taken everything written.
class InstrumentScriptStreamTask : public virtual Task, public virtual IInstrumentScriptStreamTask {
public:
    // Registered, not started; null (logged) without a node.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                           const std::string& instrumentationStatement, InputStreamPtr inputStream);

    ~InstrumentScriptStreamTask() override;

    virtual OMScopePtr getScope() const { return fScope; }
    // The scanner; success is true only when the whole input has been written without an error.
    virtual void instrumentScript_yielding(const TaskPtr& task, bool& success);
    // The source holds text that the prompted stream has not taken yet (never for standard
    // input, where every line break is acted on at once).
    bool isInputPending() override;
    // Writes the statement and a line feed to the output.
    virtual void runStatement_yielding(const TaskPtr& task, bool& success, const std::string& statement);
    void timeslice() override;

protected:
    InstrumentScriptStreamTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                               const std::string& instrumentationStatement, InputStreamPtr inputStream);

    OMStoredPtr fWrapped_this;
    OMScopePtr fScope;
    std::string fInstrumentationStatement;
};

} // namespace Vtl

#endif
