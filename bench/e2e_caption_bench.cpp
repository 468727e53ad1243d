// Caption delay as a page sees it, end to end, across three processes: this one plays the
// recogniser (a fake on loopback, each result stamped as its frame goes out), the executable
// transcribes into it through the BYOK address setting, and bench_caption_receiver (one epoll
// loop) holds K page clients and 2 control-channel clients and stamps each caption when its
// read returns. Half a period after each result this process also writes a stamp into a
// socket pair that the receiver reads on the same loop: the machine's own wake-up floor from
// one process to another, measured in the same run.
//
//   bench_e2e_caption_bench [--results N] [--rate PER_SECOND] [--clients 1,10,100]
//                           [--executable PATH] [--pause SECONDS] [--keep DIR]
// --pause waits after the executable streams, before the first result, and prints its
// process id, so that a tracer (perf trace -p, strace -T -p) can attach. --keep writes each
// run's stamps to DIR (sent-K.txt: index and send time; receipts-K.txt: the receiver's
// records), CLOCK_MONOTONIC nanoseconds, to line them up with a trace.
#include "support/backend_process.h"
#include "support/fake_recognizer.h"
#include "support/virtual_mic.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the receiver
// inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct Options {
    int results = 1000;
    double rate = 25.0;
    std::vector<int> clients{1, 10, 100};
    std::string executable = QM_EXECUTABLE;  // another build's, to compare
    int pause = 0;
    std::string keep;
};

// Reads the arguments as name and value pairs, hence the step of two. Low values are raised:
// --results 5 becomes 10, and a rate below 1 becomes 1. An unknown name ends the program with code
// 2.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--results") {
            options.results = std::max(10, std::atoi(value.c_str()));
        } else if (name == "--rate") {
            options.rate = std::max(1.0, std::atof(value.c_str()));
        } else if (name == "--clients") {
            // The given list replaces the default instead of adding to it: "1,50" leaves two runs,
            // with 1 and 50 page clients.
            options.clients.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) options.clients.push_back(std::atoi(item.c_str()));
        } else if (name == "--executable") {
            options.executable = value;
        } else if (name == "--keep") {
            options.keep = value;
        } else if (name == "--pause") {
            options.pause = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    return options;
}

// On Linux the steady clock reads CLOCK_MONOTONIC, the clock the receiver stamps with, so times
// from the two processes can be subtracted directly.
std::int64_t now_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

// The first three fields are the load averages over 1, 5 and 15 minutes. They are kept as text
// because they are just printed next to the results.
std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Summary {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // ms
};

// Takes its values by copy or move because it sorts them, and turns nanoseconds into milliseconds.
// Without input it returns all zeros, so count has to be looked at before the delays mean
// anything.
Summary summarise(std::vector<std::int64_t> ns) {
    Summary s;
    s.count = ns.size();
    if (ns.empty()) return s;
    std::sort(ns.begin(), ns.end());
    // Rounds to the nearest rank: for 1000 values, 0.50 picks index 500, 0.99 picks 989 and 0.999
    // picks 998, while the maximum is index 999.
    auto at = [&](double p) {
        const auto i = static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1) + 0.5);
        return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1e6;
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.p999 = at(0.999);
    s.max = static_cast<double>(ns.back()) / 1e6;
    return s;
}

// The receiver, started with one end of the socket pair and its stdout on a pipe.
struct Receiver {
    // -1 means there is no child to wait for.
    pid_t pid = -1;
    FILE* out = nullptr;

