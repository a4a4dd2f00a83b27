// Recording from the test session's PulseAudio server: its default source is the monitor
// of the null sink "murmurly_mic", so whatever is played into that sink is "spoken".
#include "linux/pulse/audio_capture_service.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <future>
#include <mutex>
#include <numbers>
#include <regex>
#include <set>

#include "sound_rig.h"
#include "support/temp_dir.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;
using Kind = AudioCaptureError::Kind;

template <class F>
std::optional<Kind> captureErrorOf(F&& operation) {
    try {
        operation();
    } catch (const Failure<AudioCaptureError>& failure) {
        return failure.error().kind;
    }
    return std::nullopt;
}

// Waits up to limit for the first band levels.
std::optional<std::vector<float>> waitForBands(AudioCaptureService& capture, std::chrono::milliseconds limit = 3s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto bands = capture.currentBands()) return bands;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// Connections the session's sound server holds from recordings (of any service in this process).
int recordingConnections() {
    const auto text = testing::runAndRead("pactl list clients 2>/dev/null");
    int count = 0;
    for (std::size_t at = 0; (at = text.find("application.name = \"Murmurly\"", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

bool waitForRecordingConnections(int count, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (recordingConnections() != count) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class AudioCaptureServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::awaitLowLatencyMicrophone(); }

    testing::TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};  // recordings land here

    std::vector<std::filesystem::path> recordings() const {
        std::vector<std::filesystem::path> found;
        for (auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().extension() == ".m4a") found.push_back(entry.path());
        return found;
    }
};

TEST_F(AudioCaptureServiceTest, recordsAToneIntoAMonoAacFileWithLiveLevelsAndBands) {
    const auto wav = dir.path() / "tone.wav";
    testing::writeWav(wav, testing::sineWave(660, 0.5, 1.5, 48000), 48000);  // band 2: 450-900 Hz

    AudioCaptureService capture;
    EXPECT_EQ(capture.currentLevel(), 0.0f);
    EXPECT_FALSE(capture.currentBands());
    capture.start();
    const auto began = Clock::now();
    EXPECT_FALSE(capture.currentBands()) << "bands before the first block";
    ASSERT_TRUE(waitForBands(capture));

    auto player = testing::playIntoMicrophone(wav);
    float loudest = 0;
    int bandTwoLeads = 0;
    std::vector<float> highest(5, 0.0f);
    while (!player->exited() && Clock::now() - began < 5s) {
        loudest = std::max(loudest, capture.currentLevel());
        const auto bands = capture.currentBands();
        ASSERT_TRUE(bands);
        ASSERT_EQ(bands->size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_GE((*bands)[i], 0.0f);
            EXPECT_LE((*bands)[i], 0.92f);
            highest[i] = std::max(highest[i], (*bands)[i]);
        }
        if ((*bands)[2] > 0.5f && std::max_element(bands->begin(), bands->end()) - bands->begin() == 2) ++bandTwoLeads;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(player->wait(1s).has_value());
    std::this_thread::sleep_for(300ms);
    const auto path = capture.stop();
    const double recorded = std::chrono::duration<double>(Clock::now() - began).count();

    EXPECT_FALSE(capture.currentBands()) << "bands after stop()";
    EXPECT_EQ(capture.currentLevel(), 0.0f);
    EXPECT_GT(loudest, 0.6f) << "a tone at -6 dBFS peak";
    EXPECT_EQ(highest[2], 0.92f);
    EXPECT_GT(bandTwoLeads, 0);

    // The file: ours, private, in $TMPDIR, named after a fresh upper-case UUID.
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("murmurly-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a")))
        << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto probe = testing::probe(path);
    ASSERT_TRUE(probe) << "not a readable media file: " << path;
    EXPECT_NE(probe->formatName.find("mp4"), std::string::npos);
    EXPECT_EQ(probe->codecName, "aac");
    EXPECT_EQ(probe->sampleRate, 44100);
    EXPECT_EQ(probe->channels, 1);
    EXPECT_NEAR(probe->duration, recorded, 0.25);

    // The tone is in the file, at its pitch and near its loudness; silence around it.
    const auto samples = testing::decode(path);
    size_t loud = 0;
    for (float s : samples) loud += std::fabs(s) > 0.1f;
    EXPECT_GT(double(loud) / 44100, 0.5) << "seconds of clearly audible signal";
    std::vector<float> middle;
    const size_t toneAt = [&] {
        for (size_t i = 0; i < samples.size(); ++i)
            if (std::fabs(samples[i]) > 0.1f) return i;
        return samples.size();
    }();
    ASSERT_LT(toneAt + 44100, samples.size());
    middle.assign(samples.begin() + long(toneAt) + 4410, samples.begin() + long(toneAt) + 44100);
    EXPECT_NEAR(testing::toneAmplitude(middle, 660, 44100), 0.5, 0.1);
    EXPECT_LT(testing::toneAmplitude(middle, 440, 44100), 0.02);
    EXPECT_LT(testing::rms(samples, 0, 1000), 1e-3) << "the start, before the tone, is silent";
}

TEST_F(AudioCaptureServiceTest, refusesToStartTwiceOrToStopWhatIsNotRecording) {
    AudioCaptureService capture;
    EXPECT_EQ(captureErrorOf([&] { capture.stop(); }), Kind::notRecording);
    capture.start();
    EXPECT_EQ(captureErrorOf([&] { capture.start(); }), Kind::alreadyRecording);
    EXPECT_TRUE(waitForBands(capture)) << "the first recording keeps running";
    const auto path = capture.stop();
    EXPECT_TRUE(testing::probe(path));
    EXPECT_EQ(captureErrorOf([&] { capture.stop(); }), Kind::notRecording);
    EXPECT_EQ(recordings().size(), 1u);
}

// Each start() right after the last stop(), while that recording may still be closing its
// connection: every file whole, as long as its recording.
TEST_F(AudioCaptureServiceTest, everyRecordingGetsItsOwnFile) {
    AudioCaptureService capture;
    std::vector<std::pair<std::filesystem::path, double>> made;
    for (int i = 0; i < 4; ++i) {
        capture.start();
        const auto began = Clock::now();
        EXPECT_FALSE(capture.currentBands()) << "a new recording starts without the last one's bands";
        ASSERT_TRUE(waitForBands(capture));
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
        made.emplace_back(capture.stop(), std::chrono::duration<double>(Clock::now() - began).count());
    }
    EXPECT_EQ(std::set<std::filesystem::path>({made[0].first, made[1].first, made[2].first, made[3].first}).size(),
              4u);
    for (auto& [path, seconds] : made) {
        const auto probe = testing::probe(path);
        ASSERT_TRUE(probe) << path;
        EXPECT_NEAR(probe->duration, seconds, 0.15) << path;
    }
}

// stop() hands over the file while the recording still holds its connection: whole, up to
// the last samples before the call; the connection closes afterwards on its own.
TEST_F(AudioCaptureServiceTest, stopReturnsTheCompleteFileBeforeTheConnectionCloses) {
    const auto wav = dir.path() / "tone.wav";
    testing::writeWav(wav, testing::sineWave(660, 0.5, 3, 48000), 48000);
    AudioCaptureService capture;
    capture.delayTeardownForTesting(1500ms);
    capture.start();
    const auto began = Clock::now();
    ASSERT_TRUE(waitForBands(capture));
    auto player = testing::playIntoMicrophone(wav);
    while (capture.currentLevel() < 0.5f && Clock::now() - began < 3s) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(500ms);

    const auto stopping = Clock::now();
    const auto path = capture.stop();  // mid-tone
    const auto returned = Clock::now();
    EXPECT_LT(returned - stopping, 1s) << "stop() waited for the connection to close";
    EXPECT_TRUE(capture.tearingDownForTesting());
    EXPECT_EQ(recordingConnections(), 1) << "the stopped recording's connection is still open";

    const auto probe = testing::probe(path);
    ASSERT_TRUE(probe);
    EXPECT_NEAR(probe->duration, std::chrono::duration<double>(stopping - began).count(), 0.1);
    const auto samples = testing::decode(path);
    ASSERT_GT(samples.size(), 22050u);
    EXPECT_GT(testing::rms(samples, samples.size() - 2205), 0.2) << "the tone up to the stop is in the file";

    EXPECT_TRUE(waitForRecordingConnections(0, 5s)) << "the connection never closed";
    EXPECT_FALSE(capture.tearingDownForTesting());
}

// A start() while the last recording still closes its connection waits for it: two
// recordings never hold the source at once.
TEST_F(AudioCaptureServiceTest, startWaitsForTheLastRecordingToCloseItsConnection) {
    AudioCaptureService capture;
    capture.delayTeardownForTesting(800ms);
    capture.start();
    ASSERT_TRUE(waitForBands(capture));
    const auto first = capture.stop();
    capture.delayTeardownForTesting(0ms);
    auto starting = std::async(std::launch::async, [&] { capture.start(); });
    EXPECT_EQ(starting.wait_for(400ms), std::future_status::timeout) << "start() did not wait";
    starting.get();
    EXPECT_EQ(recordingConnections(), 1);
    EXPECT_FALSE(capture.tearingDownForTesting());
    ASSERT_TRUE(waitForBands(capture));
    const auto second = capture.stop();
    EXPECT_NE(first, second);
    EXPECT_TRUE(testing::probe(first));
    EXPECT_TRUE(testing::probe(second));
}

// A connection that takes far too long to close (as behind a hung server) fails the next
// start() and delays the destructor only up to a bound; it still closes on its own later.
TEST_F(AudioCaptureServiceTest, aConnectionThatDoesNotCloseDelaysStartAndQuitOnlyUpToABound) {
    std::optional<AudioCaptureService> capture(std::in_place);
    capture->delayTeardownForTesting(8s);
    capture->start();
    ASSERT_TRUE(waitForBands(*capture));
    auto began = Clock::now();
    EXPECT_TRUE(testing::probe(capture->stop()));
    EXPECT_LT(Clock::now() - began, 1s);

    began = Clock::now();
    EXPECT_EQ(captureErrorOf([&] { capture->start(); }), Kind::soundServerUnavailable);
    EXPECT_LT(Clock::now() - began, 5s) << "start()";
    began = Clock::now();
    capture.reset();
    EXPECT_LT(Clock::now() - began, 5s) << "the destructor";
    EXPECT_TRUE(waitForRecordingConnections(0, 10s)) << "the abandoned connection never closed";
}

// A server that is not there, and one that accepts the connection but never answers.
TEST_F(AudioCaptureServiceTest, failsToStartQuicklyWithoutAServer) {
    const auto deadSocket = dir.path() / "no-such-server";
    const auto silentSocket = dir.path() / "silent-server";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, silentSocket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    for (const auto& [socket, limit] : {std::pair{deadSocket, 1s}, std::pair{silentSocket, 5s}}) {
        ScopedEnv server("PULSE_SERVER", "unix:" + socket.string());
        AudioCaptureService capture;
        const auto began = Clock::now();
        EXPECT_EQ(captureErrorOf([&] { capture.start(); }), Kind::soundServerUnavailable) << socket;
        EXPECT_LT(Clock::now() - began, limit) << socket;
        EXPECT_EQ(captureErrorOf([&] { capture.stop(); }), Kind::notRecording);
        EXPECT_EQ(capture.currentLevel(), 0.0f);
        EXPECT_FALSE(capture.currentBands());
        EXPECT_TRUE(recordings().empty()) << "a failed start leaves no file";
    }
    ::close(listener);
}

// A temporary folder that takes no more bytes (full; here the kernel's file size limit does
// the same to every write) fails the start as a file error that says where, not as the
// sound server's, and leaves no file behind.
TEST_F(AudioCaptureServiceTest, aFolderThatTakesNoBytesFailsTheStartAsAFileError) {
    AudioCaptureService capture;
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    std::optional<std::system_error> error;
    try {
        capture.start();
    } catch (const std::system_error& e) {
        error = e;
    } catch (...) {
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(error.has_value()) << "start() did not fail with the file's error";
    EXPECT_EQ(error->code(), std::errc::file_too_large);
    EXPECT_EQ(std::string(error->what()), "Cannot write the recording in " + dir.path().string() + ": File too large");
    EXPECT_TRUE(recordings().empty());
    capture.start();  // and the next start, with room, records
    ASSERT_TRUE(waitForBands(capture));
    EXPECT_TRUE(testing::probe(capture.stop()));
}

// A PulseAudio server of the test's own, recording from its own null sink "private_mic",
// with a low-latency reader of it; env is what its clients need.
struct PrivateSoundServer {
    std::map<std::string, std::string> env;
    std::filesystem::path socket;
    std::unique_ptr<ChildProcess> server, reader;

    explicit PrivateSoundServer(const std::filesystem::path& root) : socket(root / "native") {
        std::filesystem::create_directories(root / "run");
        std::filesystem::create_directories(root / "home");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        {
            std::ofstream config(root / "server.pa");
            config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
                   << "load-module module-null-sink sink_name=private_mic rate=48000 channels=1\n"
                   << "set-default-source private_mic.monitor\n";
        }
        env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
               {"HOME", (root / "home").string()},
               {"PULSE_SERVER", "unix:" + socket.string()},
               // kept off the session's bus, where the session's server has the name
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
               {"DISPLAY", ""}};
        server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"pulseaudio", "-n", "-F", (root / "server.pa").string(), "--daemonize=no",
                                     "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm"},
            env);
        const auto until = Clock::now() + 10s;
        while (testing::runAndRead("pactl -s unix:" + socket.string() + " info >/dev/null 2>&1 && echo up") != "up\n") {
            if (Clock::now() > until) throw std::runtime_error("the private server did not come up");
            std::this_thread::sleep_for(50ms);
        }
        reader = std::make_unique<ChildProcess>(
            std::vector<std::string>{"parec", "--latency-msec=10", "-d", "private_mic.monitor"}, env);
    }
    ~PrivateSoundServer() {
        server->signal(SIGKILL);  // a stopped one too
        reader.reset();
    }
};

