#pragma once
// CopyableAtomic: a std::atomic value that a class holding it can copy with its defaulted copy
// operations (copying reads the source once and stores the value; the copy as a whole is not atomic).
// Use it for a member that one thread writes while another reads, in a record that is also copied.

#include <atomic>

namespace Vandrel {

template <class T>
class CopyableAtomic {
public:
    CopyableAtomic() = default;
    CopyableAtomic(T value) : mValue(value) {}
    CopyableAtomic(const CopyableAtomic& other) : mValue(other.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& other)
    {
        store(other.load());
        return *this;
    }

    T load() const { return mValue.load(); }
    void store(T value) { mValue.store(value); }

private:
    std::atomic<T> mValue{};
};

}  // namespace Vandrel
