#pragma once

#include "translation/provider.h"
#include "translation/translation_settings.h"

#include <memory>

namespace qm::translation {

// The provider the settings name, or null for "off".
std::shared_ptr<const TranslationProvider> make_provider(const TranslationSettings& settings);

}  // namespace qm::translation
