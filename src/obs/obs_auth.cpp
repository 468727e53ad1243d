/*
 * Computes the answer to the server's password challenge with two rounds of SHA-256 and Base64.
 */
#include "obs/obs_auth.h"

#include "core/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qm::obs {
namespace {

std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    // These are raw digest bytes, not hex, and may include zeros, so the length is passed
    // explicitly.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string authentication_string(std::string_view password, std::string_view salt,
                                   std::string_view challenge) {
    const std::string secret = base64_encode(sha256(std::string(password) + std::string(salt)));
    return base64_encode(sha256(secret + std::string(challenge)));
}

}  // namespace qm::obs
