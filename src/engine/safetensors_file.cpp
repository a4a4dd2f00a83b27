/*
 * Maps a safetensors file read-only and indexes its tensors by name without copying their data.
 * The constructor reads the 8-byte header length, parses the JSON header and checks each entry
 * before storing a view of its bytes. Those views point into the mapping, so they must not be used
 * after the SafetensorsFile is gone. halfToFloat and bfloat16ToFloat widen single 16-bit values to
 * float.
 */
#include "safetensors_file.h"

#include "engine_error.h"

#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murmurly::engine {

namespace {

// Bounds the work a damaged length field can cause before any JSON is parsed.
constexpr std::size_t kMaxHeaderBytes = 100u * 1024u * 1024u;

// Whatever is not F32 counts as two bytes, so a type of another width would need its own case
// here.
std::size_t elementSize(TensorType type) { return type == TensorType::F32 ? 4 : 2; }

[[noreturn]] void malformed(const std::filesystem::path& path, const std::string& why) {
    throw EngineError("The model file " + path.filename().string() + " is damaged: " + why + ".");
}

}  // namespace

// An empty shape is a scalar and gives 1; an extent of zero gives 0.
std::int64_t TensorView::elementCount() const {
    std::int64_t count = 1;
    for (auto extent : shape) count *= extent;
    return count;
}

// Rebuilds the bits of a 32-bit float: the exponent bias moves from 15 to 127 and the mantissa up
// by 13 bits. 0x3c00 has exponent 15, which becomes 127, so the result is 1.0. Infinity and NaN
// keep an exponent of all ones.
float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = (half & 0x8000u) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1fu;
    std::uint32_t mantissa = half & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // A subnormal has no implicit leading one, so the mantissa is shifted until bit 10 is
            // set, and the exponent drops by one per shift. 0x0001 takes ten shifts, from 113 to
            // 103, which is 2^-24.
            exponent = 127 - 15 + 1;
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
        }
    } else if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A bfloat16 is the upper half of a 32-bit float, so a shift is the whole conversion: 0x3f80
// becomes 0x3f800000, which is 1.0.
float bfloat16ToFloat(std::uint16_t value) {
    const std::uint32_t bits = std::uint32_t(value) << 16;
    float result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EngineError("The model file " + path.filename().string() + " cannot be opened.");
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw EngineError("The model file " + path.filename().string() + " cannot be opened.");
    }
    size_ = std::size_t(info.st_size);
    // Must precede the read of the length field, and keeps size_ - 8 below from wrapping around.
    if (size_ < 8) {
        ::close(fd);
        malformed(path, "it is too short");
    }
    // The mapping stays valid after the descriptor is closed.
    mapping_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw EngineError("The model file " + path.filename().string() + " cannot be mapped into memory.");
    }
    // A constructor that throws never gets its destructor run, so the handler below has to release
    // the mapping itself.
    try {
        const auto* base = static_cast<const std::byte*>(mapping_);
        std::uint64_t headerSize = 0;
        // The length is little-endian, so the bytes are taken from the last to the first: 10 01
        // followed by six zeros is 0x110, or 272.
        for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | std::uint64_t(base[i]);
        if (headerSize > kMaxHeaderBytes || headerSize > size_ - 8) malformed(path, "its header is cut off");
        const auto header = nlohmann::json::parse(reinterpret_cast<const char*>(base + 8),
                                                  reinterpret_cast<const char*>(base + 8 + headerSize),
                                                  nullptr, false);
        if (!header.is_object()) malformed(path, "its header is not JSON");
        // The offsets in the header count from here, not from the start of the file.
        const std::byte* data = base + 8 + headerSize;
        const std::size_t dataSize = size_ - 8 - headerSize;
        for (const auto& [name, entry] : header.items()) {
            if (name == "__metadata__") continue;
            if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
                !entry.contains("data_offsets"))
                malformed(path, "tensor " + name + " has no type, shape or place");
            const auto dtype = entry["dtype"].get<std::string>();
            TensorView view;
            if (dtype == "F32")
                view.type = TensorType::F32;
            else if (dtype == "F16")
                view.type = TensorType::F16;
            else if (dtype == "BF16")
                view.type = TensorType::BF16;
            else
                throw EngineError("This model's architecture is not supported: tensor " + name + " is stored as " +
                                  dtype + ".");
            for (const auto& extent : entry["shape"]) {
                if (!extent.is_number_integer() || extent.get<std::int64_t>() < 0)
                    malformed(path, "tensor " + name + " has a bad shape");
                view.shape.push_back(extent.get<std::int64_t>());
            }
            const auto& offsets = entry["data_offsets"];
            if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
                !offsets[1].is_number_unsigned())
                malformed(path, "tensor " + name + " has bad offsets");
            const auto begin = offsets[0].get<std::uint64_t>();
            const auto end = offsets[1].get<std::uint64_t>();
            // begin > end is tested first so that the subtraction cannot wrap. An F16 tensor of
            // shape [2, 3] must span exactly 6 * 2 = 12 bytes.
            if (begin > end || end > dataSize ||
                end - begin != std::uint64_t(view.elementCount()) * elementSize(view.type))
                malformed(path, "tensor " + name + " lies outside the file");
            // Tests the real address, so the header length counts as well as the offset: with a
            // header of 1002 bytes and begin 12, the tensor starts at byte 1022 of the
            // page-aligned mapping and is refused.
            if (view.type == TensorType::F32 && (reinterpret_cast<std::uintptr_t>(data + begin) % 4) != 0)
                malformed(path, "tensor " + name + " is not aligned");
            view.bytes = std::span<const std::byte>(data + begin, end - begin);
            tensors_.emplace(name, std::move(view));
        }
    } catch (...) {
        ::munmap(mapping_, size_);
        mapping_ = nullptr;
        throw;
    }
}

SafetensorsFile::~SafetensorsFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

// The reference points into tensors_ and lives as long as this object. A missing name is reported
// as an unsupported model, not as a damaged file.
const TensorView& SafetensorsFile::tensor(const std::string& name) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end())
        throw EngineError("This model's architecture is not supported: it has no tensor " + name + ".");
    return found->second;
}

}  // namespace murmurly::engine
