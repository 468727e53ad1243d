#pragma once

#include "on_device/audio_source.h"
#include "on_device/model_backend.h"
#include "on_device/speech_recogniser.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::on_device::test {

// Audio played like a microphone: 1024-sample blocks at `speed` times real time, silence
// after the end; it can stop delivering (a failed device) after `fail_after` seconds.
class ScriptedAudio : public AudioSource {
public:
    ScriptedAudio(std::vector<float> audio, double speed, std::optional<double> fail_after = std::nullopt);

    void start() override;
    void stop() override;
    bool read(std::vector<float>& out, std::chrono::milliseconds timeout) override;
    void wake() override;
    std::optional<std::string> failure() override;

    std::atomic<bool> fail_to_open{false};

private:
    std::vector<float> audio_;
    double speed_;
    std::optional<double> fail_after_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool wake_ = false;
    bool running_ = false;
    std::size_t position_ = 0;
    std::chrono::steady_clock::time_point started_;
};

// A model whose answer is scripted: by default the same text for every pass, after a delay
// of `seconds_per_audio_second` times the audio's length plus `fixed_delay`.
class ScriptedRecogniser : public SpeechRecogniser {
public:
    using Answer = std::function<Recognition(std::span<const float>, const RecognitionRequest&)>;

    explicit ScriptedRecogniser(std::string text = "hello there") : text_(std::move(text)) {}

    Recognition transcribe(std::span<const float> samples, const RecognitionRequest& request) override;
    bool multilingual() const override { return true; }

    std::atomic<double> seconds_per_audio_second{0.0};
    std::chrono::milliseconds fixed_delay{20};
    Answer answer;  // replaces the fixed text when set

    std::vector<RecognitionRequest> requests() const;
    int calls() const;
    double audio_seconds() const;  // of every pass together

private:
    std::string text_;
    mutable std::mutex mutex_;
    std::vector<RecognitionRequest> requests_;
    double audio_seconds_ = 0;
};

// Resolves every name to a folder of the same name, loading the recogniser registered for
// it; a name may be missing from the "hub", or download until cancelled.
class ScriptedBackend : public ModelBackend {
public:
    std::filesystem::path resolve(const std::string& name, const ResolveOptions& options) override;
    std::shared_ptr<SpeechRecogniser> load(const std::filesystem::path& folder, const std::string& compute_type,
                                           int threads) override;

    std::map<std::string, std::shared_ptr<SpeechRecogniser>> models;
    std::vector<std::string> not_on_hub;
    // Reports progress of a 290 MB file until cancelled, then fails as the store does.
    std::string endless_download;
    std::vector<std::string> loaded;  // folder names, in order
};

}  // namespace qm::on_device::test
