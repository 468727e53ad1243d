#pragma once

#include "net/server_context.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace qm::net {

// One HTTP/1.1 connection: reads a request's head, checks it, reads its body, has the
// application resolve it, runs the handler (on the loop or on a worker), writes the answer,
// and reads the next one. A WebSocket upgrade leaves this session for a WebSocket session,
// possibly on another loop. A request that cannot be read or framed safely is answered and
// the connection closed; a failure thrown while answering ends only this connection.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);
    void run();

private:
    using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

    void read_request();
    void on_header(boost::system::error_code ec);
    void on_body(boost::system::error_code ec);
    void on_unreadable(boost::system::error_code ec);
    void refuse(Response answer);
    void handle(BeastRequest request);
    void answer(Response response);
    void write(Response response);
    void on_write(boost::system::error_code ec, bool close);
    void drain_and_close();
    void drain();
    // Runs one step of the session; whatever it throws ends this connection with a log line.
    template <class Step>
    void guarded(std::string_view where, Step&& step);
    void abort(std::string_view where, std::string_view what);

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<ServerContext> context_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    Request current_;  // the request being answered, as received (for CORS and HEAD)
    unsigned version_ = 11;
    bool keep_alive_ = true;
};

// The socket-free Request for a parsed Beast request (or its head).
Request to_request(const boost::beast::http::request<boost::beast::http::string_body>& request);

}  // namespace qm::net
