#pragma once
// Any audio file FFmpeg reads (the recordings are AAC in .m4a) as 16 kHz mono samples, the
// form speech models take.
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace murmurly {

class AudioDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Samples in [-1, 1], channels averaged. A missing or unreadable file throws
// std::system_error; a file that holds no decodable sound, AudioDecodeError.
std::vector<float> decodeAudioFile16kMono(const std::filesystem::path& file);

}  // namespace murmurly
