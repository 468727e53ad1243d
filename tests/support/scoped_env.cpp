/*
 * Changes variables of the test process and puts them back at the end, by noting each one's state
 * before its first change.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace qm::test {

void ScopedEnv::remember(const std::string& name) {
    // Only the first change is noted; a later one would save the test's own value. nullopt means
    // the variable was not set.
    if (previous_.count(name)) return;
    const char* value = std::getenv(name.c_str());
    previous_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : previous_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

}  // namespace qm::test
