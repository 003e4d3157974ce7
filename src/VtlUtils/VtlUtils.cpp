#include "VtlUtils/VtlUtils.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

const std::string Utils::EMPTY_STR;

std::string Utils::stringWithFormat(const char* format, ...)
{
    std::string retVal;
    VTL_TRY
        va_list args;
        va_start(args, format);
        va_list measureArgs;
        va_copy(measureArgs, args);
        int length = std::vsnprintf(nullptr, 0, format, measureArgs);
        va_end(measureArgs);
        if (length > 0) {
            retVal.resize(static_cast<size_t>(length));
            std::vsnprintf(retVal.data(), retVal.size() + 1, format, args);
        }
        va_end(args);
    VTL_CATCH
    return retVal;
}

std::string Utils::getCurTimeDateStr()
{
    std::string retVal;
    VTL_TRY
        struct timeval now;
        ::gettimeofday(&now, nullptr);
        struct tm local;
        time_t seconds = now.tv_sec;
        ::localtime_r(&seconds, &local);
        char buffer[64];
        size_t length = std::strftime(buffer, sizeof buffer, "%d-%m-%Y %H:%M:%S", &local);
        std::snprintf(buffer + length, sizeof buffer - length, ".%03d", static_cast<int>(now.tv_usec / 1000));
        retVal = buffer;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
