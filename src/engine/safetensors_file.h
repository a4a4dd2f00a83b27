#pragma once
// A safetensors file memory-mapped read-only: the JSON header is parsed once, each tensor is a
// view into the mapping. F32 tensors are used in place; F16 and BF16 are converted on request.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace murmurly::engine {

enum class TensorType { F32, F16, BF16 };

struct TensorView {
    TensorType type = TensorType::F32;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;

    std::int64_t elementCount() const;
};

class SafetensorsFile {
public:
    // Throws EngineError when the file cannot be opened or its header is malformed.
    explicit SafetensorsFile(const std::filesystem::path& path);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    bool contains(const std::string& name) const { return tensors_.contains(name); }
    // Throws EngineError naming the tensor when it is absent.
    const TensorView& tensor(const std::string& name) const;
    const std::map<std::string, TensorView>& tensors() const { return tensors_; }
    std::size_t mappedBytes() const { return size_; }

private:
    void* mapping_ = nullptr;
    std::size_t size_ = 0;
    std::map<std::string, TensorView> tensors_;
};

// IEEE half and bfloat16 to float.
float halfToFloat(std::uint16_t half);
float bfloat16ToFloat(std::uint16_t value);

}  // namespace murmurly::engine
