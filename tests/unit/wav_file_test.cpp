/*
 * Builds small WAV files byte by byte in memory, writes them to a temporary home and checks what
 * read_wav_mono makes of them. The two byte writers feed wav(), which turns a Format and a list of
 * samples into a whole file. One test compares the decoded floats, the other expects a WavError
 * whose text holds a given reason.
 */
#include "core/wav_file.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_home.h"

namespace qm {
namespace {

// WAV numbers are little-endian, so the low byte goes first: 16000 (0x3E80) is written as 80 3E.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// The defaults describe a file the reader accepts, mono 16-bit PCM at 16000 Hz, so a test sets
// only the fields it is about.
struct Format {
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
};

// A WAV file with an extra chunk (odd-sized, so padded) before its samples.
std::string wav(const Format& f, const std::vector<std::int16_t>& samples) {
    std::string fmt;
    put16(fmt, f.tag);
    put16(fmt, f.channels);
    put32(fmt, f.rate);
    // Bytes per second: 16000 * 1 * 16 / 8 = 32000 for the defaults.
    put32(fmt, f.rate * f.channels * f.bits / 8);
    put16(fmt, static_cast<std::uint16_t>(f.channels * f.bits / 8));
    put16(fmt, f.bits);
    std::string body = "WAVEfmt ";
    put32(body, static_cast<std::uint32_t>(fmt.size()));
    body += fmt;
    body += "LIST";
    // The size leaves out the padding byte pushed below; a reader that trusts it alone would look
    // for "data" one byte early.
    put32(body, 3);
    body += "abc";
    body.push_back('\0');
    body += "data";
    put32(body, static_cast<std::uint32_t>(samples.size() * 2));
    for (auto s : samples) put16(body, static_cast<std::uint16_t>(s));
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

TEST(WavFile, ReadsSixteenBitPcmAsMonoSamples) {
    test::TempHome home;
    const auto mono = home.path() / "mono.wav";
    // Samples are divided by 32768, so -32768 gives exactly -1 and 32767 stays just under 1. These
    // quotients are exact in a float, so plain equality holds.
    test::write_all(mono, wav({}, {0, 16384, -32768, 32767}));
    EXPECT_EQ(read_wav_mono(mono), (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));

    const auto stereo = home.path() / "stereo.wav";
    Format two;
    two.channels = 2;
    // Interleaved left and right are averaged: (16384 + 0) / 2 = 8192, which reads as 0.25.
    test::write_all(stereo, wav(two, {16384, 0, -16384, -16384}));
    EXPECT_EQ(read_wav_mono(stereo), (std::vector<float>{0.25f, -0.5f}));
}

TEST(WavFile, RefusesWhatItCannotReadWithTheReason) {
    test::TempHome home;
    Format rate;
    rate.rate = 22050;
    Format bits;
    bits.bits = 8;
    Format floats;
    floats.tag = 3;
    floats.bits = 32;
    // "no data" keeps 36 bytes: 8 of RIFF header, 4 of "WAVE" and 24 of the fmt chunk, so the file
    // ends before the samples' chunk.
    const struct {
        const char* name;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"rate", wav(rate, {1, 2}), "is 22050 Hz, not 16000 Hz; convert it with: sox"},
        {"8-bit", wav(bits, {1, 2}), "is not 16-bit PCM"},
        {"float", wav(floats, {1, 2}), "is not 16-bit PCM"},
        {"text", "hello, not audio at all", "is not a WAV file"},
        {"no data", wav({}, {}).substr(0, 36), "holds no samples"},
    };
    for (const auto& c : cases) {
        const auto path = home.path() / (std::string(c.name) + ".wav");
        test::write_all(path, c.bytes);
        try {
            read_wav_mono(path);
            ADD_FAILURE() << c.name << " was read";
        } catch (const WavError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(read_wav_mono(home.path() / "absent.wav"), WavError);
}

}  // namespace
}  // namespace qm
