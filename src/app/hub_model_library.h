#pragma once
// The models of the hub's cache and the folders the user chose, and downloads on a thread
// of its own (one at a time), stopped and joined when the library goes.
#include <atomic>
#include <memory>
#include <mutex>

#include "core/model_library.h"
#include "core/owned_thread.h"
#include "linux/http/model_hub.h"

namespace murmurly {

class HubModelLibrary : public ModelLibrary {
public:
    explicit HubModelLibrary(HubPlace place);
    ~HubModelLibrary() override;

    bool isAvailable(const std::string& model) override;
    bool download(const std::string& repository, std::function<void(std::uint64_t, std::uint64_t)> progress,
                  std::function<void(std::exception_ptr)> done) override;
    void cancel() override;

private:
    HubPlace place_;
    std::mutex mutex_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    OwnedThread thread_;
};

}  // namespace murmurly
