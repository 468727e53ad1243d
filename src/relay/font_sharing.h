#pragma once

#include "relay/relay_options.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// Decides which font a relay client announces and uploads the user's font files to the
// relay server's fonts endpoint on the post URL's origin. Every outcome is printed; none is
// thrown.
class FontSharing {
public:
    static constexpr std::chrono::milliseconds kTimeout{30000};
    // The upload's acknowledgement; a longer answer is a failure.
    static constexpr std::size_t kMaxAnswer = 64 * 1024;

    // A raised `cancel` abandons an upload still under way (the process is ending).
    explicit FontSharing(const ServerSyncOptions& options,
                         std::shared_ptr<const std::atomic<bool>> cancel = nullptr)
        : options_(options), cancel_(std::move(cancel)) {}

    // The font choice: a named font, an uploaded custom file, or the fonts directory
    // uploaded with no font announced.
    std::optional<RelayFont> choose();

    std::optional<RelayFont> _upload_custom_font();
    void _upload_fonts();

    // The fonts endpoint for a post URL: scheme://authority/api/fonts.
    static std::string fonts_url(const std::string& post_url);
    // "font/ttf" etc. for a font file's extension (any case); nullopt for other files.
    static std::optional<std::string> font_mime(const std::filesystem::path& file);

private:
    nlohmann::ordered_json upload_body(nlohmann::ordered_json fonts) const;

    const ServerSyncOptions& options_;
    const std::shared_ptr<const std::atomic<bool>> cancel_;
};

}  // namespace qm
