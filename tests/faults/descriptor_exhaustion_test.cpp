// The process runs out of file descriptors while clients keep connecting to both servers:
// the accept loops wait between attempts instead of spinning, log a line a second at most,
// and serve again once descriptors are free.
#include "fault_harness.h"

#include "support/raw_connection.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// User and system time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15 of the whole line
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(DescriptorExhaustionTest, AcceptLoopsBackOffAndRecover) {
    auto backend = start_backend("");
    const pid_t pid = backend->process().pid();
    // As `prlimit --nofile` would: a few descriptors to spare, the hard limit kept so that
    // it can be raised again.
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    const rlimit scarce{open_descriptors(pid) + 8, original.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &scarce, nullptr), 0);

    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<RawConnection>(backend->api_port()));
        held.push_back(std::make_unique<RawConnection>(backend->obs_port()));
    }
    ASSERT_TRUE(eventually([&] {
        return backend->process().stderr_text().find("Too many open files") != std::string::npos;
    }, std::chrono::seconds(10)));

    // A window of plain waiting: a spinning accept loop would fill it with a core's work and
    // thousands of lines.
    const std::size_t lines_before = count_of(backend->process().stderr_text(), "net: accept: ");
    const long ticks_before = cpu_ticks(pid);
    const auto window = std::chrono::seconds(3);
    std::this_thread::sleep_for(window);
    const long ticks = cpu_ticks(pid) - ticks_before;
    const std::string log = backend->process().stderr_text();
    const std::size_t lines = count_of(log, "net: accept: ") - lines_before;
    EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK) * 3 / 4) << "CPU ticks used while waiting";
    EXPECT_LE(lines, 2u * (3 + 1)) << log;  // a line a second for each server at most
    EXPECT_NE(log.find("since the last line"), std::string::npos) << log;

    held.clear();
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_TRUE(eventually([&] { return serving(*backend); }, std::chrono::seconds(10)));
    EXPECT_EQ(http_request(backend->obs_port(), "GET", "/").status, 200);
    expect_clean_end_and_restart(*backend);
}

}  // namespace
}  // namespace qm::test
