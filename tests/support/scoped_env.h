#pragma once

#include <map>
#include <optional>
#include <string>

namespace qm::test {

// Environment variables set or removed for one test, restored on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);

    std::map<std::string, std::optional<std::string>> previous_;
};

}  // namespace qm::test
