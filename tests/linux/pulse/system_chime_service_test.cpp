// The chime through the session's PulseAudio (recorded from the null sink's monitor) and
// the bell on the session's X display (seen as XKB bell events).
#include "linux/pulse/system_chime_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/session_helpers.h"

// Xlib last: its macros (None, Bool, ...) clash with names in the headers above.
#include <X11/XKBlib.h>

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// Records what the default sink plays while `act` runs, as 16-bit mono samples.
std::vector<int16_t> record(const std::function<void()>& act) {
    TempDir dir;
    const auto file = (dir.path() / "recording.raw").string();
    {
        Child parec({"parec", "-d", "murmurly_mic.monitor", "--raw", "--format=s16le", "--rate=48000",
                     "--channels=1", "--latency-msec=10"},
                    file);
        std::this_thread::sleep_for(400ms);  // the stream is running
        act();
        std::this_thread::sleep_for(700ms);  // the chime is 120 ms; leave room for latency
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<int16_t> samples;
    int16_t s = 0;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    return samples;
}

double peak(const std::vector<int16_t>& samples) {
    int top = 0;
    for (const int16_t s : samples) top = std::max(top, std::abs(static_cast<int>(s)));
    return top / 32768.0;
}

// Bell events of the X display, counted from a connection of our own.
class BellWatcher {
public:
    BellWatcher() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbQueryExtension(display_, &opcode, &eventBase_, &error, &major, &minor))
            throw std::runtime_error("no XKB");
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
        XSync(display_, False);
    }
    ~BellWatcher() { XCloseDisplay(display_); }

    // Bells rung since the last call; waits until `atLeast` came or a second passed.
    int bells(int atLeast) {
        int count = 0;
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        do {
            XSync(display_, False);
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == eventBase_ && reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbBellNotify)
                    ++count;
            }
            if (count >= atLeast) std::this_thread::sleep_for(100ms);  // and nothing more follows
            else std::this_thread::sleep_for(10ms);
        } while (count < atLeast && std::chrono::steady_clock::now() < deadline);
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == eventBase_ && reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbBellNotify) ++count;
        }
        return count;
    }

private:
    Display* display_;
    int eventBase_ = 0;
};

TEST(SystemChimeService, findsOurChimeFile) {
    const auto path = defaultStartChimePath();
    EXPECT_EQ(path.filename(), "murmurly-start.wav");
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(SystemChimeService, playsTheChimeIntoTheSoundServerAndRestartsItOnReplay) {
    SystemChimeService chime(defaultStartChimePath());
    BellWatcher bells;
    const auto single = record([&] { chime.playStartChime(); });
    const double singlePeak = peak(single);
    EXPECT_GT(singlePeak, 0.05) << "the chime did not reach the sink";

    // Ten plays at once: each stops the one before, so they never pile up into one loud sound.
    const auto burst = record([&] {
        for (int i = 0; i < 10; ++i) chime.playStartChime();
    });
    EXPECT_GT(peak(burst), 0.05);
    EXPECT_LT(peak(burst), singlePeak * 1.5);
    EXPECT_EQ(bells.bells(0), 0);
}

TEST(SystemChimeService, ringsTheBellWhenTheSoundCannotBeLoadedAndLooksOnlyOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::filesystem::path&) {}},
        {"not a sound", [](const std::filesystem::path& p) { std::ofstream(p) << "this is not audio at all"; }},
        {"a directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "chime.wav";
        c.make(file);
        SystemChimeService chime(file);
        BellWatcher bells;
        const auto heard = record([&] {
            chime.playStartChime();
            chime.playStartChime();
        });
        EXPECT_EQ(bells.bells(2), 2);
        EXPECT_LT(peak(heard), 0.01);  // and no sound

        // A good file appearing later is not looked for again.
        std::filesystem::remove_all(file);
        std::filesystem::copy_file(defaultStartChimePath(), file);
        chime.playStartChime();
        EXPECT_EQ(bells.bells(1), 1);
    }
}

}  // namespace
}  // namespace murmurly::testing
