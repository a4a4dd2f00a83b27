#pragma once
// The start chime, as the controller plays it.

namespace murmurly {

class Chiming {
public:
    virtual ~Chiming() = default;
    // Plays the start sound from its beginning (stopping one still playing); the bell
    // when the sound cannot be loaded. Main thread.
    virtual void playStartChime() = 0;
};

}  // namespace murmurly
