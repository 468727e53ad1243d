#include "scripted_parts.h"

#include <stdexcept>
#include <thread>

namespace qm::on_device::test {

ScriptedAudio::ScriptedAudio(std::vector<float> audio, double speed, std::optional<double> fail_after)
    : audio_(std::move(audio)), speed_(speed), fail_after_(fail_after) {}

void ScriptedAudio::start() {
    // Throws before any state changes, so a failed open leaves the stream as it was.
    if (fail_to_open) throw std::runtime_error("Unanticipated host error");
    std::lock_guard lock(mutex_);
    running_ = true;
    // Failure is judged from the position, so a restart also clears it until playback gets that
    // far again.
    position_ = 0;
    started_ = std::chrono::steady_clock::now();
}

void ScriptedAudio::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool ScriptedAudio::read(std::vector<float>& out, std::chrono::milliseconds timeout) {
    constexpr std::size_t kBlock = 1024;
    std::unique_lock lock(mutex_);
    // A block is due once its last sample would have been recorded: the first at 64 ms at normal
    // speed, 6.4 ms at ten times. Counting from the start time keeps delays from adding up, and a
    // late reader gets overdue blocks at once.
    const auto due = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>((position_ + kBlock) / 16000.0 / speed_));
    // Checked only between blocks: with a failure at 0.1 s (1600 samples) two whole blocks still
    // arrive, and the read at position 2048 fails.
    const bool failed = fail_after_ && position_ >= *fail_after_ * 16000;
    if (!running_ || failed) {
        // A stopped stream has nothing queued; a failed one never delivers again.
        if (timeout.count() > 0) woken_.wait_for(lock, timeout, [&] { return wake_; });
        wake_ = false;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The position stays put, so a later read still gets this block.
    if (due > deadline) {
        woken_.wait_until(lock, deadline, [&] { return wake_; });
        wake_ = false;
        return false;
    }
    woken_.wait_until(lock, due, [&] { return wake_; });
    // A wake cuts the wait short, but a block that is already due is still delivered.
    if (wake_) {
        wake_ = false;
        if (std::chrono::steady_clock::now() < due) return false;
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
        out.push_back(position_ + i < audio_.size() ? audio_[position_ + i] : 0.0f);
    }
    position_ += kBlock;
    return true;
}

void ScriptedAudio::wake() {
    {
        std::lock_guard lock(mutex_);
        // The flag outlasts the notification, so a wake that comes before the read starts waiting
        // is not lost.
        wake_ = true;
    }
    woken_.notify_all();
}

std::optional<std::string> ScriptedAudio::failure() {
    std::lock_guard lock(mutex_);
    if (fail_after_ && position_ >= *fail_after_ * 16000) return "the device is gone";
    return std::nullopt;
}

Recognition ScriptedRecogniser::transcribe(std::span<const float> samples, const RecognitionRequest& request) {
    const double audio_seconds = static_cast<double>(samples.size()) / 16000.0;
    {
        // Logged before the delay and released before sleeping, so a test can see a pass that is
        // still running.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        audio_seconds_ += audio_seconds;
    }
    // For example, 2 s of audio at 0.5 sleeps 1000 ms plus the fixed delay.
    std::this_thread::sleep_for(fixed_delay + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::duration<double>(audio_seconds * seconds_per_audio_second)));
    if (answer) return answer(samples, request);
    return Recognition{text_, -0.2, 0.01, 1.2, {}};
}

std::vector<RecognitionRequest> ScriptedRecogniser::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

double ScriptedRecogniser::audio_seconds() const {
    std::lock_guard lock(mutex_);
    return audio_seconds_;
}

int ScriptedRecogniser::calls() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
}

std::filesystem::path ScriptedBackend::resolve(const std::string& name, const ResolveOptions& options) {
    for (const auto& missing : not_on_hub) {
        if (missing == name) throw NotOnHub("Model openai/whisper-" + name + " is not on the hub (404)");
    }
    if (name == endless_download) {
        const std::uint64_t total = 290'000'000;
        // Progress stops growing at the total but the loop goes on; only cancelling ends it.
        for (std::uint64_t done = 0;; done = std::min(total, done + 1'000'000)) {
            if (options.cancelled && options.cancelled()) {
                throw std::runtime_error("Download of model openai/whisper-" + name + " cancelled");
            }
            if (options.progress) options.progress({"model.safetensors", done, total});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!models.count(name)) throw std::runtime_error("Model " + name + " could not be fetched: no such model");
    return name;
}

std::shared_ptr<SpeechRecogniser> ScriptedBackend::load(const std::filesystem::path& folder, const std::string&,
                                                        int) {
    // Recorded before the lookup, so failed loads are listed too.
    loaded.push_back(folder.string());
    const auto found = models.find(folder.string());
    if (found == models.end()) throw std::runtime_error("no model files");
    return found->second;
}

}  // namespace qm::on_device::test
