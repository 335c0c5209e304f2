#pragma once
// ScopedEnv: sets (or, with std::nullopt, unsets) an environment variable for its lifetime, then puts
// back the earlier value, or unsets it again when it was not set. ScopedHome does so for HOME. Use
// them from the test's own thread, while no other thread reads the environment.

#include <optional>
#include <string>

namespace Vandrel::TestSupport {

class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::optional<std::string> mPrevious;
};

// Points HOME at `home` (which may be empty, which is not the same as unset).
class ScopedHome : public ScopedEnv {
public:
    explicit ScopedHome(const std::string& home) : ScopedEnv("HOME", home) {}
};

}  // namespace Vandrel::TestSupport
