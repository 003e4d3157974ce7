/*
 * Runs registered factory functions and gives null, with a logged error, when there is no function
 * or it returns nothing. Rebuilding from a serializer also keeps per-thread state, because a
 * factory may re-enter call() for nested objects: the depth bounds the recursion, and the flag
 * lets outer levels fail silently once an inner one has logged.
 */
#include "VtlObject/VtlFactoryTestWrapper.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlObject.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

IObjectPtr FactoryWrapperClass::call() const
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr obj;
        if (fFactory) {
            obj = fFactory();
        }
        if (!obj) {
            LOG_ERROR("no object");
            break;
        }
        retVal = obj;
    VTL_CATCH
    return retVal;
}

namespace {

// The nesting of the rebuilds running on this thread.
struct RebuildState {
    int fDepth = 0;
    bool fFailureReported = false;
};

thread_local RebuildState tRebuildState;

// Counts one level of nesting for its lifetime; the outermost level starts and ends with no
// failure reported.
class RebuildLevel {
public:
    RebuildLevel()
    {
        // The old value is tested, so only the step from 0 to 1 clears the flag; nested levels
        // leave it alone.
        if (tRebuildState.fDepth++ == 0) {
            tRebuildState.fFailureReported = false;
        }
    }
    ~RebuildLevel()
    {
        if (--tRebuildState.fDepth == 0) {
            tRebuildState.fFailureReported = false;
        }
    }
    // A copy would lower the depth a second time without having raised it.
    RebuildLevel(const RebuildLevel&) = delete;
    RebuildLevel& operator=(const RebuildLevel&) = delete;
};

} // namespace

bool DeserializationFactoryWrapperClass::isRebuildFailureReported()
{
    return tRebuildState.fFailureReported;
}

void DeserializationFactoryWrapperClass::setRebuildFailureReported()
{
    // Only a rebuild in progress has levels above it to keep quiet.
    if (tRebuildState.fDepth > 0) {
        tRebuildState.fFailureReported = true;
    }
}

IObjectPtr DeserializationFactoryWrapperClass::call(IObjectPtr serializer) const
{
    IObjectPtr retVal;
    VTL_TRY
        RebuildLevel level;
        // The depth already includes this call: with a limit of 3, the third level runs and the
        // fourth is refused.
        if (tRebuildState.fDepth > Limits::get(Limit::MAX_REBUILD_DEPTH)) {
            if (!tRebuildState.fFailureReported) {
                LOG_ERROR(Utils::stringWithFormat("objects nested deeper than %lld", static_cast<long long>(Limits::get(Limit::MAX_REBUILD_DEPTH))));
            }
            setRebuildFailureReported();
            break;
        }
        IObjectPtr obj;
        if (fFactory) {
            obj = fFactory(serializer);
        }
        if (!obj) {
            if (!tRebuildState.fFailureReported) {
                LOG_ERROR("no object");
            }
            // Leaving the block ends this level, but the flag survives until the depth is back to
            // 0.
            setRebuildFailureReported();
            break;
        }
        retVal = obj;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
