/*
 * Wraps one OpenSSL digest context that is allocated once and reinitialised for each new hash.
 */
#include "model_store/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qm::model_store {

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() {
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(context_.get(), data.data(), data.size());
}

std::string Sha256::hex_digest() {
    // The buffer fits OpenSSL's largest digest; SHA-256 fills 32 bytes of it, giving 64 hex
    // characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half goes first, so byte 0xAF becomes "af".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    // A finalised context takes no more data until it is initialised again, so this readies the
    // object for the next hash.
    reset();
    return hex;
}

}  // namespace qm::model_store
