#pragma once
// Any audio file FFmpeg reads (the recordings are AAC in .m4a) as 16 kHz mono samples, the
// form speech models take.
#include <filesystem>
#include <string>

#include "core/failure.h"
#include <vector>

namespace murmurly {

// A file that holds no decodable sound, thrown as Failure<AudioDecodeError>; the description
// names the file and what is wrong with it.
struct AudioDecodeError {
    std::string message;

    std::string description() const { return message; }
};

// Samples in [-1, 1], channels averaged. A missing or unreadable file throws
// std::system_error; a file that holds no decodable sound, Failure<AudioDecodeError>.
std::vector<float> decodeAudioFile16kMono(const std::filesystem::path& file);

}  // namespace murmurly
