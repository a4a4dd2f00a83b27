#pragma once
// Keyboards made of pipes that carry `struct input_event` records, and a poll(2) loop that
// plays the main loop's descriptor watcher, so the key monitor's reading code runs on
// descriptors a test controls.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux/evdev/descriptor_watcher.h"
#include "linux/evdev/keyboard_devices.h"

namespace murmurly::testing {

class PipeKeyboards : public KeyboardDeviceProviding {
public:
    struct Keyboard {
        std::set<int> keys;  // the key codes it reports
        int readEnd = -1, writeEnd = -1;
        bool plugged = true;
    };

    // Device-level outcomes a scan reports besides the pipe keyboards.
    int unreadable = 0, readableWithoutKey = 0, unusable = 0;

    PipeKeyboards() { pipeOrThrow(hotplug_); }
    ~PipeKeyboards() override {
        for (auto& [id, k] : keyboards_) closeKeyboard(k);
        ::close(hotplug_[0]);
        ::close(hotplug_[1]);
    }

    // A keyboard present from the start (plugged = false: it appears only through plug()).
    void add(const std::string& id, std::set<int> keys, bool plugged = true) {
        Keyboard k;
        k.keys = std::move(keys);
        k.plugged = plugged;
        int ends[2];
        pipeOrThrow(ends);
        k.readEnd = ends[0];
        k.writeEnd = ends[1];
        keyboards_[id] = k;
    }

    // Writes one key record and the report that ends it.
    void key(const std::string& id, int code, int value) {
        input_event records[2] = {};
        records[0].type = EV_KEY;
        records[0].code = static_cast<unsigned short>(code);
        records[0].value = value;
        records[1].type = EV_SYN;
        records[1].code = SYN_REPORT;
        writeAll(keyboards_.at(id).writeEnd, records, sizeof records);
    }
    void raw(const std::string& id, const void* bytes, size_t size) { writeAll(keyboards_.at(id).writeEnd, bytes, size); }

    // The device vanishes: its readers see end of file (as a read of an unplugged device fails).
    void unplugSilently(const std::string& id) {
        auto& k = keyboards_.at(id);
        ::close(k.writeEnd);
        k.writeEnd = -1;
        k.plugged = false;
    }
    // udev announces the removal; the descriptor itself stays quiet.
    void announceRemoval(const std::string& id) {
        keyboards_.at(id).plugged = false;
        pendingRemoved_.push_back(id);
        signal();
    }
    void plug(const std::string& id) {
        keyboards_.at(id).plugged = true;
        pendingAdded_.push_back(id);
        signal();
    }

    bool hotplugRunning() const { return hotplugRunning_; }
    int scans() const { return scans_; }

    KeyboardScan openKeyboards(int keyCode) override {
        ++scans_;
        KeyboardScan scan;
        scan.unreadable = unreadable;
        scan.readableWithoutKey = readableWithoutKey;
        scan.unusable = unusable;
        for (auto& [id, k] : keyboards_) {
            if (!k.plugged) continue;
            if (k.keys.count(keyCode))
                scan.keyboards.push_back(open(id, k));
            else
                ++scan.readableWithoutKey;
        }
        return scan;
    }
    int startHotplug() override {
        hotplugRunning_ = true;
        return hotplug_[0];
    }
    KeyboardChanges readHotplug(int keyCode) override {
        char buffer[64];
        while (::read(hotplug_[0], buffer, sizeof buffer) > 0) {
        }
        KeyboardChanges changes;
        changes.removed = std::move(pendingRemoved_);
        for (auto& id : pendingAdded_) {
            auto& k = keyboards_.at(id);
            if (k.keys.count(keyCode)) changes.added.push_back(open(id, k));
        }
        pendingRemoved_.clear();
        pendingAdded_.clear();
        return changes;
    }
    void stopHotplug() override { hotplugRunning_ = false; }

private:
    static void pipeOrThrow(int ends[2]) {
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    }
    static void writeAll(int fd, const void* bytes, size_t size) {
        if (::write(fd, bytes, size) != static_cast<ssize_t>(size)) throw std::runtime_error("write");
    }
    void signal() {
        char byte = 1;
        writeAll(hotplug_[1], &byte, 1);
    }
    // Like opening a device node: a descriptor of its own that sees only what comes next.
    static OpenedKeyboard open(const std::string& id, Keyboard& k) {
        char buffer[256];
        while (::read(k.readEnd, buffer, sizeof buffer) > 0) {
        }
        return {id, ::fcntl(k.readEnd, F_DUPFD_CLOEXEC, 0)};
    }
    static void closeKeyboard(Keyboard& k) {
        if (k.readEnd >= 0) ::close(k.readEnd);
        if (k.writeEnd >= 0) ::close(k.writeEnd);
    }

    std::map<std::string, Keyboard> keyboards_;
    int hotplug_[2] = {-1, -1};
    bool hotplugRunning_ = false;
    int scans_ = 0;
    std::vector<std::string> pendingRemoved_, pendingAdded_;
};

// The main loop of a test: pump() runs the callbacks of readable descriptors until none is.
class PollWatcher : public DescriptorWatching {
public:
    bool refuse = false;  // every registration fails
    int refuseAfter = -1; // registrations that succeed before the rest fail (-1: no limit)

    std::unique_ptr<DescriptorWatch> watch(int fd, std::function<void()> onReadable) override {
        if (refuse || refuseAfter == 0) return nullptr;
        if (refuseAfter > 0) --refuseAfter;
        auto entry = std::make_shared<Entry>(Entry{fd, std::move(onReadable), true});
        entries_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    size_t watching() {
        prune();
        return entries_.size();
    }

    // Returns false when the descriptors stay readable (a callback that does not drain).
    bool pump() {
        for (int round = 0; round < 1000; ++round) {
            prune();
            std::vector<pollfd> fds;
            auto entries = entries_;
            for (auto& e : entries) fds.push_back({e->fd, POLLIN, 0});
            if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return true;
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents && entries[i]->alive) entries[i]->callback();
        }
        return false;
    }

private:
    struct Entry {
        int fd;
        std::function<void()> callback;
        bool alive;
    };
    struct Handle : DescriptorWatch {
        explicit Handle(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
        ~Handle() override { entry->alive = false; }
        std::shared_ptr<Entry> entry;
    };
    void prune() { std::erase_if(entries_, [](auto& e) { return !e->alive; }); }

    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace murmurly::testing
