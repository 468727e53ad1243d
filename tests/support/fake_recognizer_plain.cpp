/*
 * Runs a session over unencrypted TCP: with no handshake to wait for, reading the upgrade request
 * starts at once.
 */
#include "support/fake_recognizer_session.h"

namespace qm::test {

using PlainWs = websocket::stream<beast::tcp_stream>;

template <>
void Session<PlainWs>::run() {
    read_request();
}

void start_plain_session(FakeRecognizer::Impl* owner, tcp::socket socket) {
    auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
    std::make_shared<Session<PlainWs>>(owner, std::move(ws))->run();
}

}  // namespace qm::test
