#pragma once

// Private to the fake recogniser: its state, shared by the files that serve plain and TLS
// connections (each stream type compiles in its own file, in parallel).

#include "support/fake_recognizer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace boost::asio::ssl {
class context;
}

namespace qm::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void send(std::string payload, bool binary) = 0;
    virtual void close(int code) = 0;
    virtual void stall() = 0;
    virtual void drop() = 0;
    virtual void mute(bool muted) = 0;
};

// Sessions and pending handlers refer to the Impl by plain pointer: the Impl outlives its
// loop, whose destruction (last) releases every session still pending.
struct FakeRecognizer::Impl {
    FakeRecognizerOptions options;
    std::shared_ptr<asio::ssl::context> ssl_ctx;  // for tls
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    unsigned short port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    FakeRecord rec;
    std::vector<FakeConnection> conns;  // guarded by mutex
    std::function<void(const std::string&)> on_send;
    std::shared_ptr<SessionBase> current;  // loop thread only
    // A connection already counted (a test waiting for it sees it) whose upgrade answer is
    // still being written: text sent to "the latest connection" now waits for it.
    std::shared_ptr<SessionBase> upgrading;  // loop thread only
    std::map<int, std::weak_ptr<SessionBase>> sessions;  // loop thread only
    std::deque<int> refusals;  // loop thread only
    int open_count = 0;        // loop thread only
    std::chrono::milliseconds upgrade_delay{0};  // loop thread only
    std::map<int, int> cuts;   // connection id -> finals before the cut; loop thread only
    // Cut connections, kept open (unread) until the fake ends: closing a socket with unread
    // data would reset it, and the client could lose what it had not read yet.
    std::vector<std::shared_ptr<SessionBase>> cut_sessions;  // loop thread only

    std::shared_ptr<SessionBase> session(std::optional<int> id) {
        if (!id) return current;
        const auto it = sessions.find(*id);
        return it == sessions.end() ? nullptr : it->second.lock();
    }
    template <class F>
    void update_connection(int id, F&& f) {
        update([&](FakeRecord&) {
            if (id >= 1 && id <= static_cast<int>(conns.size())) f(conns[id - 1]);
        });
    }

    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f(rec);
        }
        changed.notify_all();
    }

    void accept();
};

// Serves one accepted connection on the fake's loop.
void start_plain_session(FakeRecognizer::Impl* owner, tcp::socket socket);
void start_tls_session(FakeRecognizer::Impl* owner, tcp::socket socket);
std::shared_ptr<asio::ssl::context> make_server_tls_context(const std::string& cert_file,
                                                            const std::string& key_file);

}  // namespace qm::test
