#include "client/server_sync.h"

// Placeholder until the relay client lands.
namespace qm {
ServerSyncClient::ServerSyncClient(ServerSyncOptions options) : options_(std::move(options)) {}
ServerSyncClient::~ServerSyncClient() = default;
void ServerSyncClient::start() {}
void ServerSyncClient::stop() {}
void ServerSyncClient::send_transcription(const std::string&, std::optional<Clock::time_point>, bool) {}
void ServerSyncClient::send_preview(const std::string&, std::optional<Clock::time_point>) {}
}  // namespace qm
