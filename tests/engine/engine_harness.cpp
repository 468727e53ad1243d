/*
 * Supports the engine tests: it records what an engine reports, builds settings, turns sent audio
 * back into samples and finds a port that refuses connections. EngineEvents gathers the callbacks
 * in one Seen value behind a mutex, which tests copy or wait on.
 */
#include "engine_harness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qm::test {

// The callbacks keep a pointer to this recorder, so it has to outlive the engine.
void EngineEvents::attach(DeepgramTranscriptionEngine& engine) {
    engine.set_callbacks([this](const TranscriptionResult& r) { update([&](Seen& s) { s.previews.push_back(r); }); },
                         [this](const TranscriptionResult& r) { update([&](Seen& s) { s.finals.push_back(r); }); });
    engine.set_error_callback([this](const std::string& e) { update([&](Seen& s) { s.errors.push_back(e); }); });
    engine.set_credits_low_callback([this](std::int64_t n) { update([&](Seen& s) { s.credits.push_back(n); }); });
}

// Returns a copy, so the caller can examine it while callbacks go on adding.
EngineEvents::Seen EngineEvents::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

// The condition runs under the lock and gets the data as its argument; it must not call seen(),
// which takes the same mutex.
bool EngineEvents::wait_for(const std::function<bool(const Seen&)>& done,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(seen_); });
}

std::shared_ptr<Config> make_config(const std::vector<std::pair<std::string, Config::Value>>& values) {
    auto config = std::make_shared<Config>();
    for (const auto& [key, value] : values) config->set(key, value);
    return config;
}

std::vector<std::int16_t> samples_of(const std::vector<std::string>& frames) {
    std::vector<std::int16_t> samples;
    for (const auto& frame : frames) {
        // Each frame is decoded by itself, and an odd last byte is dropped.
        for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
            const auto lo = static_cast<std::uint8_t>(frame[i]);
            const auto hi = static_cast<std::uint8_t>(frame[i + 1]);
            // Low byte first: 0x34 0x12 gives 0x1234. The casts to unsigned above stop a negative
            // low byte from filling the high one with ones.
            samples.push_back(static_cast<std::int16_t>(lo | (hi << 8)));
        }
    }
    return samples;
}

unsigned short refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still zero here, so the system picks a free one and getsockname reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);  // bound but never listening: connections are refused
    return ntohs(addr.sin_port);
}

}  // namespace qm::test
