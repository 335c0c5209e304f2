#pragma once
// LogCapture: installs itself as the logger's sink for its lifetime and keeps every line, so a test
// can assert what the code logged. Optionally lowers a category's threshold for the same lifetime.

#include "logger/CLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace Vandrel::TestSupport {

class LogCapture : public ILogSink {
public:
    LogCapture();
    ~LogCapture() override;

    void write(const std::string& line) override;

    std::vector<std::string> Lines() const;
    // True when a captured line contains `text`.
    bool Contains(const std::string& text) const;
    // Number of captured lines that contain `text`.
    std::size_t Count(const std::string& text) const;
    void Clear();

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

}  // namespace Vandrel::TestSupport
