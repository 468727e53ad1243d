/*
 * Turns the provider name in the settings into a shared provider object holding the key and
 * address; "off" and unknown names alike give null, so callers must be ready for it.
 */
#include "translation/provider_factory.h"

#include "translation/deepl_provider.h"
#include "translation/google_provider.h"
#include "translation/libretranslate_provider.h"

namespace qm::translation {

std::shared_ptr<const TranslationProvider> make_provider(const TranslationSettings& settings) {
    if (settings.provider == "deepl") return std::make_shared<DeepLProvider>(settings.api_key, settings.url);
    if (settings.provider == "google") return std::make_shared<GoogleProvider>(settings.api_key, settings.url);
    if (settings.provider == "libretranslate")
        return std::make_shared<LibreTranslateProvider>(settings.api_key, settings.url);
    return nullptr;
}

}  // namespace qm::translation
