/*
 * Maps a safetensors file read-only and serves its tensors as bytes or floats. The header is
 * parsed once, on construction: every entry is checked for type, shape and byte range, its offsets
 * are made absolute, and the list is sorted by name for binary search. Float access then returns a
 * view of the mapping where it can and otherwise fills storage the caller provides. Views end with
 * the file object, so a user of them has to keep it alive.
 */
#include "whisper/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json_limits.h"
#include "whisper/model_error.h"

namespace qm::whisper {

namespace {

struct DTypeSize {
    std::string_view name;
    DType dtype;
    std::uint64_t size;
};

// Types marked Other are listed with their sizes so that a file holding them still parses and has
// its ranges checked; only floats() refuses them.
constexpr DTypeSize kDTypes[] = {
    {"F32", DType::F32, 4},   {"F16", DType::F16, 2},   {"BF16", DType::BF16, 2},
    {"F64", DType::Other, 8}, {"I64", DType::Other, 8}, {"U64", DType::Other, 8},
    {"I32", DType::Other, 4}, {"U32", DType::Other, 4}, {"I16", DType::Other, 2},
    {"U16", DType::Other, 2}, {"I8", DType::Other, 1},  {"U8", DType::Other, 1},
    {"BOOL", DType::Other, 1}, {"F8_E4M3", DType::Other, 1}, {"F8_E5M2", DType::Other, 1},
};

[[noreturn]] void fail(const std::string& what) { throw ModelError("safetensors: " + what); }

// The length is stored lowest byte first, so the loop starts at the highest, b[7]. The bytes 10 01
// 00 ... in hex give 0x110 = 272, whatever the host's byte order.
std::uint64_t read_u64_le(std::span<const std::byte> b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
    return v;
}

// Negative numbers and fractions are not unsigned in the parser's terms and end here.
std::uint64_t read_offset(const nlohmann::json& v, const std::string& name) {
    if (!v.is_number_unsigned()) fail("tensor " + name + ": data_offsets are not unsigned integers");
    return v.get<std::uint64_t>();
}

// Checks one header entry against the size of the data section. The offsets it returns still count
// from the start of that section; the caller shifts them.
TensorInfo read_tensor(const std::string& name, const nlohmann::json& entry, std::uint64_t data_size) {
    if (!entry.is_object()) fail("tensor " + name + ": not an object");
    TensorInfo t;
    t.name = name;
    const auto dtype = entry.find("dtype");
    if (dtype == entry.end() || !dtype->is_string()) fail("tensor " + name + ": no dtype");
    t.dtype_name = dtype->get<std::string>();
    const auto known = std::find_if(std::begin(kDTypes), std::end(kDTypes),
                                    [&](const DTypeSize& d) { return d.name == t.dtype_name; });
    if (known == std::end(kDTypes)) fail("tensor " + name + ": unknown dtype \"" + t.dtype_name + "\"");
    t.dtype = known->dtype;

    const auto shape = entry.find("shape");
    if (shape == entry.end() || !shape->is_array()) fail("tensor " + name + ": no shape");
    // Starting at 1 makes an empty shape a scalar with one element, while a dimension of 0 gives
    // an empty tensor.
    std::uint64_t elements = 1;
    bool overflow = false;
    for (const auto& dim : *shape) {
        if (!dim.is_number_unsigned()) fail("tensor " + name + ": shape holds a non-size");
        const std::uint64_t d = dim.get<std::uint64_t>();
        if (d > static_cast<std::uint64_t>(INT64_MAX)) fail("tensor " + name + ": dimension too large");
        t.shape.push_back(static_cast<std::int64_t>(d));
        // The flag must stick: after a product has wrapped, a later dimension of 0 would bring it
        // back to a harmless-looking 0.
        overflow = overflow || __builtin_mul_overflow(elements, d, &elements);
    }
    std::uint64_t bytes = 0;
    if (overflow || __builtin_mul_overflow(elements, known->size, &bytes)) {
        fail("tensor " + name + ": shape too large");
    }
    t.elements = elements;

    const auto offsets = entry.find("data_offsets");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
        fail("tensor " + name + ": data_offsets is not a pair");
    }
    const std::uint64_t begin = read_offset((*offsets)[0], name);
    const std::uint64_t end = read_offset((*offsets)[1], name);
    // With begin <= end settled here, the subtraction below cannot wrap.
    if (begin > end || end > data_size) {
        fail("tensor " + name + ": data_offsets [" + std::to_string(begin) + ", " +
             std::to_string(end) + "] outside the " + std::to_string(data_size) + " data bytes");
    }
    // The range must match the shape exactly: [2, 3] of F32 needs 24 bytes, no more and no fewer.
    // Readers can then rely on `elements` to stay inside the range.
    if (end - begin != bytes) {
        fail("tensor " + name + ": " + std::to_string(end - begin) + " bytes for a shape of " +
             std::to_string(bytes));
    }
    t.begin = begin;
    t.end = end;
    return t;
}

}  // namespace

