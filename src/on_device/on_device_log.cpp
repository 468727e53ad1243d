#include "on_device/on_device_log.h"

#include "core/text.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

namespace qm::on_device {
namespace {

spdlog::level::level_enum level_from_env() {
    const char* value = std::getenv("QUILLMERE_LOG_LEVEL");
    if (!value || !*value) return spdlog::level::info;
    std::string name = ascii_lower(value);
    if (name == "warning") name = "warn";
    const auto level = spdlog::level::from_str(name);
    if (level == spdlog::level::off && name != "off") return spdlog::level::info;
    return level;
}

}  // namespace

std::shared_ptr<spdlog::logger> engine_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto made = std::make_shared<spdlog::logger>("on_device_transcription", std::move(sink));
        made->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
        made->set_level(level_from_env());
        made->flush_on(spdlog::level::trace);
        return made;
    }();
    return logger;
}

}  // namespace qm::on_device
