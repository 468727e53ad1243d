#pragma once

#include "translation/provider.h"

#include <string>

namespace qm::translation {

// Google Cloud Translation v2: POST <base>/language/translate/v2 with the key in the
// X-Goog-Api-Key header (never in the URL, where it would reach logs and error texts), up
// to 128 texts, and always "format": "text" (the default, HTML, answers with entities).
class GoogleProvider : public TranslationProvider {
public:
    GoogleProvider(std::string api_key, std::string base_url);

    std::string name() const override { return "Google"; }
    std::optional<std::string> source_code(const LanguageTag& language) const override;
    std::optional<std::string> target_code(const LanguageTag& language) const override;
    std::size_t max_batch() const override { return 128; }
    TranslationAnswer translate(const TranslationRequest& request) const override;

private:
    std::string api_key_;
    std::string url_;
};

}  // namespace qm::translation
