#pragma once

#include <filesystem>

namespace qm::test {

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl tool.
struct TestCertificate {
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};

// Writes <dir>/<name>.crt and <dir>/<name>.key; throws when openssl fails.
TestCertificate make_self_signed_certificate(const std::filesystem::path& dir,
                                             const std::string& name = "fake");

}  // namespace qm::test
