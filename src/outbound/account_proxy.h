#pragma once

#include "settings/config.h"

#include <nlohmann/json.hpp>

#include <string>

// Forwards the managed service's account calls for the front end.
namespace qm::account_proxy {

// An answer for the control API: the status and the JSON body to send. Refusals and
// failures carry {"detail": text}.
struct Answer {
    unsigned status = 200;
    nlohmann::ordered_json body;
};

Answer login(Config& config, const std::string& email, const std::string& password,
             const std::string& server_url);
Answer register_account(const std::string& email, const std::string& password,
                        const std::string& server_url);
Answer get_balance(const Config& config);

}  // namespace qm::account_proxy
