#pragma once

#include "support/test_certificate.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qm::test {

// Prepared once per test process: the virtual microphone playing test_audio(), a trusted
// certificate (SSL_CERT_FILE) and one that is not trusted.
struct EngineFixtureFiles {
    std::filesystem::path dir;
    TestCertificate trusted;
    TestCertificate untrusted;
};

const EngineFixtureFiles& engine_files();
const std::vector<std::int16_t>& test_audio();

}  // namespace qm::test
