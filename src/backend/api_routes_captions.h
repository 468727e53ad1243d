#pragma once

#include "net/route.h"

#include <optional>
#include <string>

namespace qm {

class AppController;

// GET /api/transcriptions/export?format=srt|vtt|txt[&recording=N|all]: the transcript's
// recordings as a caption file, sent as an attachment.
net::Route caption_export_route(AppController& controller);

// What the save endpoint writes: the text it was given, or with "format" "srt" or "vtt" the
// caption file of the last recording. `refusal` holds the answer for an unknown format.
struct SaveContent {
    std::string content;
    std::optional<net::Response> refusal;
};
SaveContent save_file_content(AppController& controller, const net::Json& body);

}  // namespace qm
