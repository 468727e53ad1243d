/*
 * Carries one speech recognition exchange over a WebSocket, from connecting to the final close.
 * start opens the socket, a managed peer first goes through a handshake, and on_connected then
 * sets two loops going. send_worker takes chunks off the queue on its own thread and posts them to
 * the loop for send_chunk, while receive_next and on_receive call each other in turn and feed
 * parsed JSON to the handler. The socket and the running flags belong to the loop thread; ended_,
 * send_failed_ and the sent_ semaphore are shared with the worker. The conversation ends in
 * finish, called directly or through on_loop_ended.
 */
#include "recognition/deepgram_conversation.h"

#include "recognition/audio_capture.h"
#include "recognition/audio_chunk_queue.h"
#include "recognition/deepgram_endpoint.h"
#include "recognition/engine_log.h"
#include "core/json_limits.h"
#include "recognition/session_signals.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace qm {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

DeepgramConversation::DeepgramConversation(asio::io_context& ioc, ConversationSettings settings,
                                           RecognitionMessageHandler handler,
                                           std::shared_ptr<SessionSignals> signals,
                                           std::shared_ptr<AudioChunkQueue> queue,
                                           WorkerStarter start_worker)
    : ioc_(ioc),
      settings_(std::move(settings)),
      handler_(std::move(handler)),
      signals_(std::move(signals)),
      queue_(std::move(queue)),
      start_worker_(std::move(start_worker)) {}

bool DeepgramConversation::stopping() const { return signals_->stopping(); }

void DeepgramConversation::start() {
    // Without this guard the loop's run() could return as soon as no operation was pending; finish
    // drops it.
    work_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        ioc_.get_executor());
    engine_log()->info("Connecting to {}", redact_address(settings_.url));
    auto options = settings_.ws_options;
    options.headers = settings_.headers;
    ws_ = net::WsClient::create(ioc_, std::move(options));
    // The completion holds a shared_ptr to this object, which keeps it alive until the completion
    // has run; the other asynchronous calls here do the same.
    ws_->async_connect(settings_.url, [self = shared_from_this()](const std::string& error) {
        // A stop while opening abandons the attempt: that is no failure to report.
        if (self->stopping()) return self->finish();
        if (!error.empty()) return self->fail("WebSocket error: " + error);
        self->ws_open_ = true;
        if (self->settings_.managed) self->managed_handshake();
        else self->on_connected();
    });
}

void DeepgramConversation::managed_handshake() {
    ws_->async_send(settings_.auth_message, false,
                    [self = shared_from_this()](const std::string& error) {
                        if (!error.empty()) return self->fail("WebSocket error: " + error);
                        self->ws_->async_receive(
                            self->settings_.handshake_timeout,
                            [self](net::WsReceiveResult reply) {
                                self->on_handshake_reply(std::move(reply));
                            });
                    });
}

void DeepgramConversation::on_handshake_reply(net::WsReceiveResult reply) {
    const auto log = engine_log();
    if (reply.status == net::WsReceiveResult::Status::timeout) {
        // The destructor runs finish after the error callback, even when the callback throws and
        // unwinds through here.
        struct EndAnyway {
            DeepgramConversation* self;
            ~EndAnyway() { self->finish(); }
        } end{this};
        const std::string text = "Timed out waiting for proxy ready message";
        log->error(text);
        if (const auto& on_error = handler_.callbacks().error) on_error(text);
        return;
    }
    if (reply.status == net::WsReceiveResult::Status::error) {
        // A stop closed the socket under the wait: nothing failed.
        if (stopping()) return finish();
        return fail("WebSocket error: " + reply.error);
    }

    json message;
    try {
        message = json::parse(reply.message.data);
    } catch (const std::exception& e) {
        return fail("WebSocket error: handshake reply is not JSON: " + std::string(e.what()));
    }
    if (!message.is_object()) {
        return fail(std::string("WebSocket error: handshake reply is not a JSON object (got ") +
                    message.type_name() + ")");
    }
    const auto type = message.find("type");
    // A missing or non-string type becomes an empty kind, which is treated as an unexpected
    // message below.
    const std::string kind = type != message.end() && type->is_string() ? type->get<std::string>() : "";
    if (kind == "ready") {
        log->info("Managed proxy is ready");
        return on_connected();
    }
    // Declared after the ready return, so a good handshake keeps the connection and the remaining
    // outcomes close it.
    struct EndAnyway {
        DeepgramConversation* self;
        ~EndAnyway() { self->finish(); }
    } end{this};
    if (kind == "error") {
        const auto it = message.find("message");
        std::string text = "unknown error";
        // Other JSON values are dumped as text because get<std::string>() would throw on them; a
        // missing or null message keeps "unknown error".
        if (it != message.end() && !it->is_null()) text = it->is_string() ? it->get<std::string>() : it->dump();
        log->error("Auth error from proxy: {}", text);
        if (const auto& on_error = handler_.callbacks().error) on_error("Proxy auth error: " + text);
        return;
    }
    // The error callback is not called for this case; the guard above still ends the conversation.
    log->warn("Unexpected handshake message: {}", reply.message.data);
}

void DeepgramConversation::on_connected() {
    engine_log()->info("WebSocket connected to Deepgram");
    signals_->set_connected();
    // Both flags are set before either loop starts, since on_loop_ended finishes the conversation
    // as soon as it finds both false.
    send_loop_running_ = true;
    receive_loop_running_ = true;
    // The session owns the worker and joins it once the loop has ended; the conversation
    // outlives that join, so the worker may use it freely.
    start_worker_([this] { send_worker(); });
    receive_next();
}

