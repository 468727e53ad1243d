#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::whisper {

// Element types of a safetensors file. The model reads F32, F16 and BF16; the others are
// known only so that a file holding them is still checked and readable.
enum class DType { F32, F16, BF16, Other };

struct TensorInfo {
    std::string name;
    std::string dtype_name;  // as the header spells it
    DType dtype = DType::Other;
    std::vector<std::int64_t> shape;
    std::uint64_t elements = 0;
    // Byte range inside the file (already offset past the header).
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The parsed header. Every tensor has been checked: a known dtype, a shape whose element
// count times the element size equals its byte range without overflow, a range inside the
// file, no two ranges overlapping.
struct SafetensorsHeader {
    std::uint64_t data_start = 0;
    std::vector<TensorInfo> tensors;  // sorted by name

    const TensorInfo* find(std::string_view name) const;
};

// The largest header accepted: far above any real model's (a few hundred kB), far below
// what a lying length could make us allocate.
inline constexpr std::uint64_t kMaxSafetensorsHeader = 64ull << 20;

// Parses the header of a file of `file_size` bytes whose first bytes are `head` (the whole
// header must be inside `head`). Throws ModelError saying what is wrong.
SafetensorsHeader parse_safetensors_header(std::span<const std::byte> head, std::uint64_t file_size);

// A safetensors file mapped read-only into memory, its header checked on opening.
class SafetensorsFile {
public:
    // Throws ModelError naming the file.
    explicit SafetensorsFile(const std::filesystem::path& path);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const SafetensorsHeader& header() const { return header_; }
    const TensorInfo* find(std::string_view name) const { return header_.find(name); }
    std::span<const std::byte> bytes(const TensorInfo& tensor) const;

    // The tensor as float32: a view into the mapping when it is stored as aligned F32,
    // otherwise converted into `storage` (which then backs the view). Throws ModelError for
    // a dtype that is not a float type.
    std::span<const float> floats(const TensorInfo& tensor, std::vector<float>& storage) const;

private:
    std::filesystem::path path_;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    SafetensorsHeader header_;
};

// Conversions of one element, exposed for the tests.
float half_to_float(std::uint16_t bits);
float bfloat16_to_float(std::uint16_t bits);

}  // namespace qm::whisper
