/*
 * Plays a short sound through libcanberra when recording starts, or rings the X11 bell when that
 * sound cannot be used. The first playStartChime() checks the file and opens the canberra context;
 * the outcome is kept in Impl::sound, so later calls go straight to play() or bell(). Once the
 * state is failed it stays so for the life of the object. The bell has its own display connection,
 * opened only when first needed.
 */
#include "linux/pulse/system_chime_service.h"

#include <X11/Xlib.h>
#include <canberra.h>

#include <array>
#include <cstring>
#include <fstream>

#include "core/app_identity.h"
#include "linux/x11/x11_connection.h"

namespace murmurly {

namespace {

// The one playback id of the chime: canberra cancels by id.
constexpr uint32_t kChimeId = 1;
constexpr char kChimeFileName[] = "murmurly-start.wav";

// A file canberra can decode: RIFF/WAVE or Ogg.
bool looksLikeSoundFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 12> head{};
    if (!in.read(head.data(), head.size())) return false;
    // Bytes 4 to 7 hold the RIFF size, which differs per file and is not compared. A file shorter
    // than 12 bytes has already failed the read.
    const bool wave = std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WAVE", 4) == 0;
    const bool ogg = std::memcmp(head.data(), "OggS", 4) == 0;
    return wave || ogg;
}

}  // namespace

struct SystemChimeService::Impl {
    enum class Sound { notLoaded, loaded, failed };

    std::filesystem::path soundFile;
    Sound sound = Sound::notLoaded;
    ca_context* context = nullptr;
    Display* bellDisplay = nullptr;  // opened on the first bell
    bool bellDisplayTried = false;

    ~Impl() {
        if (context) ca_context_destroy(context);
        if (bellDisplay) XCloseDisplay(bellDisplay);
    }

    // The first play decides, once, whether there is a chime to play.
    void load() {
        // Set first, so that each early return below leaves the bell as the choice.
        sound = Sound::failed;
        if (!looksLikeSoundFile(soundFile)) return;
        if (ca_context_create(&context) != CA_SUCCESS) return;
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, kApplicationName, CA_PROP_APPLICATION_ID,
                                kBundleIdentifier, nullptr);
        if (ca_context_open(context) != CA_SUCCESS) {
            ca_context_destroy(context);
            // Cleared because the destructor would otherwise destroy the context a second time.
            context = nullptr;
            return;
        }
        sound = Sound::loaded;
    }

    void play() {
        // A replay under the same id does not stop the earlier one by itself.
        ca_context_cancel(context, kChimeId);
        const int result = ca_context_play(context, kChimeId, CA_PROP_MEDIA_FILENAME, soundFile.c_str(),
                                           CA_PROP_MEDIA_ROLE, "event", CA_PROP_EVENT_DESCRIPTION,
                                           "Recording started", nullptr);
        // Only errors that concern the file itself switch to the bell. After any other error this
        // chime stays silent, the state remains loaded and the next call tries again.
        if (result == CA_ERROR_NOTFOUND || result == CA_ERROR_CORRUPT || result == CA_ERROR_NOTSUPPORTED ||
            result == CA_ERROR_ACCESS) {
            // The file went away or cannot be decoded: from now on, the bell.
            sound = Sound::failed;
            bell();
        }
    }

    void bell() {
        if (!bellDisplayTried) {
            // Set before opening, so a display that cannot be opened is not tried again at each
            // chime.
            bellDisplayTried = true;
            bellDisplay = x11connection::open();
        }
        if (!bellDisplay) return;
        XBell(bellDisplay, 0);
        // Xlib buffers requests, and nothing else here would send the bell on its way.
        XFlush(bellDisplay);
    }
};

SystemChimeService::SystemChimeService(std::filesystem::path soundFile) : impl_(std::make_unique<Impl>()) {
    impl_->soundFile = std::move(soundFile);
}

SystemChimeService::~SystemChimeService() = default;

void SystemChimeService::playStartChime() {
    if (impl_->sound == Impl::Sound::notLoaded) impl_->load();
    if (impl_->sound == Impl::Sound::loaded) {
        impl_->play();
    } else {
        impl_->bell();
    }
}

std::filesystem::path defaultStartChimePath() {
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::filesystem::path installed;
    if (!ec) {
        // An executable at /usr/bin/murmurly gives /usr/share/murmurly/sounds/murmurly-start.wav.
        installed = (executable.parent_path() / ".." / "share" / "murmurly" / "sounds" / kChimeFileName).lexically_normal();
        if (std::filesystem::exists(installed, ec)) return installed;
    }
    const std::filesystem::path source = std::filesystem::path(MURMURLY_SOURCE_DIR) / "share" / "murmurly" / "sounds" / kChimeFileName;
    if (std::filesystem::exists(source, ec)) return source;
    // Neither file exists: a path is still returned, and the check at the first chime then leads
    // to the bell.
    return installed.empty() ? source : installed;
}

}  // namespace murmurly
