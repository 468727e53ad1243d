// The safetensors reader: a valid file maps to checked views; every kind of broken or
// hostile file is a ModelError that says what is wrong, never a crash or a read outside.
#include "whisper/safetensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/files.h"
#include "support/temp_home.h"
#include "whisper/model_error.h"
#include "whisper_files.h"

namespace qm::whisper {
namespace {

namespace fs = std::filesystem;

// The length is a separate argument so that a case can state one that does not match the header.
// The shifts write it little-endian whatever the host's byte order: 4000, which is 0x0fa0, becomes
// a0 0f and six zero bytes.
std::string with_header(const std::string& header, const std::string& data, std::uint64_t length) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return out + header + data;
}
// States the true length, so a case built with it passes the length checks and is judged on its
// JSON or its tensor entries.
std::string with_header(const std::string& header, const std::string& data) {
    return with_header(header, data, header.size());
}

TEST(Safetensors, AValidFileGivesItsTensorsAsFloats) {
    const test::TempHome home;
    const fs::path path = home.path() / "ok.safetensors";
    // The F16 and BF16 values are exact in those types, so they can be compared with ==. 65504 is
    // the largest finite half. A dimension of 0 gives a tensor of no bytes, which is still a valid
    // entry.
    std::map<std::string, test::TestTensor> tensors = {
        {"a", {{2, 3}, {1, 2, 3, 4, 5, 6}}},
        {"half", {{3}, {0.5f, -2.0f, 65504.0f}, "F16"}},
        {"brain", {{2}, {1.5f, -3.0f}, "BF16"}},
        {"empty", {{0, 4}, {}}},
    };
    test::write_all(path, test::safetensors_bytes(tensors));
    const SafetensorsFile file(path);
    // The writer also puts a "__metadata__" entry in the header; it must not be counted as a
    // tensor.
    ASSERT_EQ(file.header().tensors.size(), 4u);
    std::vector<float> storage;
    const TensorInfo* a = file.find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->shape, (std::vector<std::int64_t>{2, 3}));
    const auto values = file.floats(*a, storage);
    EXPECT_EQ(std::vector<float>(values.begin(), values.end()), tensors["a"].values);
    EXPECT_TRUE(storage.empty()) << "F32 is read in place";
    for (const char* name : {"half", "brain"}) {
        // Both conversions share one storage buffer, so each result is compared before the next
        // call can overwrite it.
        const auto converted = file.floats(*file.find(name), storage);
        EXPECT_EQ(std::vector<float>(converted.begin(), converted.end()), tensors[name].values) << name;
    }
    EXPECT_EQ(file.find("missing"), nullptr);
}

TEST(Safetensors, HalfAndBfloat16ConvertEveryKindOfValue) {
    struct Case {
        std::uint16_t bits;
        bool bf16;
        float want;
    };
    // The halves cover the subnormal range from its smallest value, 2^-24, to its largest, 1023 *
    // 2^-24, then the largest normal value. A bfloat16 is the top half of a float: 0xc2f7 has its
    // sign bit set, exponent 133 - 127 = 6 and mantissa 119/128, so it is -(1 + 119/128) * 64 =
    // -123.5.
    const Case cases[] = {
        {0x3c00, false, 1.0f},          {0xc000, false, -2.0f},         {0x0001, false, std::ldexp(1.0f, -24)},
        {0x03ff, false, std::ldexp(1023.0f, -24)}, {0x7bff, false, 65504.0f}, {0x8000, false, -0.0f},
        {0x7c00, false, INFINITY},      {0x3f80, true, 1.0f},           {0xc2f7, true, -123.5f},
        {0xff80, true, -INFINITY},
    };
    for (const Case& c : cases) {
        const float got = c.bf16 ? bfloat16_to_float(c.bits) : half_to_float(c.bits);
        EXPECT_EQ(got, c.want) << std::hex << c.bits;
        // 0.0f == -0.0f holds, so the comparison above would miss a lost sign.
        EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << std::hex << c.bits;
    }
    // NaN compares unequal even to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
    EXPECT_TRUE(std::isnan(bfloat16_to_float(0x7fc1)));
}

TEST(Safetensors, BrokenOrHostileFilesAreRefusedWithTheReason) {
    const std::string eight(8, 'x');
    const std::string sixteen(16, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        // A fragment that the message must contain, not the whole message.
        const char* reason;
    };
    // Several rows aim at arithmetic that wraps. A length of ~0 plus the 8 bytes before the header
    // is 7 in 64 bits, and 4294967296 squared is 2^64, which wraps to 0; a check made after the
    // sum or product would see a small number. The shape [3] of F32 needs 12 bytes and its offsets
    // give 8.
    const Case cases[] = {
        {"empty file", "", "too short"},
        {"truncated length", std::string(5, '\0'), "too short"},
        {"header length past the end", with_header("{}", "", 4000), "past the end"},
        {"huge header length", with_header("{}", "", 1ull << 62), "too large"},
        {"length that wraps", with_header("{}", "", ~0ull), "too large"},
        {"not JSON", with_header("{\"a\": [", ""), "not JSON"},
        {"not an object", with_header("[1, 2]", ""), "not a JSON object"},
        {"deeply nested", with_header(std::string(5000, '[') + std::string(5000, ']'), ""), "nested"},
        {"unknown dtype", with_header(R"({"t":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", eight), "unknown dtype"},
        {"no shape", with_header(R"({"t":{"dtype":"F32","data_offsets":[0,8]}})", eight), "no shape"},
        {"negative dimension", with_header(R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight), "non-size"},
        {"shape larger than the bytes", with_header(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight), "8 bytes for a shape of 12"},
        {"shape whose size overflows", with_header(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", eight), "too large"},
        {"offsets outside the file", with_header(R"({"t":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight), "outside"},
        {"offsets reversed", with_header(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight), "outside"},
        {"offsets not a pair", with_header(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0]}})", eight), "not a pair"},
        {"offset not a number", with_header(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":["0",8]}})", eight), "unsigned"},
        {"overlapping tensors",
         with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", sixteen),
         "overlap"},
        {"entry not an object", with_header(R"({"t":7})", ""), "not an object"},
    };
    const test::TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = home.path() / "bad.safetensors";
        test::write_all(path, c.bytes);
        // Only ModelError is caught; an exception of another type leaves the loop and fails the
        // test. The constructor alone must refuse the file, since no tensor is asked for.
        try {
            const SafetensorsFile file(path);
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            // The message must also name the file, so that a user with several models knows which
            // one is broken.
            EXPECT_NE(std::string(e.what()).find("bad.safetensors"), std::string::npos) << e.what();
        }
    }
}

TEST(Safetensors, ANonFloatTensorIsReadableOnlyAsBytes) {
    const test::TempHome home;
    const fs::path path = home.path() / "ints.safetensors";
    // Two 4-byte integers match the 8 bytes exactly, so the file loads and the dtype is the only
    // ground floats() has to refuse.
    test::write_all(path, with_header(R"({"ids":{"dtype":"I32","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\1')));
    const SafetensorsFile file(path);
    const TensorInfo* ids = file.find("ids");
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(file.bytes(*ids).size(), 8u);
    std::vector<float> storage;
    EXPECT_THROW(file.floats(*ids, storage), ModelError);
    EXPECT_THROW(SafetensorsFile(home.path() / "absent.safetensors"), ModelError);
}

}  // namespace
}  // namespace qm::whisper
