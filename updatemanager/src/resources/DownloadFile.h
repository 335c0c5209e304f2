#pragma once
// DownloadFile: the file a download is written into, as an output stream without a buffer of its
// own: every write goes straight to the file (one write call per chunk), so bytes reported as
// written are on disk for any reader of the file, and large chunks are not copied again.
//
// The file is opened without following a symbolic link at its path: a link planted there is
// refused instead of having its target overwritten. Anything else that is not a regular file (a
// FIFO, a device, a folder) is refused without waiting in the open. Owned and used by one thread.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace Vandrel::UpdateManager {

class DownloadFile : public std::ostream {
public:
    DownloadFile();
    ~DownloadFile() override;
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Opens (creating it when missing, never truncating) `file` for writing at `offset`. False,
    // with the reason in `error`, when it cannot be opened, is a symbolic link or is not a regular
    // file.
    bool Open(const boost::filesystem::path& file, std::int64_t offset, std::string& error);
    // Cuts the file to 0 bytes and writes from its start again.
    bool Truncate();
    void Close();
    // The errno of the write that failed (the stream is then bad), 0 while every write succeeded.
    int WriteError() const { return mBuffer.error; }

private:
    class Buffer : public std::streambuf {
    public:
        int fd = -1;
        std::int64_t position = 0;
        int error = 0;

    protected:
        std::streamsize xsputn(const char* data, std::streamsize size) override;
        int_type overflow(int_type c) override;
        pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override;
        pos_type seekpos(pos_type position, std::ios_base::openmode) override;
    };

    Buffer mBuffer;
};

}  // namespace Vandrel::UpdateManager