    Receiver(int page_port, int pages, int control_port, int pair_fd, const std::string& file) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end, which is how its "ready" line reaches
        // wait_ready().
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        // The order must match the receiver's command line. The "2" is the number of control
        // clients and has to agree with expected_controls in run().
        const std::vector<std::string> args{QM_CAPTION_RECEIVER,  std::to_string(page_port),
                                            std::to_string(pages), std::to_string(control_port),
                                            "2",                   std::to_string(pair_fd),
                                            file};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must stay alive and unchanged until
        // the spawn call. The cast is there because posix_spawn takes pointers to non-const char.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, QM_CAPTION_RECEIVER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start the receiver");
        out = ::fdopen(pipe_fds[0], "r");
    }
    ~Receiver() {
        if (out) std::fclose(out);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    // Blocks until the receiver prints a line. This process has closed its own copy of the write
    // end, so a receiver that exits early produces end of file and a false result, not an endless
    // wait.
    bool wait_ready() {
        char line[64];
        return std::fgets(line, sizeof line, out) && std::string(line) == "ready\n";
    }
    // Waits for the receiver to exit, so the end message must have been sent first. Its records
    // are written before it exits with 0; death by a signal or another exit code gives false.
    bool finish() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The child has been reaped, so the destructor must not wait for this id again.
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

struct RunResult {
    Summary page, control, floor;
    std::size_t expected_pages = 0, expected_controls = 0;
};

// Measures one client count with a new executable and a new receiver, while the fake recogniser
// and the sent array are shared by the runs. Each caption carries its index, which joins the send
// time in sent to the receiver's stamps afterwards.
RunResult run(const Options& options, qm::test::FakeRecognizer& fake, std::vector<std::atomic<std::int64_t>>& sent,
              int pages) {
    // Runs reuse the same indexes, so old times would pair with new receipts. 0 stands for "not
    // sent" when the receipts are read below.
    for (auto& s : sent) s = 0;
    qm::test::Backend::Options backend_options;
    backend_options.executable = options.executable;
    backend_options.settings_yaml = "remote:\n  mode: byok\n  byok_api_key: bench\n  deepgram_url: \"" +
                                    fake.base_url() + "\"\n";
    auto backend = qm::test::Backend::start(backend_options);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    // The receiver's end crosses exec; ours does not.
    const int receiver_end = ::dup(pair[1]);
    ::close(pair[1]);
    // The receiver writes this file as it ends, so it is complete once finish() has returned true.
    const std::string file = (backend->home() / "receipts.txt").string();
    Receiver receiver(backend->obs_port(), pages, backend->api_port(), receiver_end, file);
    ::close(receiver_end);
    // Passing this point means that all page and control clients are connected, so none of them
    // can miss the first result.
    if (!receiver.wait_ready()) throw std::runtime_error("the receiver did not get ready");

    // The fake keeps connections from earlier runs, so the count is taken before the start request
    // and a higher number is what reveals the new one.
    const int connections_before = static_cast<int>(fake.connections().size());
    if (backend->post("/api/start").status != 200) throw std::runtime_error("start failed");
    if (!fake.wait_for_connections([&](const auto& c) { return static_cast<int>(c.size()) > connections_before; }) ||
        !fake.wait_for_audio(connections_before + 1, 0.5)) {
        throw std::runtime_error("the executable did not stream to the fake recogniser");
    }

    if (options.pause > 0) {
        std::fprintf(stderr, "executable's process id: %d; results in %d s\n", backend->process().pid(), options.pause);
        std::this_thread::sleep_for(seconds(options.pause));
    }
    // At the default 25 results per second the period is 40 ms, so 1000 results take about 40 s.
    const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / options.rate));
    auto next = steady_clock::now() + 100ms;
    for (int i = 0; i < options.results; ++i) {
        // The times follow a fixed schedule, with next moved on by whole periods, so a late
        // wake-up does not push back the results after it.
        std::this_thread::sleep_until(next);
        fake.send_text(qm::test::deepgram_results("q" + std::to_string(i), true));
        // At the default rate this is 20 ms after the result, which keeps the floor message apart
        // from the caption traffic it is compared with.
        std::this_thread::sleep_until(next + period / 2);
        // Sixteen bytes, send time then index, in the layout the receiver reads. It subtracts the
        // first value from its own clock, so the stamp is taken right before the write.
        const std::int64_t message[2] = {now_ns(), i};
        if (::write(pair[0], message, sizeof message) != sizeof message) throw std::runtime_error("pair write");
        next += period;
    }
    // next already lies one period past the last result, so at 25 per second the final caption has
    // 240 ms to arrive.
    std::this_thread::sleep_until(next + 200ms);  // the last ones arrive
    // The negative index tells the receiver to stop, write its records and exit; finish() below
    // depends on it.
    const std::int64_t end[2] = {now_ns(), -1};
    (void)::write(pair[0], end, sizeof end);
    const bool ok = receiver.finish();
    ::close(pair[0]);
    // The executable is stopped after the receiver has ended, so closing connections cannot cut
    // into the measurement.
    backend->post("/api/stop");
    backend->terminate();
    if (!ok) throw std::runtime_error("the receiver failed");
    if (!options.keep.empty()) {
        const std::filesystem::path dir = options.keep;
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(file, dir / ("receipts-" + std::to_string(pages) + ".txt"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream out(dir / ("sent-" + std::to_string(pages) + ".txt"));
        // An index whose result was never stamped appears here with time 0.
        for (int i = 0; i < options.results; ++i) out << i << ' ' << sent[static_cast<std::size_t>(i)] << '\n';
    }

    std::vector<std::int64_t> page, control, floor;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        char kind;
        fields >> kind;
        // Floor records already hold a delay and have no client field, whereas P and C records
        // hold the time of arrival and need the send time subtracted.
        if (kind == 'F') {
            long long index, delay;
            fields >> index >> delay;
            floor.push_back(delay);
            continue;
        }
        int client;
        long long index, at;
        fields >> client >> index >> at;
        // The range is tested before the index is used on sent. Without the test for 0, a caption
        // lacking a send time would count the whole clock value as its delay.
        if (index < 0 || index >= options.results || sent[index] == 0) continue;
        (kind == 'P' ? page : control).push_back(at - sent[index]);
    }
    RunResult result;
    result.page = summarise(std::move(page));
    result.control = summarise(std::move(control));
    result.floor = summarise(std::move(floor));
    // With 100 pages and 1000 results, 100000 receipts are expected, since each page should get
    // each caption once.
    result.expected_pages = static_cast<std::size_t>(pages) * options.results;
    result.expected_controls = 2u * options.results;
    return result;
}

