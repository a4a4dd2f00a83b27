#pragma once
// Watching file descriptors on the main loop: the key monitor reads its keyboards and its
// X connection through this, so tests can drive it with their own loop.
#include <functional>
#include <memory>

namespace murmurly {

// Watching stops when the handle is destroyed (also from inside its own callback).
class DescriptorWatch {
public:
    virtual ~DescriptorWatch() = default;
};

class DescriptorWatching {
public:
    virtual ~DescriptorWatching() = default;
    // Calls onReadable on the main loop whenever fd has data, has hung up or failed, until
    // the handle goes away. nullptr when the descriptor cannot be registered.
    virtual std::unique_ptr<DescriptorWatch> watch(int fd, std::function<void()> onReadable) = 0;
};

// The application's watcher: a socket notifier on the Qt event loop of the calling thread.
class QtDescriptorWatcher : public DescriptorWatching {
public:
    // Holds no state: each watch owns its notifier (no Qt type appears here).
    std::unique_ptr<DescriptorWatch> watch(int fd, std::function<void()> onReadable) override;
};

}  // namespace murmurly
