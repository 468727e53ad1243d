/*
 * Opens a microphone through PortAudio and passes its blocks from PortAudio's callback to a shared
 * chunk queue. start checks the device and registers this object as the callback's user pointer,
 * through which on_block reaches the queue and the recording flag. stream_ is set only between a
 * successful start and the next stop, which makes a repeated call to either one a no-op. Both
 * change stream_ without a lock, so callers must not overlap them.
 */
#include "audio/audio_capture.h"

#include "audio/audio_chunk_queue.h"
#include "audio/portaudio_init.h"

#include <portaudio.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace qm {
namespace {

// Why a microphone did not open, in words: ALSA's host errors are negative errno values.
std::string open_failure(PaError err) {
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        // Negating the code gives the errno value: -16 becomes 16, which on Linux reads "Device or
        // resource busy". Other codes fall through to the host's own text, then to PortAudio's.
        if (info && info->errorCode < 0) return std::strerror(static_cast<int>(-info->errorCode));
        if (info && info->errorText && *info->errorText) return info->errorText;
    }
    return Pa_GetErrorText(err);
}

// Unlike open_failure, this keeps PortAudio's general text and appends the host code, e.g. " (host
// error -32: Broken pipe)".
std::string pa_failure(PaError err) {
    std::string text = Pa_GetErrorText(err);
    if (err == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo()) {
            text += " (host error " + std::to_string(info->errorCode);
            if (info->errorText && *info->errorText) text += std::string(": ") + info->errorText;
            text += ")";
        }
    }
    return text;
}

}  // namespace

AudioCapture::AudioCapture(std::optional<int> device_index,
                           std::shared_ptr<AudioChunkQueue> queue,
                           std::shared_ptr<const std::atomic<bool>> recording)
    : device_index_(device_index), queue_(std::move(queue)), recording_(std::move(recording)) {}

AudioCapture::~AudioCapture() {
    // stop can throw, and an exception leaving a destructor would end the process.
    try {
        stop();
    } catch (...) {
    }
}

void AudioCapture::start() {
    if (stream_) return;
    if (const int err = audio::ensure_portaudio(); err != paNoError) {
        throw std::runtime_error(audio::portaudio_error_text(err));
    }
    // Tests whether an index was given, not its value, so device 0 can be chosen.
    const PaDeviceIndex device = device_index_ ? *device_index_ : Pa_GetDefaultInputDevice();
    if (device == paNoDevice) throw std::runtime_error("No microphone was found");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) {
        throw std::runtime_error("There is no audio device " + std::to_string(device) +
                                 " (GET /api/audio-devices lists them)");
    }
    if (info->maxInputChannels < kChannels) {
        throw std::runtime_error("The audio device " + std::to_string(device) + " \"" + info->name +
                                 "\" is not a microphone (it has no input channels)");
    }
    const auto cannot_open = [&](PaError err) {
        return "The microphone \"" + std::string(info->name) + "\" could not be opened: " + open_failure(err);
    };

    PaStreamParameters params{};
    params.device = device;
    params.channelCount = kChannels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = info->defaultLowInputLatency;
    // Held in a local until it runs, so a failed start leaves stream_ null and start can be tried
    // again.
    PaStream* stream = nullptr;
    // The null output parameters make the stream input-only. A block of 1024 frames at 16 kHz
    // lasts 64 ms.
    PaError err = Pa_OpenStream(&stream, &params, nullptr, kSampleRate, kBlockFrames, paNoFlag,
                                &AudioCapture::on_block, this);
    if (err != paNoError) throw std::runtime_error(cannot_open(err));
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        // Build the text before closing, because it reads PortAudio's last host error, which a
        // further call may replace.
        const std::string reason = cannot_open(err);
        Pa_CloseStream(stream);  // opened but not started: do not leak it
        throw std::runtime_error(reason);
    }
    stream_ = stream;
}

void AudioCapture::stop() {
    if (!stream_) return;
    auto* stream = static_cast<PaStream*>(stream_);
    // Cleared before the calls that can fail, so a later stop or the destructor does not touch a
    // released stream.
    stream_ = nullptr;
    const PaError stop_err = Pa_StopStream(stream);
    // Close runs whatever stop returned, and the errors are examined only afterwards. If both
    // fail, the stop error is the one thrown.
    const PaError close_err = Pa_CloseStream(stream);
    if (stop_err != paNoError) throw std::runtime_error(pa_failure(stop_err));
    if (close_err != paNoError) throw std::runtime_error(pa_failure(close_err));
}

// Names follow the table's order: input underflow and overflow set together give "input underflow,
// input overflow". Unlisted bits are skipped, and 0 gives an empty string.
std::string AudioCapture::describe_status(unsigned long flags) {
    static constexpr std::pair<unsigned long, const char*> names[] = {
        {paInputUnderflow, "input underflow"},
        {paInputOverflow, "input overflow"},
        {paOutputUnderflow, "output underflow"},
        {paOutputOverflow, "output overflow"},
        {paPrimingOutput, "priming output"},
    };
    std::string text;
    for (const auto& [bit, name] : names) {
        if (!(flags & bit)) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Real-time thread: no allocation, no lock, no logging. Status flags are noted for the
// send loop to report.
int AudioCapture::on_block(const void* input, void*, unsigned long frames,
                           const PaStreamCallbackTimeInfo*,
                           unsigned long status_flags, void* user) {
    auto* self = static_cast<AudioCapture*>(user);
    // Comes before the recording check, so flags are noted while recording is off too.
    if (status_flags) self->queue_->note_status(status_flags);
    if (!input || !self->recording_->load(std::memory_order_relaxed)) return paContinue;
    // The result is ignored: when the queue is full, it drops this block and counts the loss
    // itself.
    self->queue_->push_samples(static_cast<const float*>(input), frames);
    return paContinue;
}

}  // namespace qm
