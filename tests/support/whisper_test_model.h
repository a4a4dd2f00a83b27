#pragma once
// Where the engine's tests find a Whisper model and their 16 kHz clips: MURMURLY_TEST_MODEL_DIR
// when set, otherwise the snapshot that the hub cache's refs/main names (HF_HUB_CACHE, else
// HF_HOME/hub, else ~/.cache/huggingface/hub).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmurly::testing {

inline std::filesystem::path hubCacheFolder() {
    if (const char* cache = std::getenv("HF_HUB_CACHE"); cache != nullptr && *cache != '\0') return cache;
    if (const char* home = std::getenv("HF_HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home) / "hub";
    const char* user = std::getenv("HOME");
    return std::filesystem::path(user != nullptr ? user : "/") / ".cache" / "huggingface" / "hub";
}

// The cached snapshot of a hub repository such as "openai/whisper-tiny", if there is one.
inline std::optional<std::filesystem::path> cachedSnapshot(const std::string& repository) {
    std::string folder = "models--" + repository;
    for (auto at = folder.find('/'); at != std::string::npos; at = folder.find('/')) folder.replace(at, 1, "--");
    const auto root = hubCacheFolder() / folder;
    std::ifstream ref(root / "refs" / "main");
    std::string commit;
    if (!(ref >> commit)) return std::nullopt;
    const auto snapshot = root / "snapshots" / commit;
    if (!std::filesystem::exists(snapshot / "model.safetensors")) return std::nullopt;
    return snapshot;
}

// The folder of the model the engine's suite runs, or nullopt with a sentence in why.
inline std::optional<std::filesystem::path> testModelFolder(const std::string& repository, std::string& why) {
    if (const char* dir = std::getenv("MURMURLY_TEST_MODEL_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (auto snapshot = cachedSnapshot(repository)) return snapshot;
    why = repository + " is not in the hub cache (" + hubCacheFolder().string() +
          "); download it (murmurly model download " + repository + ") or set MURMURLY_TEST_MODEL_DIR";
    return std::nullopt;
}

// The samples of a 16-bit mono PCM WAV file as floats in [-1, 1).
inline std::vector<float> readWav16(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    auto u32 = [&] {
        unsigned char b[4];
        in.read(reinterpret_cast<char*>(b), 4);
        return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    };
    char tag[5] = {};
    in.read(tag, 4);
    if (std::string(tag) != "RIFF") throw std::runtime_error(path.string() + " is not a WAV file");
    u32();
    in.read(tag, 4);
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    for (;;) {
        if (!in.read(tag, 4)) throw std::runtime_error(path.string() + " has no data");
        const auto size = u32();
        if (std::string(tag) == "fmt ") {
            std::vector<char> fmt(size);
            in.read(fmt.data(), size);
            channels = std::uint16_t(std::uint8_t(fmt[2]) | std::uint8_t(fmt[3]) << 8);
            rate = std::uint32_t(std::uint8_t(fmt[4])) | std::uint32_t(std::uint8_t(fmt[5])) << 8 |
                   std::uint32_t(std::uint8_t(fmt[6])) << 16;
            bits = std::uint16_t(std::uint8_t(fmt[14]) | std::uint8_t(fmt[15]) << 8);
        } else if (std::string(tag) == "data") {
            if (channels != 1 || bits != 16 || rate != 16000)
                throw std::runtime_error(path.string() + " is not 16 kHz 16-bit mono");
            std::vector<std::int16_t> pcm(size / 2);
            in.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * 2));
            std::vector<float> samples(pcm.size());
            for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = float(pcm[i]) / 32768.0f;
            return samples;
        } else {
            in.seekg(size + (size & 1), std::ios::cur);
        }
    }
}

}  // namespace murmurly::testing
