/*
 * Reads font files from disk, wraps them base64-encoded in a JSON body with the room and
 * passphrase, and posts them to the server behind the post URL. choose() picks one branch from the
 * options; the custom file and the directory branch share the same helpers for reading, building
 * an entry and posting. Helpers report failure by throwing, and the two upload methods catch that
 * and print it. Only a custom file the server has accepted yields a font after an upload; the
 * directory branch yields none.
 */
#include "relay/font_sharing.h"

#include "core/base64.h"
#include "core/console.h"
#include "core/font_types.h"
#include "outbound/http_client.h"
#include "relay/origin_url.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace qm {
namespace {

// An empty string counts as not chosen, just like an absent value.
bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file; throws std::runtime_error with the system's reason.
std::string read_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw std::runtime_error(std::strerror(errno));
    std::string data;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        data.append(buffer, n);
        // A short read means end of file or an error, and only ferror tells them apart. A file of
        // 70000 bytes gives 65536 and then 4464, which ends the loop; one of exactly 65536 bytes
        // needs a second read that returns 0.
        if (n < sizeof buffer) {
            if (std::ferror(file.get())) throw std::runtime_error(std::strerror(errno));
            break;
        }
    }
    return data;
}

// The type is dereferenced unchecked, so callers must first have seen font_mime() accept this
// path.
nlohmann::ordered_json font_entry(const std::filesystem::path& path, const std::string& data) {
    nlohmann::ordered_json entry;
    entry["name"] = path.filename().string();
    entry["data"] = base64_encode(data);
    entry["mime"] = *FontSharing::font_mime(path);
    return entry;
}

// Compact output. Bytes that are not valid UTF-8, as a file name may contain, become replacement
// characters; the default handler would throw instead.
std::string dump(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Throws for a post URL that cannot be parsed, so both callers call it inside their try block.
// `cancel` is a plain pointer whose flag must outlive the call; the shared pointer in the class
// sees to that.
HttpResponse post_upload(const std::string& post_url, const nlohmann::ordered_json& body,
                         const std::atomic<bool>* cancel) {
    HttpRequest request;
    request.cancel = cancel;
    request.method = "POST";
    request.url = FontSharing::fonts_url(post_url);
    request.body = dump(body);
    request.connect_timeout = FontSharing::kTimeout;
    request.read_timeout = FontSharing::kTimeout;
    request.max_body = FontSharing::kMaxAnswer;
    return HttpClient::perform(request);
}

}  // namespace

std::string FontSharing::fonts_url(const std::string& post_url) { return url_on_origin(post_url, "/api/fonts"); }

std::optional<std::string> FontSharing::font_mime(const std::filesystem::path& file) {
    const auto type = font_type_of(file.extension().string());
    if (!type) return std::nullopt;
    return std::string(type->mime_type);
}

// Takes the fonts by value and moves them in, so a caller that hands over a temporary or a moved
// array avoids copying the encoded files.
nlohmann::ordered_json FontSharing::upload_body(nlohmann::ordered_json fonts) const {
    nlohmann::ordered_json body;
    body["room"] = options_.room;
    body["passphrase"] = options_.passphrase;
    body["fonts"] = std::move(fonts);
    return body;
}

// A source whose own value is unset falls through to the directory upload. A custom file that is
// set but fails does not: its nullopt is returned as it is.
std::optional<RelayFont> FontSharing::choose() {
    if (options_.font_source == "Web-Safe" && set(options_.websafe_font)) {
        console::print_line("Using web-safe font: " + *options_.websafe_font);
        return RelayFont{*options_.websafe_font, "websafe"};
    }
    if (options_.font_source == "Google Font" && set(options_.google_font)) {
        console::print_line("Using Google Font: " + *options_.google_font);
        return RelayFont{*options_.google_font, "google"};
    }
    if (options_.font_source == "Custom File" && set(options_.custom_font_file)) {
        return _upload_custom_font();
    }
    if (options_.fonts_dir) _upload_fonts();
    return std::nullopt;
}

// Needs custom_font_file to hold a value, which choose() checks before calling.
std::optional<RelayFont> FontSharing::_upload_custom_font() {
    const std::filesystem::path path(*options_.custom_font_file);
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as not found instead of
    // throwing.
    if (!std::filesystem::exists(path, ec)) {
        console::print_line("Custom font file not found: " + *options_.custom_font_file);
        return std::nullopt;
    }
    if (!font_mime(path)) {
        console::print_line("Invalid font file type: " + path.extension().string());
        return std::nullopt;
    }
    try {
        const std::string data = read_file(path);
        // The announced family is the file name without its last extension: "My.Font.ttf" gives
        // "My.Font". It is not read from the font's data.
        const std::string family = path.stem().string();
        console::print_line("Uploading custom font: " + path.filename().string() + " (family: " + family + ")");
        const HttpResponse response =
            post_upload(options_.url, upload_body(nlohmann::ordered_json::array({font_entry(path, data)})),
                        cancel_.get());
        // Thrown only to reach the catch below, which prints the reason; a status other than 200
        // is printed as a number instead.
        if (!response.ok()) throw std::runtime_error(response.error);
        if (response.status != 200) {
            console::print_line("Custom font upload failed: " + std::to_string(response.status));
            return std::nullopt;
        }
        parse_json_body(response.body);  // a success must be JSON; its content is not used
        console::print_line("Custom font uploaded: " + family);
        return RelayFont{family, "custom"};
    } catch (const std::exception& e) {
        console::print_line(std::string("Error uploading custom font: ") + e.what());
        return std::nullopt;
    }
}

void FontSharing::_upload_fonts() {
    std::error_code ec;
    if (!options_.fonts_dir || !std::filesystem::is_directory(*options_.fonts_dir, ec)) return;

    auto fonts = nlohmann::ordered_json::array();
    // A directory error sets `ec` and ends the loop; the fonts gathered up to then are still sent,
    // all in one request.
    for (std::filesystem::directory_iterator it(*options_.fonts_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        // Separate from `ec`, which controls the loop: an entry whose type cannot be read is
        // skipped and the listing goes on.
        std::error_code type_ec;
        if (!std::filesystem::is_regular_file(path, type_ec) || !font_mime(path)) continue;
        // Caught per file, so one unreadable font does not stop the others from being uploaded.
        try {
            fonts.push_back(font_entry(path, read_file(path)));
            console::print_line("Prepared font for upload: " + path.filename().string());
        } catch (const std::exception& e) {
            console::print_line("Error reading font file " + path.string() + ": " + e.what());
        }
    }
    if (fonts.empty()) return;

    try {
        const HttpResponse response = post_upload(options_.url, upload_body(std::move(fonts)), cancel_.get());
        if (!response.ok()) throw std::runtime_error(response.error);
        if (response.status != 200) {
            console::print_line("Font upload failed: " + std::to_string(response.status));
            return;
        }
        const auto answer = parse_json_body(response.body);
        // Without this check an array or a number would pass as success, since find() on a value
        // that is not an object simply finds nothing.
        if (!answer.is_object()) throw std::runtime_error("Invalid answer: not a JSON object");
        std::string message;
        if (const auto it = answer.find("message"); it != answer.end() && !it->is_null()) {
            // A string is taken without its JSON quotes and any other value is printed as JSON; a
            // missing or null message leaves the text empty.
            message = it->is_string() ? it->get<std::string>() : it->dump();
        }
        console::print_line("Fonts uploaded successfully: " + message);
    } catch (const std::exception& e) {
        console::print_line(std::string("Error uploading fonts: ") + e.what());
    }
}

}  // namespace qm
