#pragma once
// RotatingLogFile: a log sink that appends each line to "<folder>/<name>", for a person to send to
// whoever supports them.
//
// The file is private and bounded: the folder is created 0700 (with any missing folders above it),
// the file 0600; an existing folder or file that others could read is narrowed to that. Neither is
// ever reached through a symbolic link at its own name, and a folder or file of another user, or
// anything that is not a folder or a regular file with one name, is refused. Before a line would take
// the file beyond `maxBytes`, the file is renamed "<name>.1" (an earlier "<name>.1" becoming
// "<name>.2", and so on up to "<name>.<keep>", the oldest being dropped) and a new file is started;
// at most keep + 1 files of about `maxBytes` each are ever kept. A line longer than `maxBytes` goes
// alone into a file of its own.
//
// A write that fails is dropped; the sink never reports (a log cannot log its own failure).
// Threads: write() is called by one thread at a time (the logger serialises its worker sink).

#include "logger/CLog.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vandrel {

class RotatingLogFile : public ILogSink {
public:
    struct Limits {
        std::uint64_t maxBytes = 1 << 20;
        int keep = 3;  // files kept besides the one being written
    };

    // The sink for "<folder>/<name>", the folder and file created when missing; null with the reason
    // in `error` when either cannot be used.
    static std::unique_ptr<RotatingLogFile> Open(const std::string& folder, const std::string& name, Limits limits,
                                                 std::string& error);
    ~RotatingLogFile() override;
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    void write(const std::string& line) override;

private:
    RotatingLogFile(int folderFd, int fd, std::uint64_t size, std::string name, Limits limits);
    void Rotate();

    int mFolderFd;
    int mFd;  // -1 once a rotation could not open a new file
    std::uint64_t mSize;
    const std::string mName;
    const Limits mLimits;
};

}  // namespace Vandrel
