// Any bytes as a safetensors file: the header reader either refuses them with ModelError or
// returns tensors whose byte ranges lie inside the file, match their shapes and dtypes, and
// do not overlap.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "whisper/model_error.h"
#include "whisper/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    try {
        const qm::whisper::SafetensorsHeader header = qm::whisper::parse_safetensors_header(file, size);
        if (header.data_start < 8 || header.data_start > size) __builtin_trap();
        std::vector<const qm::whisper::TensorInfo*> ranges;
        for (const auto& t : header.tensors) {
            if (t.begin < header.data_start || t.begin > t.end || t.end > size) __builtin_trap();
            std::uint64_t elements = 1;
            for (const auto d : t.shape) {
                if (d < 0) __builtin_trap();
                elements *= static_cast<std::uint64_t>(d);
            }
            if (elements != t.elements) __builtin_trap();
            if (t.dtype == qm::whisper::DType::F32 && t.end - t.begin != 4 * elements) __builtin_trap();
            if (t.dtype != qm::whisper::DType::F32 && t.dtype != qm::whisper::DType::Other &&
                t.end - t.begin != 2 * elements) {
                __builtin_trap();
            }
            // Reading every byte of the range must stay inside the input (ASan watches).
            volatile unsigned char sum = 0;
            for (std::uint64_t i = t.begin; i < t.end; ++i) sum = sum + data[i];
            if (t.begin != t.end) ranges.push_back(&t);
            if (header.find(t.name) != &t) __builtin_trap();
        }
        std::sort(ranges.begin(), ranges.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i]->begin < ranges[i - 1]->end) __builtin_trap();
        }
    } catch (const qm::whisper::ModelError&) {
    }
    return 0;
}
