// Cost of one long final in the live caption files, as the engine thread pays it with
// captions.save_files on: CPU time per megabyte of text for finals of 1 to 16 MB, which
// stays flat when the cost grows with the length and no faster.
#include "captions/live_caption_files.h"

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string text_of(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) text += "word" + std::to_string(i % 5000) + " ";
    return text;
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / "qm-long-final-bench";
    std::filesystem::remove_all(dir);
    for (std::size_t mb : {1, 2, 4, 8, 16}) {
        const std::string text = text_of(mb * 1024 * 1024);
        auto opened = qm::captions::LiveCaptionFiles::open(dir, "bench");
        if (!opened.files) {
            std::fprintf(stderr, "%s\n", opened.error.c_str());
            return 1;
        }
        const double start = thread_seconds();
        opened.files->add({0, 60000, text});
        opened.files->finish();
        const double took = thread_seconds() - start;
        std::printf("FIGURE\tlive caption files, one %zu MB final, CPU per MB\t%.3f s\tthe same for every size\n", mb,
                    took / static_cast<double>(mb));
        opened.files.reset();
        std::filesystem::remove_all(dir);
    }
    return 0;
}
