#pragma once
// Streams interleaved float samples into an MPEG-4 AAC file: mono, 44100 Hz, 64 kbit/s,
// fragmented (a fragment a second, written out at once), so that a file cut off early holds
// what was recorded until then.
#include <cstddef>
#include <memory>
#include <string>

#include "core/failure.h"

namespace murmurly {

// Thrown as Failure<EncoderError>; the capture turns it into its own error before it leaves.
struct EncoderError {
    std::string message;
    // The errno of the file's first failed write, where one failed (0 otherwise).
    int writeErrno = 0;

    std::string description() const { return message; }
};

class AacFileEncoder {
public:
    static constexpr int outputRate = 44100;
    static constexpr long bitRate = 64000;

    // Takes ownership of fd, an empty file open for writing, and writes the header.
    // Throws Failure<EncoderError> when the encoder cannot be set up (fd is closed then).
    AacFileEncoder(int fd, int inputRate, int inputChannels);
    ~AacFileEncoder();
    AacFileEncoder(const AacFileEncoder&) = delete;
    AacFileEncoder& operator=(const AacFileEncoder&) = delete;

    // Resamples, mixes down to mono and encodes; false once anything failed (the rest is
    // ignored then).
    bool write(const float* interleaved, std::size_t frames);
    // Drains the encoder, writes the trailer and closes the file. Returns 0, or the errno
    // of the first failure (EIO when FFmpeg failed without one).
    int finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