// The column widths match the header printed in main(): count, slash and expected number together
// fill its 17 characters.
void print_row(const char* kind, int clients, const Summary& s, std::size_t expected) {
    std::printf("%-24s %4d %8zu/%-8zu %8.3f %8.3f %8.3f %8.3f\n", kind, clients, s.count, expected, s.p50, s.p99,
                s.p999, s.max);
}

// Writes four tab-separated fields per line: the word FIGURE, a name, the value and an aim, with
// "-" where there is none. The aims are printed, not checked.
void print_figures(const std::string& what, const Summary& s, const char* aim_p99, const char* aim_max) {
    std::printf("FIGURE\t%s (p50)\t%.3f ms\t-\n", what.c_str(), s.p50);
    std::printf("FIGURE\t%s (p99)\t%.3f ms\t%s\n", what.c_str(), s.p99, aim_p99);
    std::printf("FIGURE\t%s (p99.9)\t%.3f ms\t-\n", what.c_str(), s.p999);
    std::printf("FIGURE\t%s (max)\t%.3f ms\t%s\n", what.c_str(), s.max, aim_max);
}

}  // namespace

// Sets up the parts shared by the runs, prints a table row set after each run and the FIGURE lines
// once all are done. The exit code is 1 if caption receipts are missing, however slow or fast the
// others were.
int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    qm::test::TempDir mic;
    qm::test::use_virtual_mic({"/dev/null"}, mic.path() / "mic");  // silence, in real time

    qm::test::FakeRecognizerOptions fake_options;
    fake_options.record_sent = false;
    qm::test::FakeRecognizer fake(fake_options);
    // Atomic because the send callback stores the times while run() resets and reads them. Atomics
    // cannot be moved, so the vector gets its full size at once and never grows.
    std::vector<std::atomic<std::int64_t>> sent(static_cast<std::size_t>(options.results));
    fake.set_on_send([&](const std::string& payload) {
        // Finds the caption by its opening quote and q, then reads the digits two characters
        // further on: "q17" gives 17. Payloads without that mark are left unstamped.
        const auto at = payload.find("\"q");
        if (at == std::string::npos) return;
        const long index = std::atol(payload.c_str() + at + 2);
        if (index >= 0 && index < options.results) sent[static_cast<std::size_t>(index)] = now_ns();
    });

    std::printf("executable: %s\n%d results per run at %.0f/s; load before: %s\n", options.executable.c_str(),
                options.results, options.rate, loadavg().c_str());
    std::printf("%-24s %4s %17s %8s %8s %8s %8s  (ms)\n", "delay", "K", "receipts", "p50", "p99", "p99.9", "max");
    std::vector<std::pair<int, RunResult>> results;
    for (const int k : options.clients) {
        const auto r = run(options, fake, sent, k);
        print_row("page (send to read)", k, r.page, r.expected_pages);
        print_row("control (send to read)", k, r.control, r.expected_controls);
        print_row("floor (process wake-up)", k, r.floor, static_cast<std::size_t>(options.results));
        // Makes finished rows appear at once even when the output goes to a file or pipe, where it
        // would otherwise be held back.
        std::fflush(stdout);
        results.emplace_back(k, r);
    }
    std::printf("load after: %s\n", loadavg().c_str());

    for (const auto& [k, r] : results) {
        const std::string clients = std::to_string(k) + (k == 1 ? " page client" : " page clients");
        const bool one = k == 1, hundred = k == 100;
        // Just two client counts carry aims: 1 gets both a p99 and a maximum, 100 gets a p99, and
        // other counts show "-".
        print_figures("end-to-end caption delay, " + clients, r.page,
                      one ? "at most 1.5 ms" : hundred ? "at most 2 ms" : "-", one ? "at most 5 ms" : "-");
        print_figures("end-to-end control-channel delay beside " + clients, r.control, "-", "-");
        print_figures("process wake-up floor beside " + clients, r.floor, "-", "-");
    }
    bool complete = true;
    for (const auto& [k, r] : results) {
        // Compares receipt counts for pages and control clients; the floor is left out. For 10
        // pages and 1000 results, 9999 page receipts are enough to make the run incomplete.
        complete = complete && r.page.count == r.expected_pages && r.control.count == r.expected_controls;
    }
    if (!complete) std::fprintf(stderr, "some captions never arrived\n");
    return complete ? 0 : 1;
}
