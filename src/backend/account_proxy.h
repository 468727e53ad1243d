#pragma once

#include "client/config.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

// Forwards the managed service's account calls for the front end.
namespace qm::account_proxy {

// An answer for the control API: the status and the JSON body to send. Refusals and
// failures carry {"detail": text}.
struct Answer {
    unsigned status = 200;
    nlohmann::ordered_json body;
};

// The calls hold their caller while they wait (up to 10 s per wait); a raised `cancel`
// abandons the wait at once (the process is ending), answered as a failure of the call.
Answer login(Config& config, const std::string& email, const std::string& password,
             const std::string& server_url, const std::atomic<bool>* cancel = nullptr);
Answer register_account(const std::string& email, const std::string& password,
                        const std::string& server_url, const std::atomic<bool>* cancel = nullptr);
Answer get_balance(const Config& config, const std::atomic<bool>* cancel = nullptr);

}  // namespace qm::account_proxy
