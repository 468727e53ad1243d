#include "backend/api_server.h"

#include <poll.h>

namespace qm {
APIServer::APIServer(AppController& controller) : controller_(controller) {}
APIServer::~APIServer() = default;
void APIServer::serve(const std::string&, unsigned short, int stop_fd) {
    pollfd pfd{stop_fd, POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0) {
    }
}
void APIServer::stop() {}
}  // namespace qm
