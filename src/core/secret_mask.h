#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Hides the configured secrets (keys, tokens, passwords) in texts that come from outside,
// such as a translator's error that quotes the key, before they reach the console, a log or
// a control message. Each secret is hidden as given and percent-encoded, as it appears in
// an address. Safe to use from any thread.
class SecretMask {
public:
    static constexpr std::string_view kMask = "********";

    // Secrets shorter than this are left alone.
    static constexpr std::size_t kShortest = 4;

    // Replaces the secrets hidden.
    void set(std::vector<std::string> secrets);
    std::string apply(std::string_view text) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<std::string>> secrets_ = std::make_shared<std::vector<std::string>>();
};

// The process's mask: the one that standard output, the engine log and the control channel
// apply, fed with the current settings' secrets.
SecretMask& secret_mask();

// `url` with the password of its user information replaced by the mask
// ("ws://user:********@host"); other addresses unchanged.
std::string url_without_password(std::string_view url);

// The password of an address's user information ("ws://user:pass@host" -> "pass"), as
// written and percent-decoded; empty when there is none.
std::vector<std::string> url_passwords(std::string_view url);

}  // namespace qm
