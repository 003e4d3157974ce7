#include "VtlUtils/VtlPipes.h"

#include <sys/stat.h>

#include <cstdio>

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

bool Pipes::namedPipeExists(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! namedPipePath.empty());
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(namedPipePath.rbegin()) != '/');
        struct stat status;
        retVal = ::stat(namedPipePath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    VTL_CATCH
    return retVal;
}

bool Pipes::deleteNamedPipe(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! namedPipePath.empty());
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(namedPipePath.rbegin()) != '/');
        closeForcedPipesAtPath(namedPipePath);
        if (namedPipeExists(namedPipePath, TrailingPathCharHandling::Ignore)) {
            VERIFY(remove(namedPipePath.c_str()) == 0);
            SANITY_CHECK(! Pipes::namedPipeExists(namedPipePath));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void Pipes::closeForcedPipesAtPath(const std::string& namedPipePath)
{
    // The pipe registry (read pipes and write pipes by path) is not part of this build yet; once
    // it is, the read pipe and the write pipe registered under the path get closeForced() here,
    // whichever exist, their results ignored.
}

} // namespace Vtl
