// The receiving side of the end-to-end caption benchmark, in a process of its own: page and
// control-channel WebSocket clients and one end of a socket pair, all on one epoll loop, each
// message stamped (CLOCK_MONOTONIC) the moment the read that brought it returns. Plain
// system calls only, so its own tail stays below the one it measures.
//
//   bench_caption_receiver <page port> <pages> <control port> <controls> <pair fd> <out file>
//
// Prints "ready" once every client is open. Captions whose text is "q<index>" are recorded as
// "P|C <client> <index> <ns>"; each 16-byte message on the socket pair (send stamp, index) as
// "F <index> <delay ns>"; index -1 on the pair ends the run and the records are written.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "caption_receiver: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

struct Record {
    char kind;
    int client;
    std::int64_t index;
    std::int64_t value;
};

struct Client {
    int fd = -1;
    char kind = 'P';
    int number = 0;
    std::string buffer;
};

// Opens a WebSocket connection with a blocking handshake, then makes the socket non-blocking.
int open_websocket(int port, const char* path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        die("handshake send");
    }
    // Read byte by byte up to the end of the answer's head: no frame bytes are swallowed.
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &c, 1, 0) != 1) die("handshake answer");
        head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        std::fprintf(stderr, "caption_receiver: upgrade refused: %s\n", head.c_str());
        std::exit(1);
    }
    return fd;
}

// "q<digits>" after the first "text":" member; -1 when the message is no benchmark caption.
std::int64_t caption_index(const char* data, std::size_t size) {
    static const char key[] = "\"text\":\"q";
    const std::string_view text(data, size);
    const auto at = text.find(key);
    if (at == std::string_view::npos) return -1;
    std::int64_t index = 0;
    bool any = false;
    for (std::size_t i = at + sizeof key - 1; i < size && data[i] >= '0' && data[i] <= '9'; ++i) {
        index = index * 10 + (data[i] - '0');
        any = true;
    }
    return any ? index : -1;
}

// Answers a ping with a pong (client frames are masked; a zero mask keeps the payload).
void pong(int fd, const char* payload, std::size_t size) {
    if (size > 125) return;
    std::string frame;
    frame.push_back(static_cast<char>(0x8A));
    frame.push_back(static_cast<char>(0x80 | size));
    frame.append(4, '\0');
    frame.append(payload, size);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// Takes every whole frame from the client's buffer; false when the server closed.
bool take_frames(Client& client, std::int64_t stamp, std::vector<Record>& records) {
    std::string& b = client.buffer;
    std::size_t pos = 0;
    bool open = true;
    while (b.size() - pos >= 2) {
        const auto b0 = static_cast<unsigned char>(b[pos]);
        const auto b1 = static_cast<unsigned char>(b[pos + 1]);
        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7f;
        if (length == 126) header = 4;
        if (length == 127) header = 10;
        if (b.size() - pos < header) break;
        if (length == 126) {
            length = (static_cast<unsigned char>(b[pos + 2]) << 8) | static_cast<unsigned char>(b[pos + 3]);
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(b[pos + 2 + i]);
        }
        if (b.size() - pos < header + length) break;
        const char* payload = b.data() + pos + header;
        const int opcode = b0 & 0x0f;
        if (opcode == 0x1) {
            const auto index = caption_index(payload, length);
            if (index >= 0) records.push_back({client.kind, client.number, index, stamp});
        } else if (opcode == 0x9) {
            pong(client.fd, payload, length);
        } else if (opcode == 0x8) {
            open = false;
        }
        pos += header + length;
    }
    b.erase(0, pos);
    return open;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <page port> <pages> <control port> <controls> <pair fd> <out file>\n",
                     argv[0]);
        return 2;
    }
    const int page_port = std::atoi(argv[1]);
    const int pages = std::atoi(argv[2]);
    const int control_port = std::atoi(argv[3]);
    const int controls = std::atoi(argv[4]);
    const int pair = std::atoi(argv[5]);
    const char* out_file = argv[6];

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    std::vector<Client> clients;
    clients.reserve(static_cast<std::size_t>(pages + controls));
    for (int i = 0; i < pages + controls; ++i) {
        Client client;
        client.kind = i < pages ? 'P' : 'C';
        client.number = i < pages ? i : i - pages;
        client.fd = i < pages ? open_websocket(page_port, "/ws") : open_websocket(control_port, "/ws/control");
        clients.push_back(std::move(client));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev) != 0) die("epoll_ctl");
    }
    epoll_event pair_ev{};
    pair_ev.events = EPOLLIN;
    pair_ev.data.u64 = UINT64_MAX;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, pair, &pair_ev) != 0) die("epoll_ctl pair");

    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(pages + controls + 1) * 20000);
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<char> chunk(1 << 16);
    epoll_event events[256];
    bool running = true;
    int open_clients = static_cast<int>(clients.size());
    while (running) {
        const int n = ::epoll_wait(ep, events, 256, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int e = 0; e < n; ++e) {
            if (events[e].data.u64 == UINT64_MAX) {
                std::int64_t message[2];
                const auto got = ::read(pair, message, sizeof message);
                const std::int64_t stamp = now_ns();
                if (got != static_cast<ssize_t>(sizeof message) || message[1] < 0) {
                    running = false;
                    break;
                }
                records.push_back({'F', 0, message[1], stamp - message[0]});
                continue;
            }
            Client& client = clients[events[e].data.u64];
            const auto got = ::recv(client.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            const std::int64_t stamp = now_ns();
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, client.fd, nullptr);
                if (--open_clients == 0) running = false;
                continue;
            }
            client.buffer.append(chunk.data(), static_cast<std::size_t>(got));
            if (!take_frames(client, stamp, records)) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, client.fd, nullptr);
                if (--open_clients == 0) running = false;
            }
        }
    }

    FILE* out = std::fopen(out_file, "w");
    if (!out) die("open output");
    for (const auto& r : records) {
        if (r.kind == 'F') {
            std::fprintf(out, "F %lld %lld\n", static_cast<long long>(r.index), static_cast<long long>(r.value));
        } else {
            std::fprintf(out, "%c %d %lld %lld\n", r.kind, r.client, static_cast<long long>(r.index),
                         static_cast<long long>(r.value));
        }
    }
    std::fclose(out);
    for (auto& client : clients) ::close(client.fd);
    return 0;
}
