/*
 * Sends one HTTP request over a fresh loopback connection and returns the parsed answer, and
 * provides the loop runner that gives asynchronous work a deadline. The request is written and
 * read by chained handlers on a private loop, which run_until() drives until the last handler sets
 * a flag.
 */
#include "support/net_test_client.h"

#include "support/net_test_loop.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace qm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

bool run_until(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout) {
    // A loop that once ran out of work stays stopped and would run nothing more until restarted.
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Runs at most one handler per pass, so the flag is checked again after each.
        ioc.run_one_for(deadline - now);
    }
    return true;
}

HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const HeaderPairs& headers,
                        std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        request.set(name, value);
        if (beast::iequals(name, "Content-Type")) has_type = true;
    }
    if (!body.empty() && !has_type) request.set(http::field::content_type, "application/json");
    request.body() = body;
    // A POST or PUT without a body still needs a Content-Length of 0; a GET without one is sent
    // without the header.
    if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();
    request.keep_alive(false);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code write_ec, read_ec;
    bool done = false;
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
        write_ec = ec;
        // Read even after a failed write: the server may have answered early (413).
        http::async_read(stream, buffer, response, [&](beast::error_code ec2, std::size_t) {
            read_ec = ec2;
            done = true;
        });
    });
    if (!run_until(ioc, done, timeout)) throw std::runtime_error("HTTP request timed out");
    // Only the read decides the outcome: a failed write is forgiven if an answer arrived.
    if (read_ec) throw beast::system_error(read_ec);
    HttpAnswer answer;
    answer.status = response.result_int();
    for (const auto& field : response)
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    answer.body = response.body();
    return answer;
}

}  // namespace qm::test
