#include "settings/config.h"
#include "settings/yaml_io.h"

#include "support/backend_process.h"
#include "support/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

int temporaries(const fs::path& dir) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        count += entry.path().filename().string().rfind("config.yaml.tmp-", 0) == 0;
    return count;
}

// A process killed at any moment while it saves settings leaves a file that parses and
// holds, for every key, either the value before or the value after the write; the
// temporary files of killed saves do not pile up in the user's directory.
TEST(SettingsDurabilityTest, SigkillDuringSavesLeavesAWholeFileAndNoLeftovers) {
    TempHome home;
    { Config config; }  // first start writes the built-in tree
    const fs::path file = home.user_dir() / "config.yaml";
    std::mt19937 rng(12345);
    constexpr std::size_t kPad = 64 << 10;
    std::uniform_int_distribution<int> delay_us(0, 30000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rounds = 0;
    long long last_written = -1;
    int killed_while_writing = 0;
    for (; rounds < 200 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each round writes increasing values; every key moves together only in steps.
            Config config;
            [[maybe_unused]] const auto sent = ::write(started[1], "s", 1);
            for (long long i = last_written + 1;; ++i) {
                config.set("stress.counter", i);
                // Long enough that a kill often lands while the file is written.
                config.set("stress.text", "value " + std::to_string(i) + std::string(kPad, 'x'));
            }
        }
        // The kill lands while the child saves, not while it loads.
        char byte;
        [[maybe_unused]] const auto got = ::read(started[0], &byte, 1);
        ::close(started[0]);
        ::close(started[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // At most the temporary file of the save just killed; earlier ones are gone.
        const int left = temporaries(home.user_dir());
        ASSERT_LE(left, 1) << "round " << rounds;
        killed_while_writing += left;

        const std::string text = read_all(file);
        nlohmann::ordered_json tree;
        ASSERT_NO_THROW(tree = yaml_io::parse(text)) << "round " << rounds << ":\n" << text;
        ASSERT_TRUE(tree.is_object());
        EXPECT_EQ(tree["display"]["max_lines"], 100);
        if (tree.contains("stress")) {
            const long long counter = tree["stress"]["counter"].get<long long>();
            EXPECT_GE(counter, last_written) << "a saved value went back";
            const std::string t = tree["stress"]["text"].is_string() ? tree["stress"]["text"].get<std::string>() : "";
            // The text is written right after the counter, so it never runs ahead of it.
            if (!t.empty()) {
                ASSERT_EQ(t.size(), t.find('x') + kPad) << t.substr(0, 100);
                EXPECT_LE(std::stoll(t.substr(6)), counter) << t;
            }
            last_written = counter;
        }
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_GE(rounds, 50);
    EXPECT_GT(killed_while_writing, 0) << "no kill landed between a save's open and its rename";
    EXPECT_LE(temporaries(home.user_dir()), 1) << "each start removes what the killed saves left";

    // The next start of the program leaves the user nothing but its own files.
    ChildProcess backend(QM_EXECUTABLE, {"--port", std::to_string(free_port_block(6))},
                         {{"HOME", home.path().string()}});
    ASSERT_TRUE(backend.wait_for_event("ready", 20s));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.user_dir()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"app.lock", "config.yaml", "fonts"}));
    backend.signal(SIGTERM);
    EXPECT_EQ(backend.wait_exit(15s), 0);
    const auto tree = yaml_io::parse(read_all(file));
    EXPECT_EQ(tree["display"]["max_lines"], 100);
    EXPECT_TRUE(tree["web_server"].is_object());
}

TEST(LockRecoveryTest, AStaleLockAfterSigkillDoesNotBlockARestart) {
    Backend::Options options;
    options.settings_yaml = kByokSettings;  // the lock in BYOK mode
    auto first = Backend::start(options);
    first->process().signal(SIGKILL);
    EXPECT_EQ(first->process().wait_exit(10s), -SIGKILL);
    ASSERT_TRUE(fs::exists(first->user_dir() / "app.lock"));
    ChildProcess second(QM_EXECUTABLE, {"--port", std::to_string(free_port_block(6))},
                        {{"HOME", first->home().string()}});
    EXPECT_TRUE(second.wait_for_event("ready", 20s));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(15s), 0);
    EXPECT_FALSE(fs::exists(first->user_dir() / "app.lock"));
}

}  // namespace
}  // namespace qm::test
