/*
 * Loads a whole WAV file into memory and turns its 16-bit samples into floats, one per frame. The
 * walk over the chunks remembers the format fields it meets and, at the first data chunk, checks
 * them and returns, so whatever follows the samples is not looked at. Chunks of other kinds are
 * skipped by their size. Each refusal throws WavError with the file's path in the message.
 */
#include "core/wav_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace qm {
namespace {

// WAV stores numbers low byte first, so they are put together by hand, whatever the machine's byte
// order: 80 3E 00 00 gives 16000. Each byte is widened before its shift, since a high byte of 0x80
// or more shifted by 24 would not fit a signed int.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_extensible = 0xFFFE;

}  // namespace

std::vector<float> read_wav_mono(const std::filesystem::path& path, int required_rate) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WavError("cannot open " + path.string());
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = path.string();
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw WavError(name + " is not a WAV file");
    }
    const std::string convert =
        "; convert it with: sox '" + name + "' -r " + std::to_string(required_rate) + " -b 16 -c 1 out.wav";
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool have_format = false;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + pos;
        const std::size_t body = pos + 8;
        // A streamed file may leave the size open: take what the file holds.
        const std::size_t size = std::min<std::size_t>(le32(chunk + 4), bytes.size() - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The last basic field, the bits per sample, ends at byte 16, so a shorter chunk would
            // be read past its end.
            if (size < 16) throw WavError(name + " has a broken format chunk");
            const unsigned char* f = bytes.data() + body;
            format = le16(f);
            channels = le16(f + 2);
            rate = le32(f + 4);
            bits = le16(f + 14);
            // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format's first two bytes.
            if (format == format_extensible && size >= 26) format = le16(f + 24);
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) throw WavError(name + " has its samples before their format");
            if (format != format_pcm || bits != 16) {
                throw WavError(name + " is not 16-bit PCM (format " + std::to_string(format) + ", " +
                               std::to_string(bits) + " bits)" + convert);
            }
            if (channels == 0) throw WavError(name + " has no channels");
            if (static_cast<int>(rate) != required_rate) {
                throw WavError(name + " is " + std::to_string(rate) + " Hz, not " + std::to_string(required_rate) +
                               " Hz" + convert);
            }
            // Rounds down, so an incomplete last frame is dropped: 10 bytes of stereo give 2
            // frames of 4 bytes.
            const std::size_t frames = size / (2u * channels);
            std::vector<float> samples(frames);
            const unsigned char* s = bytes.data() + body;
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (std::uint16_t c = 0; c < channels; ++c, s += 2) {
                    // -32768 becomes -1.0 and 32767 just under 1.0.
                    sum += static_cast<float>(static_cast<std::int16_t>(le16(s))) / 32768.0f;
                }
                samples[i] = sum / channels;
            }
            return samples;
        }
        // A chunk of 5 bytes moves the walk on by 6. This may pass the end of the file, which the
        // loop's condition then catches.
        pos = body + size + (size & 1);  // chunks are padded to even sizes
    }
    throw WavError(name + " holds no samples");
}

}  // namespace qm
