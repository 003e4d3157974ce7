#ifndef VTL_OM_EXPRESSION_LVALUE_BUILTIN_HELPERS_H
#define VTL_OM_EXPRESSION_LVALUE_BUILTIN_HELPERS_H

// File-local helpers shared by the source files of the built-in groups; included by those only.

#include <cmath>
#include <string>

#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlUtils/VtlDirs.h"

namespace Vtl {

namespace {

// A number used as a count, an index or a radix: truncated toward zero; false for NaN and values
// the integer does not hold.
inline bool truncatedOMInt(OMFloat d, OMInt& i)
{
    return ! std::isnan(d) && OMNode::toExactOMInt(std::trunc(d), i);
}

// The folder of the script file that the scope runs; the current folder when it runs none.
inline std::string scriptFolder(const OMScopePtr& scope)
{
    const std::string script = scope ? scope->getCurScriptFilePath() : std::string();
    return script.empty() ? Dirs::getCurrentDir() : Dirs::getParentPath(script);
}

// The path that a file built-in is given. Every file and folder built-in, and evalScript, reads a
// relative path alike: beside the script file that runs (where readFile and writeFile have always
// looked, so that a script finds the files that come with it wherever it is started from), in the
// current folder when no file runs (the console, a script given as text). The path is made whole
// here, so that what a built-in says names the file it meant.
inline std::string scriptPath(const OMScopePtr& scope, const std::string& path)
{
    return Dirs::joinRelativePath(scriptFolder(scope), path);
}

inline std::string scriptPath(const OMScopePtr& scope, const IOMNodePtr& pathNode)
{
    return scriptPath(scope, OMAccessor(pathNode).getAsString());
}

} // namespace

} // namespace Vtl

#endif
