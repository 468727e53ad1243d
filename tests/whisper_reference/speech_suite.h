#pragma once

#include "support/speech_reference.h"
#include "support/temp_home.h"

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace qm::test {

// What every comparison needs, made once per test process: the clips, openai/whisper-tiny
// fetched through the model store into the tests' shared model cache, and the reference's
// float32 outputs for every clip.
struct SpeechSuite {
    TempHome home;
    std::filesystem::path model_dir;
    std::vector<SpeechClip> clips;
    std::map<std::filesystem::path, ReferenceOutput> reference;

    const ReferenceOutput& of(const SpeechClip& clip) const { return reference.at(clip.wav); }
};

// Throws with the reason when the model cannot be fetched or the reference fails: the
// tests fail then, they never skip.
const SpeechSuite& speech_suite();

}  // namespace qm::test