// A private server that stops answering (SIGSTOP) while it records: stop() still returns the
// file at once, and the destructor does not wait for the server.
TEST_F(AudioCaptureServiceTest, aServerThatHangsMidRecordingHoldsNeitherStopNorTheDestructor) {
    PrivateSoundServer sound(dir.path() / "pulse");
    ScopedEnv useIt("PULSE_SERVER", "unix:" + sound.socket.string());
    std::optional<AudioCaptureService> capture(std::in_place);
    capture->start();
    ASSERT_TRUE(waitForBands(*capture));
    std::this_thread::sleep_for(500ms);
    sound.server->signal(SIGSTOP);
    std::this_thread::sleep_for(100ms);

    auto stopping = Clock::now();
    const auto path = capture->stop();
    EXPECT_LT(Clock::now() - stopping, 1s) << "stop()";
    const auto probe = testing::probe(path);
    ASSERT_TRUE(probe);
    EXPECT_GT(probe->duration, 0.5) << "what was recorded before the server stopped";
    stopping = Clock::now();
    capture.reset();
    EXPECT_LT(Clock::now() - stopping, 1s) << "the destructor";
}

// The temporary folder fills up while it records (here: the file size limit, which fails the
// writes as a full disk does): stop() gives the file of what was written until then, which
// plays, and says what to fix.
TEST_F(AudioCaptureServiceTest, aTemporaryFolderThatFillsUpMidRecordingLeavesWhatWasWritten) {
    const auto wav = dir.path() / "tone.wav";
    testing::writeWav(wav, testing::sineWave(660, 0.5, 3, 48000), 48000);
    AudioCaptureService capture;
    capture.start();
    ASSERT_TRUE(waitForBands(capture));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 14'000;  // the header and about a second of sound
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto player = testing::playIntoMicrophone(wav);
    ASSERT_TRUE(player->wait(6s).has_value());
    const auto path = capture.stop();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(capture.cutShortReason(), "The temporary folder " + dir.path().string() +
                                            " could not take the rest of the recording (File too large): free some "
                                            "space there.");
    EXPECT_LE(std::filesystem::file_size(path), 14'000u);
    const auto probe = testing::probe(path);
    ASSERT_TRUE(probe) << "what was written plays";
    EXPECT_GT(probe->duration, 0.5);
    EXPECT_LT(probe->duration, 2.5);
}

// A private server of this test, killed while it records: stop() returns at once with the
// file of what was recorded before the cut, and says why it ends early.
TEST_F(AudioCaptureServiceTest, aServerThatDiesMidRecordingLeavesWhatWasRecorded) {
    PrivateSoundServer sound(dir.path() / "pulse");
    auto& server = sound.server;
    const auto& env = sound.env;
    ScopedEnv useIt("PULSE_SERVER", "unix:" + sound.socket.string());

    const auto wav = dir.path() / "tone.wav";
    testing::writeWav(wav, testing::sineWave(440, 0.5, 3, 48000), 48000);
    AudioCaptureService capture;
    capture.start();
    ASSERT_TRUE(waitForBands(capture));
    ChildProcess player({"paplay", "-d", "private_mic", wav.string()}, env);
    std::this_thread::sleep_for(700ms);
    server->signal(SIGKILL);
    ASSERT_TRUE(server->exited() || (server->wait(2s), server->exited()));
    std::this_thread::sleep_for(300ms);

    const auto began = Clock::now();
    const auto cut = capture.stop();
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_EQ(capture.cutShortReason(), "The sound server stopped during the recording.");
    EXPECT_FALSE(capture.currentBands());
    const auto probe = testing::probe(cut);
    ASSERT_TRUE(probe) << "the cut recording plays";
    EXPECT_GT(probe->duration, 0.5) << "what was recorded before the server stopped";
    std::filesystem::remove(cut);

    // And the service records again once a server is back.
    ScopedEnv sessionServer("PULSE_SERVER", std::getenv("MURMURLY_SESSION_DIR")
                                                ? "unix:" + std::string(std::getenv("MURMURLY_SESSION_DIR")) +
                                                      "/run/pulse/native"
                                                : "");
    capture.start();
    EXPECT_TRUE(waitForBands(capture));
    EXPECT_TRUE(testing::probe(capture.stop()));
    EXPECT_EQ(capture.cutShortReason(), "") << "that one ran until stopped";
}

// A killed Murmurly leaves its recording and the parts it had not sent yet: the next start
// keeps the recording, which holds all of their sound, and deletes the parts, so that no
// part is offered as a dictation of its own and its words never come twice.
TEST_F(AudioCaptureServiceTest, thePartsALeftoverRecordingLeftAreDeletedNotKept) {
    std::filesystem::path whole;
    std::vector<std::filesystem::path> parts;
    {
        std::mutex mutex;
        AudioCaptureService capture;
        capture.setSegmentHandler([&](AudioCaptureService::Segment s) {
            std::lock_guard guard(mutex);
            parts.push_back(s.file);
        });
        capture.start();
        std::this_thread::sleep_for(1500ms);
        whole = capture.stop();
    }  // the locks go as a killed process's would
    ASSERT_EQ(parts.size(), 1u);
    ASSERT_TRUE(std::filesystem::exists(parts[0]));
    std::vector<std::filesystem::path> offered;
    AudioCaptureService::adoptLeftoverRecordings([&](const std::filesystem::path& file) {
        offered.push_back(file);
        return false;  // left for a later start
    });
    EXPECT_FALSE(std::filesystem::exists(parts[0])) << "a part left behind is deleted";
    EXPECT_EQ(offered, std::vector<std::filesystem::path>{whole}) << "the whole recording alone is offered";
    std::filesystem::remove(whole);
}

}  // namespace
}  // namespace murmurly

