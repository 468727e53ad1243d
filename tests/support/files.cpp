/*
 * Reads and writes whole files for tests, in binary mode so that line endings and zero bytes pass
 * through unchanged.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace qm::test {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

}  // namespace qm::test
