#pragma once

#include <filesystem>
#include <string>

namespace qm::test {

// The whole file as bytes; empty when it cannot be read.
std::string read_all(const std::filesystem::path& path);
// Writes the bytes, creating missing parent directories.
void write_all(const std::filesystem::path& path, const std::string& data);

}  // namespace qm::test