namespace murmurly {
namespace {

// Speech-like sound for the microphone: noise swinging with four syllables a second.
std::vector<float> syllables(double seconds, int rate, std::uint32_t& seed) {
    std::vector<float> v(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < v.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0) * 2.0 - 1.0;
        const double t = double(i) / rate;
        v[i] = static_cast<float>(0.4 * noise * (0.33 + 0.67 * std::abs(std::sin(std::numbers::pi * 4 * t))));
    }
    return v;
}

// The recording is also written in parts cut at pauses, while the whole file is written as
// always: the part before a pause comes while the recording goes on, the rest at stop().
TEST_F(AudioCaptureServiceTest, aRecordingIsAlsoWrittenInPartsCutAtItsPauses) {
    const int rate = 48000;
    std::uint32_t seed = 7;
    std::vector<float> sound(rate / 2, 0.0f);  // 0.5 s of silence, 6 s of speech, 1 s pause, 3 s speech
    for (float x : syllables(6, rate, seed)) sound.push_back(x);
    sound.insert(sound.end(), rate, 0.0f);
    for (float x : syllables(3, rate, seed)) sound.push_back(x);
    const auto wav = dir.path() / "speech.wav";
    testing::writeWav(wav, sound, rate);

    struct Received {
        AudioCaptureService::Segment segment;
        bool beforeStop;
    };
    std::mutex mutex;
    std::vector<Received> parts;
    std::atomic<bool> stopping{false};
    AudioCaptureService capture;
    capture.setSegmentHandler([&](AudioCaptureService::Segment s) {
        std::lock_guard guard(mutex);
        parts.push_back({std::move(s), !stopping});
    });
    capture.start();
    const auto began = Clock::now();
    ASSERT_TRUE(waitForBands(capture));
    auto player = testing::playIntoMicrophone(wav);
    ASSERT_TRUE(player->wait(20s).has_value());
    std::this_thread::sleep_for(500ms);
    stopping = true;
    const auto whole = capture.stop();
    const double recorded = std::chrono::duration<double>(Clock::now() - began).count();

    std::lock_guard guard(mutex);
    ASSERT_EQ(parts.size(), 2u);
    const auto& first = parts[0].segment;
    const auto& last = parts[1].segment;
    EXPECT_TRUE(parts[0].beforeStop) << "the first part waited for the stop";
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(last.index, 1);
    EXPECT_FALSE(first.last);
    EXPECT_TRUE(last.last);
    EXPECT_TRUE(first.hasSpeech);
    EXPECT_TRUE(last.hasSpeech);
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(last.error, 0);

    // The parts lie end to end over the whole recording, which is written as always.
    EXPECT_EQ(first.startSeconds, 0.0);
    EXPECT_EQ(first.endSeconds, last.startSeconds);
    const auto wholeProbe = testing::probe(whole);
    ASSERT_TRUE(wholeProbe);
    EXPECT_NEAR(wholeProbe->duration, recorded, 0.25);
    EXPECT_NEAR(last.endSeconds, wholeProbe->duration, 0.1);

    // The cut falls in the pause: the speech in the whole file starts at onset.
    const auto samples = testing::decode(whole);
    size_t onset = 0;
    while (onset < samples.size() && std::fabs(samples[onset]) < 0.05f) ++onset;
    const double pauseFrom = double(onset) / 44100 + 6.0, pauseTo = pauseFrom + 1.0;
    EXPECT_GT(first.endSeconds, pauseFrom + 0.1);
    EXPECT_LT(first.endSeconds, pauseTo - 0.1);

    // Each part is a file of its own like the recording's, holding its stretch of the audio.
    for (const auto& part : {first, last}) {
        SCOPED_TRACE(part.index);
        EXPECT_EQ(part.file.parent_path(), dir.path());
        EXPECT_TRUE(std::regex_match(part.file.filename().string(), std::regex("murmurly-part-[0-9A-F-]{36}\\.m4a")));
        struct stat info {};
        ASSERT_EQ(::stat(part.file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const auto p = testing::probe(part.file);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->codecName, "aac");
        EXPECT_EQ(p->sampleRate, 44100);
        EXPECT_EQ(p->channels, 1);
        EXPECT_NEAR(p->duration, part.endSeconds - part.startSeconds, 0.06);
    }
    const auto head = testing::decode(first.file), tail = testing::decode(last.file);
    EXPECT_NEAR(double(head.size() + tail.size()) / 44100, double(samples.size()) / 44100, 0.06)
        << "audio lost or doubled at the cut";
    EXPECT_GT(testing::rms(head, onset, onset + 44100 * 5), 0.1) << "the first part holds the first speech";
    EXPECT_LT(testing::rms(head, head.size() - 4410), 0.01) << "the first part ends in the pause";
    EXPECT_LT(testing::rms(tail, 0, 4410), 0.01) << "the last part starts in the pause";
    EXPECT_GT(testing::rms(tail, tail.size() / 2, tail.size() / 2 + 44100), 0.1) << "the last part holds the rest";
    std::filesystem::remove(first.file);
    std::filesystem::remove(last.file);
    std::filesystem::remove(whole);
}

// Without a handler nothing but the whole file is written; silence after the last cut is a
// last part without speech.
TEST_F(AudioCaptureServiceTest, partsAreWrittenOnlyWhenAskedForAndSilenceIsNoSpeech) {
    {
        AudioCaptureService capture;
        capture.start();
        std::this_thread::sleep_for(300ms);
        std::filesystem::remove(capture.stop());
        EXPECT_TRUE(recordings().empty()) << "a part was written without a handler";
    }
    std::vector<AudioCaptureService::Segment> parts;
    std::mutex mutex;
    AudioCaptureService capture;
    capture.setSegmentHandler([&](AudioCaptureService::Segment s) {
        std::lock_guard guard(mutex);
        parts.push_back(std::move(s));
    });
    capture.start();
    std::this_thread::sleep_for(1s);
    const auto whole = capture.stop();
    std::lock_guard guard(mutex);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].last);
    EXPECT_FALSE(parts[0].hasSpeech);
    EXPECT_TRUE(testing::probe(parts[0].file)) << "a part without speech is still a whole file";
    std::filesystem::remove(parts[0].file);
    std::filesystem::remove(whole);
}

}  // namespace
}  // namespace murmurly
