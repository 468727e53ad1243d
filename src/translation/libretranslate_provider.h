#pragma once

#include "translation/provider.h"

#include <string>

namespace qm::translation {

// A LibreTranslate server (usually self-hosted): POST <base>/translate with a list of
// texts, the key, when there is one, in the body's `api_key` (the API takes it nowhere
// else but the URL). Languages are base codes ("pt", "zh"); which ones a server has is its
// own choice, so every well-formed code is sent and the server says what it lacks.
class LibreTranslateProvider : public TranslationProvider {
public:
    LibreTranslateProvider(std::string api_key, std::string base_url);

    std::string name() const override { return "LibreTranslate"; }
    std::optional<std::string> source_code(const LanguageTag& language) const override;
    std::optional<std::string> target_code(const LanguageTag& language) const override;
    std::size_t max_batch() const override { return 50; }
    TranslationAnswer translate(const TranslationRequest& request) const override;

private:
    std::string api_key_;
    std::string url_;
};

}  // namespace qm::translation
