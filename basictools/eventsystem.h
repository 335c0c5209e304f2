#pragma once
// A synchronous observer: an EventSource<T> calls notify(event) on each of its listeners, in
// ascending pointer order, on the thread that fires. The source does not own its listeners.
// Add and remove listeners on the firing thread only, never from inside notify of the same source.

#include <set>

namespace Vandrel {

template <class T>
class IEventListener {
public:
    virtual ~IEventListener() = default;
    virtual void notify(const T& event) = 0;
};

template <class T>
class EventSource {
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<T>* listener) { mListeners.insert(listener); }
    void RemoveListener(IEventListener<T>* listener) { mListeners.erase(listener); }

    // Exceptions thrown by a listener end the walk and reach the caller.
    void FireEvent(const T& event)
    {
        for (IEventListener<T>* listener : mListeners)
            if (listener)
                listener->notify(event);
    }

private:
    std::set<IEventListener<T>*> mListeners;
};

}  // namespace Vandrel
