/*
 * Builds Response values in layers: the detail factories go through json_response(), and it and
 * the text and HTML ones end in bytes_response(), which sets status, Content-Type and body.
 * redirect_response() stands apart because it carries a Location and no content.
 */
#include "net/response.h"

namespace qm::net {

std::string to_json_text(const Json& body) {
    // The replace handler matters: by default dump() throws on invalid UTF-8, so a stray byte in a
    // message would turn an answer into an exception.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response json_response(const Json& body, unsigned status) {
    return bytes_response(to_json_text(body), "application/json", status);
}

Response detail_response(unsigned status, std::string_view text) {
    return json_response(Json{{"detail", std::string(text)}}, status);
}

Response detail_list_response(unsigned status, const Json& faults) {
    return json_response(Json{{"detail", faults}}, status);
}

Response html_response(std::string body, unsigned status) {
    return bytes_response(std::move(body), "text/html; charset=utf-8", status);
}

Response text_response(std::string body, unsigned status) {
    return bytes_response(std::move(body), "text/plain; charset=utf-8", status);
}

Response bytes_response(std::string body, std::string content_type, unsigned status) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::move(content_type));
    response.body = std::move(body);
    return response;
}

Response redirect_response(std::string location, unsigned status) {
    Response response;
    response.status = status;
    response.headers.set("Location", std::move(location));
    return response;
}

// Takes no argument, so the cause of the failure cannot reach the client through it.
Response internal_error_response() { return text_response("Internal Server Error", 500); }

}  // namespace qm::net
