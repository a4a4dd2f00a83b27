#pragma once
// The start chime.
#include <filesystem>
#include <memory>

#include "core/chiming.h"

namespace murmurly {

// Plays our chime file through libcanberra (the desktop's event sounds, PulseAudio
// backend) under one fixed id, so a new play stops the one still sounding and starts
// again. The file is looked at once, on the first play; when it cannot be loaded (or no
// sound server takes it), every chime is the desktop bell instead.
class SystemChimeService : public Chiming {
public:
    explicit SystemChimeService(std::filesystem::path soundFile);
    ~SystemChimeService() override;

    void playStartChime() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where the start chime is: ../share/murmurly/sounds/murmurly-start.wav beside the
// executable (installed, or copied there in the build tree), else the source tree's copy.
// When neither exists, the first place (the chime then sounds the bell).
std::filesystem::path defaultStartChimePath();

}  // namespace murmurly
