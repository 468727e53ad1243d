/*
 * Answers every account call at once with the same 502 and a "detail" text, whatever the
 * arguments; the settings are neither read nor changed by a login.
 */
#include "backend/account_proxy.h"

// Placeholder until the account proxy lands.
namespace qm::account_proxy {
namespace {
Answer unavailable() { return {502, {{"detail", "Account calls are not available yet"}}}; }
}  // namespace
Answer login(Config&, const std::string&, const std::string&, const std::string&) { return unavailable(); }
Answer register_account(const std::string&, const std::string&, const std::string&) { return unavailable(); }
Answer get_balance(const Config&) { return unavailable(); }
}  // namespace qm::account_proxy
