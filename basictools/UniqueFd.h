#pragma once
// UniqueFd: owns one open file descriptor and closes it when it goes. It moves, never copies, so a
// descriptor has exactly one owner. -1 stands for none. Not thread-safe (like the int it holds).

#include <unistd.h>

#include <utility>

namespace Vandrel {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return mFd; }
    bool Valid() const { return mFd >= 0; }

    // Hands the descriptor to the caller, who closes it; this object then holds none.
    int Release() { return std::exchange(mFd, -1); }

    // Closes the descriptor held (if any) and holds `fd` instead.
    void Reset(int fd = -1)
    {
        if (mFd >= 0 && mFd != fd)
            ::close(mFd);
        mFd = fd;
    }

    // Closes the descriptor now; false (errno set) when close reports an error, which for a file
    // written to can mean that its bytes did not reach the disk. Holds none afterwards either way.
    bool Close()
    {
        const int fd = Release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int mFd = -1;
};

}  // namespace Vandrel