// Binary search, so it relies on the list being sorted by name. The pointer leads into that list;
// null means there is no such tensor.
const TensorInfo* SafetensorsHeader::find(std::string_view name) const {
    const auto it = std::lower_bound(tensors.begin(), tensors.end(), name,
                                     [](const TensorInfo& t, std::string_view n) { return t.name < n; });
    return it != tensors.end() && it->name == name ? &*it : nullptr;
}

// `head` holds the start of the file and must contain the whole header, while `file_size` is the
// size of the complete file and bounds the tensor ranges.
SafetensorsHeader parse_safetensors_header(std::span<const std::byte> head, std::uint64_t file_size) {
    if (file_size < 8 || head.size() < 8) fail("file too short for a header length");
    const std::uint64_t length = read_u64_le(head.first(8));
    if (length > kMaxSafetensorsHeader) fail("header length " + std::to_string(length) + " is too large");
    // Written as a subtraction, which cannot wrap since the file has at least 8 bytes; adding 8 to
    // an unchecked length could.
    if (length > file_size - 8) {
        fail("header length " + std::to_string(length) + " runs past the end of the " +
             std::to_string(file_size) + "-byte file");
    }
    if (length > head.size() - 8) fail("header not fully read");
    const std::string_view text(reinterpret_cast<const char*>(head.data() + 8), length);
    // Has to run before the parse, since it limits the nesting the parser is given.
    if (json_nesting_exceeds(text, kMaxJsonNesting)) fail("header nested too deeply");
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        fail("header is not JSON");
    }
    if (!json.is_object()) fail("header is not a JSON object");

    SafetensorsHeader header;
    // The data begins right after the header: a header of 100 bytes puts it at 108. The checks
    // above keep this within the file, so data_size cannot wrap.
    header.data_start = 8 + length;
    const std::uint64_t data_size = file_size - header.data_start;
    for (const auto& [name, entry] : json.items()) {
        // Metadata describes the file and has no dtype, shape or offsets, so read_tensor would
        // reject it.
        if (name == "__metadata__") continue;
        TensorInfo t = read_tensor(name, entry, data_size);
        // Shifted only after the range check, which works on offsets relative to the data section.
        t.begin += header.data_start;
        t.end += header.data_start;
        header.tensors.push_back(std::move(t));
    }
    // Ranges must not overlap (empty tensors occupy nothing).
    std::vector<const TensorInfo*> by_offset;
    // These pointers lead into header.tensors, so the overlap check has to finish before the list
    // is sorted, and the list must not grow meanwhile.
    for (const auto& t : header.tensors) {
        if (t.begin != t.end) by_offset.push_back(&t);
    }
    std::sort(by_offset.begin(), by_offset.end(),
              [](const TensorInfo* a, const TensorInfo* b) { return a->begin < b->begin; });
    // Comparing neighbours is enough: in order of begin, and with no overlap so far, the previous
    // tensor has the furthest end. Ranges that touch, such as [108, 132) and [132, 140), pass, and
    // so do gaps.
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        if (by_offset[i]->begin < by_offset[i - 1]->end) {
            fail("tensors " + by_offset[i - 1]->name + " and " + by_offset[i]->name + " overlap");
        }
    }
    // nlohmann's object keeps its keys sorted, so the list is sorted by name already.
    std::sort(header.tensors.begin(), header.tensors.end(),
              [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
    return header;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ModelError(path.string() + ": " + std::strerror(errno));
    struct stat st {};
    // Opening a directory read-only succeeds, so the file type has to be checked separately.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ModelError(path.string() + ": not a regular file");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0. An empty file skips it and is then reported by the header parser
    // as too short.
    if (size_ > 0) {
        // The mapping outlives the descriptor, which is why the descriptor can be closed before
        // the header is parsed.
        void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            // Saved first, because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw ModelError(path.string() + ": cannot be mapped: " + std::strerror(err));
        }
        data_ = static_cast<const std::byte*>(map);
    }
    ::close(fd);
    try {
        header_ = parse_safetensors_header({data_, size_}, size_);
    } catch (const ModelError& e) {
        // The destructor does not run for an object whose constructor throws, so the mapping is
        // undone by hand.
        if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
        throw ModelError(path.string() + ": " + e.what());
    }
}

