/*
 * Points HOME at a new directory and puts the old value back, or unsets it, at the end.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qm::test {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-home-XXXXXX").string();
    // mkdtemp replaces the X characters in pattern itself, which then holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* home = std::getenv("HOME")) {
        had_home_ = true;
        previous_home_ = home;
    }
    ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (had_home_) {
        ::setenv("HOME", previous_home_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    // The error code overload reports failures without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace qm::test
