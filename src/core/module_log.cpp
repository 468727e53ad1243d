#include "core/module_log.h"

#include "core/secret_mask.h"
#include "core/text.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace qm {
namespace {

spdlog::level::level_enum level_from_env() {
    const char* value = std::getenv("QUILLMERE_LOG_LEVEL");
    if (!value || !*value) return spdlog::level::info;
    std::string name = ascii_lower(value);
    if (name == "warning") name = "warn";
    // from_str answers "off" for names it does not know; keep the default then.
    const auto level = spdlog::level::from_str(name);
    if (level == spdlog::level::off && name != "off") return spdlog::level::info;
    return level;
}

// Standard error, each record through the secret mask: a recogniser's error text may quote
// the key it was given.
class MaskedStderrSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        const std::string line = secret_mask().apply(std::string_view(formatted.data(), formatted.size()));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

}  // namespace

std::shared_ptr<spdlog::logger> make_module_log(const std::string& name) {
    auto made = std::make_shared<spdlog::logger>(name, std::make_shared<MaskedStderrSink>());
    made->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
    made->set_level(level_from_env());
    made->flush_on(spdlog::level::trace);
    return made;
}

}  // namespace qm
