#pragma once

#include "recognition/recognition_message_handler.h"
#include "net/ws_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qm {

class AudioChunkQueue;
class SessionSignals;

// Everything one conversation needs to know about its peer.
struct ConversationSettings {
    bool managed = false;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string auth_message;  // managed mode: the first frame
    net::WsClientOptions ws_options;
    std::chrono::milliseconds handshake_timeout{15000};
    std::chrono::milliseconds receive_wait{1000};
    std::chrono::milliseconds queue_wait{500};
};

// One WebSocket conversation with the recognition service, run on an engine loop: open,
// managed handshake, then a send loop (audio chunks, one frame each) beside a receive loop
// (results to the message handler), and a close at the end in every case. The blocking wait
// on the audio queue runs on a worker thread, so the loop keeps receiving; the owner of the
// loop starts that thread when asked (`start_worker`) and joins it after the loop has ended.
class DeepgramConversation : public std::enable_shared_from_this<DeepgramConversation> {
public:
    using WorkerStarter = std::function<void(std::function<void()> body)>;

    DeepgramConversation(boost::asio::io_context& ioc, ConversationSettings settings,
                         RecognitionMessageHandler handler, std::shared_ptr<SessionSignals> signals,
                         std::shared_ptr<AudioChunkQueue> queue, WorkerStarter start_worker);

    // `_ws_lifecycle`: starts the conversation. Call on the loop's thread.
    void start();
    // `_close_ws`: normal closure of an open socket; harmless when there is none. Once the
    // stop signal is set it also abandons a connection still opening. Loop thread.
    void close_ws();
    // Ends the conversation now (loop thread): closes the socket and releases the loop.
    void finish();
    // Drops the socket once the loop has ended for good. Its stored completions hold this
    // conversation, so keeping it would leak both when the loop was stopped mid-exchange.
    void release_connection();

private:
    void managed_handshake();
    void on_handshake_reply(net::WsReceiveResult reply);
    void on_connected();
    void fail(const std::string& text);

    void send_worker();  // `_send_loop`'s waiting half, on the worker thread
    void send_chunk(std::string chunk);
    void receive_next();  // `_receive_loop`
    void on_receive(net::WsReceiveResult result);
    void on_loop_ended(bool send_loop);

    bool stopping() const;

    boost::asio::io_context& ioc_;
    const ConversationSettings settings_;
    const RecognitionMessageHandler handler_;
    const std::shared_ptr<SessionSignals> signals_;
    const std::shared_ptr<AudioChunkQueue> queue_;

    std::shared_ptr<void> work_;  // keeps the loop running until the conversation ends
    std::shared_ptr<net::WsClient> ws_;
    bool ws_open_ = false;
    bool send_loop_running_ = false;
    bool receive_loop_running_ = false;

    std::atomic<bool> ended_{false};
    std::atomic<bool> send_failed_{false};
    std::binary_semaphore sent_{0};
    const WorkerStarter start_worker_;
};

}  // namespace qm
