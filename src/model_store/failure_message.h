#pragma once

#include "model_store/fetch_error.h"
#include "model_store/hub_config.h"

#include <string>

namespace qm::model_store {

// The user's text for a failed fetch of `repo`: the model, the reason, and what to do.
std::string failure_message(const std::string& repo, const FetchError& error, const HubConfig& config);

// Why a model not in the cache cannot be had with downloads off, and how to get it.
std::string offline_message(const std::string& repo, const HubConfig& config);

}  // namespace qm::model_store
