#pragma once

#include <memory>
#include <string>

namespace qm {

class AppController;

// Placeholder until the control API lands: the launcher's contract only.
class APIServer {
public:
    explicit APIServer(AppController& controller);
    ~APIServer();
    void serve(const std::string& host, unsigned short port, int stop_fd = -1);
    void stop();

private:
    AppController& controller_;
};

}  // namespace qm
