#pragma once
// The tray application: single instance, composition root, event loop.
namespace murmurly {

// Runs Murmurly until it quits; returns the process's exit status.
int runApplication(int argc, char** argv);

}  // namespace murmurly
