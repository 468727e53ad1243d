/*
 * Makes a short-lived certificate and key by running the openssl command.
 */
#include "support/test_certificate.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qm::test {

TestCertificate make_self_signed_certificate(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    TestCertificate cert{dir / (name + ".crt"), dir / (name + ".key")};
    // The key is written without a passphrase, so a server can load it unattended. Output is
    // discarded, which leaves the exit status as the sign of failure.
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + cert.key_file.string() +
        "' -out '" + cert.cert_file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return cert;
}

}  // namespace qm::test