void DeepgramConversation::fail(const std::string& text) {
    // The socket is closed and the loop released even when the error callback throws.
    struct EndAnyway {
        DeepgramConversation* self;
        ~EndAnyway() { self->finish(); }
    } end{this};
    engine_log()->error(text);
    if (const auto& on_error = handler_.callbacks().error) on_error(text);
}

void DeepgramConversation::finish() {
    // Several paths can arrive here, so the exchange lets the first through and makes later calls
    // do nothing. Setting the flag before the wake-up means a worker roused from the queue sees it
    // and leaves.
    if (ended_.exchange(true)) return;
    queue_->wake();
    sent_.release();
    if (ws_) ws_->close();  // also abandons an attempt still opening
    ws_open_ = false;
    // Lets the loop run out once its remaining handlers are done.
    work_.reset();
}

void DeepgramConversation::close_ws() {
    if (!ws_) return;
    if (!ws_open_) {
        // Still opening (or waiting to be told the proxy is ready): abandon the attempt
        // rather than let a stop wait for the opening time limit.
        if (stopping()) finish();
        return;
    }
    // ended_ stays false on this path: the loops wind down on their own and reach finish through
    // on_loop_ended.
    ws_open_ = false;
    ws_->close();
}

void DeepgramConversation::release_connection() { ws_.reset(); }

// Worker thread: waits for audio off the loop and hands each chunk to the loop, one frame
// in flight at a time; the ring absorbs the audio meanwhile.
void DeepgramConversation::send_worker() {
    const auto log = engine_log();
    std::string chunk;
    while (!stopping() && !ended_) {
        // Taken on each pass, so the flags are still reported while no audio arrives, about once
        // per queue_wait (500 ms by default).
        if (const auto flags = queue_->take_status()) {
            log->warn("Audio stream status: {}", AudioCapture::describe_status(flags));
        }
        if (!queue_->pop_for(chunk, settings_.queue_wait)) continue;
        // The wait may have lasted into a stop, so the state is checked again; a chunk popped by
        // then is discarded.
        if (stopping() || ended_) break;
        // The socket is used on the loop thread, so the worker posts the chunk instead of sending
        // it itself.
        asio::post(ioc_, [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
            self->send_chunk(std::move(chunk));
        });
        // A moved-from string has an unspecified value, so the next pass starts from a fresh one.
        chunk = std::string();
        // Waits for the send to complete before another chunk is taken. The 100 ms slices let a
        // stop or an end be noticed when no completion comes; the break leaves just this inner
        // loop, and the outer condition is then tested.
        while (!sent_.try_acquire_for(std::chrono::milliseconds(100))) {
            if (stopping() || ended_) break;
        }
        if (send_failed_) break;
    }
    // Posted because the running flags are plain bools that the loop thread reads and writes.
    asio::post(ioc_, [self = shared_from_this()] { self->on_loop_ended(true); });
}

void DeepgramConversation::send_chunk(std::string chunk) {
    if (ended_ || !ws_) {
        // No completion will follow, so the waiting worker has to be released here.
        sent_.release();
        return;
    }
    ws_->async_send(std::move(chunk), true, [self = shared_from_this()](const std::string& error) {
        if (!error.empty()) {
            if (!self->stopping()) engine_log()->error("Send error: {}", error);
            // Set before the release: the worker reads it right after acquiring sent_, and the
            // other order could let it go on to another chunk.
            self->send_failed_ = true;
        }
        self->sent_.release();
    });
}

void DeepgramConversation::receive_next() {
    if (stopping() || ended_) return on_loop_ended(false);
    ws_->async_receive(settings_.receive_wait, [self = shared_from_this()](net::WsReceiveResult r) {
        self->on_receive(std::move(r));
    });
}

void DeepgramConversation::on_receive(net::WsReceiveResult result) {
    using Status = net::WsReceiveResult::Status;
    if (ended_) return on_loop_ended(false);
    // A quiet period is no failure; the timeout (1 s by default) gives receive_next a chance to
    // notice a stop.
    if (result.status == Status::timeout) return receive_next();
    if (result.status == Status::error) {
        if (!stopping()) engine_log()->error("Receive error: {}", result.error);
        return on_loop_ended(false);
    }
    // Too deep to handle safely (the JSON library recurses): ignored like a non-JSON message.
    if (json_nesting_exceeds(result.message.data, kMaxJsonNesting)) {
        engine_log()->debug("Non-JSON message received, ignoring");
        return receive_next();
    }
    json message;
    try {
        message = json::parse(result.message.data);
    } catch (const json::exception&) {  // not JSON, or a number out of range (1e999)
        engine_log()->debug("Non-JSON message received, ignoring");
        return receive_next();
    }
    try {
        handler_.handle(message);
    } catch (const std::exception& e) {
        // An exception from the handler ends the whole conversation, unlike unparsable text, which
        // is skipped. No further receive is started.
        return fail(std::string("WebSocket error: ") + e.what());
    }
    receive_next();
}

// Runs on the loop thread for both loops, so the flags need no lock. If receiving ends first, the
// worker may go on until a stop or a failed send, and the loop that ends last triggers finish.
void DeepgramConversation::on_loop_ended(bool send_loop) {
    (send_loop ? send_loop_running_ : receive_loop_running_) = false;
    if (!send_loop_running_ && !receive_loop_running_) finish();
}

}  // namespace qm
