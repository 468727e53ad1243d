#include "support/fake_recognizer.h"

#include "support/fake_recognizer_impl.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

namespace qm::test {

void FakeRecognizer::Impl::accept() {
    acceptor.async_accept([self = this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        boost::system::error_code ignored;
        // Lets small frames leave at once instead of being held back by Nagle's algorithm.
        socket.set_option(tcp::no_delay(true), ignored);
        if (self->options.tls) {
            start_tls_session(self, std::move(socket));
        } else {
            start_plain_session(self, std::move(socket));
        }
        self->accept();
    });
}

FakeRecognizer::FakeRecognizer(FakeRecognizerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // The TLS context has to exist before the first accept, which may start a TLS session.
    if (impl_->options.tls) {
        impl_->ssl_ctx = make_server_tls_context(impl_->options.cert_file, impl_->options.key_file);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeRecognizer::~FakeRecognizer() {
    // Handlers still queued are not run. The loop thread uses `current`, so it is released only
    // after the join.
    impl_->ioc.stop();
    impl_->thread.join();
    impl_->current.reset();
}

unsigned short FakeRecognizer::port() const { return impl_->port; }

std::string FakeRecognizer::base_url() const {
    // Over TLS the host is localhost, so a client that verifies host names needs a certificate for
    // that name.
    return (impl_->options.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
}

void FakeRecognizer::send_text(std::string text, std::optional<int> id) {
    asio::post(impl_->ioc, [impl = impl_.get(), text = std::move(text), id]() mutable {
        auto s = !id && impl->upgrading ? impl->upgrading : impl->session(id);
        if (s) s->send(std::move(text), false);
    });
}

void FakeRecognizer::send_binary(std::string data) {
    asio::post(impl_->ioc, [impl = impl_.get(), data = std::move(data)]() mutable {
        if (impl->current) impl->current->send(std::move(data), true);
    });
}

void FakeRecognizer::close_connection(std::optional<int> id, int code) {
    asio::post(impl_->ioc, [impl = impl_.get(), id, code] {
        if (auto s = impl->session(id)) s->close(code);
    });
}

void FakeRecognizer::drop_connection(std::optional<int> id) {
    asio::post(impl_->ioc, [impl = impl_.get(), id] {
        if (auto s = impl->session(id)) s->drop();
    });
}

void FakeRecognizer::stall(std::optional<int> id) {
    asio::post(impl_->ioc, [impl = impl_.get(), id] {
        if (auto s = impl->session(id)) s->stall();
    });
}

void FakeRecognizer::mute(bool muted, std::optional<int> id) {
    asio::post(impl_->ioc, [impl = impl_.get(), muted, id] {
        if (auto s = impl->session(id)) s->mute(muted);
    });
}

void FakeRecognizer::refuse_upgrades(int status, int count) {
    asio::post(impl_->ioc, [impl = impl_.get(), status, count] {
        // Calls add up: (503, 2) followed by (429, 1) queues 503, 503, 429.
        for (int i = 0; i < count; ++i) impl->refusals.push_back(status);
    });
}

void FakeRecognizer::hold_upgrades(std::chrono::milliseconds delay) {
    asio::post(impl_->ioc, [impl = impl_.get(), delay] { impl->upgrade_delay = delay; });
}

void FakeRecognizer::cut_after_finals(int id, int finals) {
    // Stored by number, so it can be set before that connection exists; a later call for the same
    // id replaces the count.
    asio::post(impl_->ioc, [impl = impl_.get(), id, finals] { impl->cuts[id] = finals; });
}

void FakeRecognizer::set_handshake(FakeHandshake handshake, std::string reply) {
    asio::post(impl_->ioc, [impl = impl_.get(), handshake, reply = std::move(reply)]() mutable {
        impl->options.handshake = handshake;
        impl->options.handshake_reply = std::move(reply);
    });
}

std::vector<FakeConnection> FakeRecognizer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->conns;
}

// `done` runs with the mutex held, so it must look only at its argument: calling connections() or
// record() from it would deadlock.
bool FakeRecognizer::wait_for_connections(const std::function<bool(const std::vector<FakeConnection>&)>& done,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->conns); });
}

// Ids start at 1, hence the index id - 1, read only once that many connections exist. At 16000
// samples a second, 2.5 seconds means 40000 samples.
bool FakeRecognizer::wait_for_audio(int id, double seconds, std::chrono::milliseconds timeout) const {
    return wait_for_connections([&](const std::vector<FakeConnection>& c) {
        return static_cast<int>(c.size()) >= id && c[id - 1].audio_samples >= seconds * 16000;
    }, timeout);
}

std::vector<int> FakeRecognizer::open_connections() const {
    std::vector<int> ids;
    for (const auto& c : connections()) {
        if (c.open) ids.push_back(c.id);
    }
    return ids;
}

std::vector<std::int16_t> transcribed_audio(int seconds) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds) * 16000);
    // All samples of a slot hold one value. Slot 125 starts at sample 16000 and holds 127, which
    // is sent as 126 and read back as 125. The modulo keeps values between 2 and 32001, within 16
    // bits, so the numbering repeats after 32000 slots, or 256 seconds.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Captured as k/32768 and sent as k - 1: the fake reads slot + 1.
        samples[i] = static_cast<std::int16_t>(2 + (i / kSlotSamples) % 32000);
    }
    return samples;
}

std::pair<int, int> slots_of(const std::string& text) {
    int first = -1, last = -1;
    // A partial match is refused: "audio 250" sets `first` to 250 yet gives {-1, -1}.
    if (std::sscanf(text.c_str(), "audio %d-%d", &first, &last) != 2) return {-1, -1};
    return {first, last};
}

FakeRecord FakeRecognizer::record() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->rec;
}

bool FakeRecognizer::wait_for(const std::function<bool(const FakeRecord&)>& done,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->rec); });
}

void FakeRecognizer::set_on_send(std::function<void(const std::string&)> on_send) {
    // Installed on the thread that calls it, so a replacement needs no lock.
    asio::post(impl_->ioc, [impl = impl_.get(), on_send = std::move(on_send)]() mutable {
        impl->on_send = std::move(on_send);
    });
}

std::string proxy_transcript(const std::string& text, std::optional<bool> is_final) {
    // ordered_json keeps the keys in this order. Without a value for `is_final` the key is absent
    // rather than null.
    nlohmann::ordered_json m{{"type", "transcript"}, {"text", text}};
    if (is_final) m["is_final"] = *is_final;
    return m.dump();
}

std::string proxy_credits_low(double seconds_remaining) {
    return nlohmann::ordered_json{{"type", "credits_low"}, {"seconds_remaining", seconds_remaining}}.dump();
}

std::string proxy_error(std::optional<std::string> code, std::optional<std::string> message) {
    nlohmann::ordered_json m{{"type", "error"}};
    if (code) m["code"] = *code;
    if (message) m["message"] = *message;
    return m.dump();
}

std::string proxy_session_end(double seconds_used) {
    return nlohmann::ordered_json{{"type", "session_end"}, {"seconds_used", seconds_used}}.dump();
}

std::string deepgram_results(const std::string& transcript, bool is_final) {
    // The extra pair of braces makes `alternatives` an array holding one object; without it the
    // value would be the object itself.
    nlohmann::ordered_json m{{"type", "Results"},
                             {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.9}}}}}},
                             {"is_final", is_final}};
    return m.dump();
}

}  // namespace qm::test
