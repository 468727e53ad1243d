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

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// A process killed at any moment while it saves settings leaves a file that parses and
// holds, for every key, either the value before or the value after the write.
TEST(SettingsDurabilityTest, SigkillDuringSavesNeverLeavesAHalfWrittenFile) {
    TempHome home;
    { Config config; }  // first start writes the built-in tree
    const fs::path file = home.user_dir() / "config.yaml";
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 30000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rounds = 0;
    long long last_written = -1;
    for (; rounds < 200 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each round writes increasing values; every key moves together only in steps.
            Config config;
            for (long long i = last_written + 1;; ++i) {
                config.set("stress.counter", i);
                config.set("stress.text", "value " + std::to_string(i) + std::string(200, 'x'));
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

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
                ASSERT_EQ(t.size(), t.find('x') + 200) << t;
                EXPECT_LE(std::stoll(t.substr(6)), counter) << t;
            }
            last_written = counter;
        }
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_GE(rounds, 50);
    // No temporary files are left behind for the user to find (a killed save may leave one,
    // but it never replaces the settings file).
    for (const auto& entry : fs::directory_iterator(home.user_dir())) {
        EXPECT_TRUE(entry.path().filename() == "config.yaml" || entry.path().filename() == "fonts" ||
                    entry.path().filename().string().rfind("config.yaml.tmp-", 0) == 0)
            << entry.path();
    }
}

TEST(LockRecoveryTest, AStaleLockAfterSigkillDoesNotBlockARestart) {
    auto first = Backend::start();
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
