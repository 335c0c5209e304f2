#pragma once
// CTiming: a scoped timer. On destruction it logs "<label> : <duration> <unit>" in category
// "timing" at level "notice" (dropped under the default threshold).

#include <chrono>
#include <string>

namespace Vandrel {

class CTiming {
public:
    // inMilliseconds == false reports microseconds ("micros").
    explicit CTiming(std::string label, bool inMilliseconds = true);
    virtual ~CTiming();
    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    // Sets the end time to now; returns end - start in whole milliseconds or microseconds.
    virtual long long GetDuration();
    virtual std::string GetUnit() const;

private:
    std::string mLabel;
    bool mInMilliseconds;
    std::chrono::system_clock::time_point mStart;
    std::chrono::system_clock::time_point mEnd;
};

}  // namespace Vandrel