SafetensorsFile::~SafetensorsFile() {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

// `tensor` must come from this file's own header: its offsets are absolute here and are not
// checked again.
std::span<const std::byte> SafetensorsFile::bytes(const TensorInfo& tensor) const {
    return {data_ + tensor.begin, static_cast<std::size_t>(tensor.end - tensor.begin)};
}

float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        // The mantissa is carried over, so a NaN stays a NaN and infinity keeps a mantissa of 0.
        bits = sign | 0x7f800000 | (mantissa << 13);  // infinity or NaN
    } else if (exponent != 0) {
        // Half precision biases its exponent by 15 and float by 127, hence the 112. 0x3c00 has
        // exponent 15, which becomes 127, the value 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        // Keeping the sign preserves negative zero.
        bits = sign;
    } else {
        // Subnormal: normalise it.
        exponent = 113;
        // Shifts until the leading one reaches bit 10, which must end because the mantissa is not
        // 0. For 0x0001 that takes ten steps, taking the exponent from 113 to 103, so the result
        // is 2^-24. The leading one is implicit in a float and is masked off afterwards.
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
    }
    return std::bit_cast<float>(bits);
}

float bfloat16_to_float(std::uint16_t bits) {
    // A bfloat16 is the upper half of a float, so 0x3f80 becomes 0x3f800000, which is 1.0.
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

// A view of the file leaves `storage` untouched, which is how the caller tells the two cases
// apart. Otherwise the result points into `storage` and lasts only as long as its buffer does.
std::span<const float> SafetensorsFile::floats(const TensorInfo& tensor,
                                               std::vector<float>& storage) const {
    const std::span<const std::byte> raw = bytes(tensor);
    const std::size_t n = static_cast<std::size_t>(tensor.elements);
    switch (tensor.dtype) {
        case DType::F32:
            // The mapping starts on a page boundary, so alignment depends on the tensor's offset,
            // and with it on the header's length. A misaligned tensor is copied instead.
            if (reinterpret_cast<std::uintptr_t>(raw.data()) % alignof(float) == 0) {
                return {reinterpret_cast<const float*>(raw.data()), n};
            }
            storage.resize(n);
            std::memcpy(storage.data(), raw.data(), raw.size());
            return storage;
        case DType::F16:
        case DType::BF16: {
            storage.resize(n);
            const bool half = tensor.dtype == DType::F16;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t v;
                // Copied bytewise, since a 16-bit value may lie at an odd address.
                std::memcpy(&v, raw.data() + 2 * i, 2);
                storage[i] = half ? half_to_float(v) : bfloat16_to_float(v);
            }
            return storage;
        }
        case DType::Other:
            break;
    }
    throw ModelError(path_.string() + ": tensor " + tensor.name + " has dtype " + tensor.dtype_name +
                     ", not a float type");
}

}  // namespace qm::whisper
