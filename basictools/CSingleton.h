#pragma once
// CSingleton<T>: base for classes that exist once per process (the logger, Resources, the install thread).
//
// getInstance() creates the instance on first use under a creation lock and publishes it with release
// ordering; later callers read it with acquire ordering and take no lock. The instance is owned by a
// static unique pointer, so it is destroyed at normal process exit (including exit()).
// A constructor of T must not call T::getInstance() (the creation lock is not recursive).

#include <atomic>
#include <memory>
#include <mutex>

namespace Vandrel {

template <class T>
class CSingleton {
public:
    virtual ~CSingleton() = default;

    static T& getInstance()
    {
        if (T* existing = sInstance.load(std::memory_order_acquire))
            return *existing;
        std::lock_guard<std::mutex> lock(mMutex);
        if (!m_pSingleton) {
            m_pSingleton.reset(new T());
            sInstance.store(m_pSingleton.get(), std::memory_order_release);
        }
        return *m_pSingleton;
    }

    // Detaches and deletes the instance under the creation lock (used once, at the end of main).
    // A later getInstance() creates a new instance.
    static void releaseInstance()
    {
        std::unique_ptr<T> detached;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            sInstance.store(nullptr, std::memory_order_release);
            detached = std::move(m_pSingleton);
        }
        detached.reset();
    }

protected:
    CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    static inline std::unique_ptr<T> m_pSingleton;
    static inline std::atomic<T*> sInstance{nullptr};
    static inline std::mutex mMutex;
};

}  // namespace Vandrel
