#pragma once
// ProcessSetting: one process-wide setting, such as the system tools or the channel folders. It holds
// the value that Set gave, or none, and then answers with its default: a value given at construction,
// or one computed on every read while nothing is set, for defaults that follow the environment (a
// variable, the running system).
//
// Each setting is reached through one accessor of its module that returns a function-local static
// (e.g. Platform::SystemToolsSetting()), so it is ready whenever it is first used. Every member is
// thread-safe; Get returns a copy, and a computed default is computed outside the lock. Tests change
// settings through TestSupport::ScopedSetting (tests/support), which puts back what was there.

#include <mutex>
#include <optional>
#include <utility>

namespace Vandrel {

// Selects the constructor of a setting whose default is computed on every read.
struct ComputedDefault {
    explicit ComputedDefault() = default;
};
inline constexpr ComputedDefault kComputedDefault{};

template <class T>
class ProcessSetting {
public:
    using Value = T;

    // The default is `defaultValue`.
    explicit ProcessSetting(T defaultValue = T()) : mDefaultValue(std::move(defaultValue)) {}
    // The default is what `computeDefault` returns, asked again on each read while nothing is set.
    ProcessSetting(ComputedDefault, T (*computeDefault)()) : mComputeDefault(computeDefault) {}
    ProcessSetting(const ProcessSetting&) = delete;
    ProcessSetting& operator=(const ProcessSetting&) = delete;

    // The value set, else the default.
    T Get() const
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mValue)
                return *mValue;
        }
        return Default();
    }

    // The default, whatever is set.
    T Default() const { return mComputeDefault ? mComputeDefault() : *mDefaultValue; }

    void Set(T value)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mValue = std::move(value);
    }

    // Back to the default (a computed default follows the environment again).
    void Reset() { Exchange(std::nullopt); }

    // Sets `value` (std::nullopt: back to the default) and returns what was set before, std::nullopt
    // when the default was in use; handing that back later restores exactly the earlier state.
    std::optional<T> Exchange(std::optional<T> value)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::swap(mValue, value);
        return value;
    }

private:
    const std::optional<T> mDefaultValue{};
    T (*const mComputeDefault)() = nullptr;
    mutable std::mutex mMutex;
    std::optional<T> mValue;
};

}  // namespace Vandrel
