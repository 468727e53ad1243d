#pragma once

#include <filesystem>

namespace qm::test {

// A fresh temporary directory used as $HOME for one test; removed on destruction.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path user_dir() const { return path_ / ".quillmere"; }

private:
    std::filesystem::path path_;
    std::string previous_home_;
    bool had_home_ = false;
};

}  // namespace qm::test
