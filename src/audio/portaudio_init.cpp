/*
 * Starts PortAudio under a mutex and remembers success, so later calls return at once.
 */
#include "audio/portaudio_init.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <mutex>

namespace qm::audio {
namespace {

void alsa_silent(const char*, int, const char*, int, const char*, ...) {}
void jack_silent(const char*) {}

std::mutex init_mutex;
bool initialised = false;

}  // namespace

int ensure_portaudio() {
    std::lock_guard lock(init_mutex);
    if (initialised) return paNoError;
    // The handlers go in before Pa_Initialize, because that call probes ALSA and JACK, whose
    // libraries would otherwise print their complaints to the terminal.
    snd_lib_error_set_handler(alsa_silent);
    jack_set_error_function(jack_silent);
    jack_set_info_function(jack_silent);
    const PaError err = Pa_Initialize();
    if (err == paNoError) initialised = true;
    return err;
}

std::string portaudio_error_text(int code) { return Pa_GetErrorText(code); }

}  // namespace qm::audio
