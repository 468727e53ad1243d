#pragma once

#include <filesystem>
#include <string>

namespace qm::test {

// Counts the saves of a settings file from outside: every save renames a finished temporary
// file over it, which inotify reports as one move into the directory under the file's name.
class SettingsSaves {
public:
    explicit SettingsSaves(const std::filesystem::path& settings_file);
    ~SettingsSaves();
    SettingsSaves(const SettingsSaves&) = delete;
    SettingsSaves& operator=(const SettingsSaves&) = delete;

    // Saves completed since construction or the previous call.
    int take();

private:
    int fd_ = -1;
    std::string name_;
};

}  // namespace qm::test
