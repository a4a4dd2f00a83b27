#pragma once
// Running a piece of work on the GUI thread from any thread.
#include <chrono>
#include <functional>

namespace murmurly {

// Whether there is a GUI application (and so a clipboard) in this process.
bool hasGuiApplication();

// Runs job on the GUI thread: at once when called there, else queued behind the events
// already waiting, and waits for it at most `wait`. True when it ran within that time; a job
// that is late still runs later, so it must own what it uses. False without a GUI
// application (nothing runs then).
bool runOnGuiThread(std::function<void()> job, std::chrono::milliseconds wait);

}  // namespace murmurly
