#pragma once

#include "translation/provider.h"

#include <string>

namespace qm::translation {

// DeepL's API: POST <base>/v2/translate with the key in the Authorization header, up to 50
// texts a request, and the previous final as unbilled `context`. Without a base address,
// keys ending in ":fx" (the free plan) go to https://api-free.deepl.com, others to
// https://api.deepl.com.
class DeepLProvider : public TranslationProvider {
public:
    DeepLProvider(std::string api_key, std::string base_url);

    std::string name() const override { return "DeepL"; }
    std::optional<std::string> source_code(const LanguageTag& language) const override;
    std::optional<std::string> target_code(const LanguageTag& language) const override;
    std::size_t max_batch() const override { return 50; }
    bool takes_context() const override { return true; }
    TranslationAnswer translate(const TranslationRequest& request) const override;

    const std::string& url() const { return url_; }

private:
    std::string api_key_;
    std::string url_;  // the whole endpoint
};

}  // namespace qm::translation
