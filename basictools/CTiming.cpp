/*
 * Measures wall-clock time from construction and logs it when the timer leaves scope.
 */
#include "CTiming.h"

#include "logger/LogCategories.h"

namespace Vandrel {

CTiming::CTiming(std::string label, bool inMilliseconds)
    : mLabel(std::move(label)), mInMilliseconds(inMilliseconds), mStart(std::chrono::system_clock::now()), mEnd(mStart)
{
}

CTiming::~CTiming()
{
    const long long duration = GetDuration();
    Log(LogCategory::kTiming, notice, mLabel, " : ", duration, ' ', GetUnit());
}

long long CTiming::GetDuration()
{
    // Each call moves the end time, so the destructor measures up to its own moment.
    mEnd = std::chrono::system_clock::now();
    const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(mEnd - mStart).count();
    // Truncating division: 2999 microseconds report as 2 ms.
    return mInMilliseconds ? micros / 1000 : micros;
}

std::string CTiming::GetUnit() const
{
    return mInMilliseconds ? "ms" : "micros";
}

}  // namespace Vandrel
