#pragma once

#include "net/http_message.h"

#include <string>
#include <string_view>

// Small factories for the answers every application gives.
namespace qm::net {

// A JSON answer; member order is kept.
Response json_response(const Json& body, unsigned status = 200);
// {"detail": text} with the status: refusals and failures.
Response detail_response(unsigned status, std::string_view text);
// {"detail": [fault, ...]}: a list of faults (validation).
Response detail_list_response(unsigned status, const Json& faults);
Response html_response(std::string body, unsigned status = 200);
Response text_response(std::string body, unsigned status = 200);
Response bytes_response(std::string body, std::string content_type, unsigned status = 200);
Response redirect_response(std::string location, unsigned status = 307);
// The generic answer to a failure inside a handler: 500, plain "Internal Server Error".
Response internal_error_response();

// JSON text as every answer writes it: compact, UTF-8, invalid UTF-8 replaced.
std::string to_json_text(const Json& body);

}  // namespace qm::net
