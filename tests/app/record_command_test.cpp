// `murmurly record` against the test session's sound server.
#include "app/record_command.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "linux/pulse/sound_rig.h"
#include "support/temp_dir.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

class RecordCommandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::awaitLowLatencyMicrophone(); }

    testing::TempDir dir;
    testing::ScopedEnv tmpdir{"TMPDIR", (dir.path()).string()};
    std::ostringstream out, err;

    int run(const std::vector<std::string>& args) { return runRecordCommand(args, out, err); }
};

TEST_F(RecordCommandTest, recordsForTheGivenSecondsIntoTheFile) {
    const auto file = dir.path() / "take.m4a";
    const auto wav = dir.path() / "tone.wav";
    testing::writeWav(wav, testing::sineWave(500, 0.4, 2.0, 48000), 48000);
    auto player = testing::playIntoMicrophone(wav);
    ASSERT_EQ(run({"--seconds", "1.5", file.string()}), 0) << err.str();

    const auto probe = testing::probe(file);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codecName, "aac");
    EXPECT_EQ(probe->sampleRate, 44100);
    EXPECT_EQ(probe->channels, 1);
    EXPECT_NEAR(probe->duration, 1.5, 0.2);
    EXPECT_GT(testing::toneAmplitude(testing::decode(file), 500, 44100), 0.1);
    // The meter line moved with the tone, and the temporary recording is gone.
    EXPECT_NE(out.str().find("\r[#"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("00:01."), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Saved " + file.string()), std::string::npos);
    for (auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("murmurly-", 0), std::string::npos) << entry.path();
}

TEST_F(RecordCommandTest, ctrlCEndsTheRecordingAndKeepsIt) {
    const auto file = dir.path() / "until-interrupted.m4a";
    std::thread interrupter([] {
        std::this_thread::sleep_for(800ms);
        std::raise(SIGINT);
    });
    const int status = run({file.string()});
    interrupter.join();
    ASSERT_EQ(status, 0) << err.str();
    const auto probe = testing::probe(file);
    ASSERT_TRUE(probe);
    EXPECT_NEAR(probe->duration, 0.8, 0.25);
    EXPECT_NE(out.str().find("until Ctrl-C"), std::string::npos);
}

TEST_F(RecordCommandTest, rejectsBadArgumentsWithAClearMessage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const auto missingFolder = (dir.path() / "no-such-folder" / "a.m4a").string();
    const auto ok = (dir.path() / "a.m4a").string();
    for (const Case& c : {Case{{}, 2, "no output file"}, Case{{"--seconds"}, 2, "--seconds needs"},
                          Case{{"--seconds", "0", ok}, 2, "--seconds needs"},
                          Case{{"--seconds", "-3", ok}, 2, "--seconds needs"},
                          Case{{"--seconds", "2x", ok}, 2, "--seconds needs"},
                          Case{{"--seconds", "nan", ok}, 2, "--seconds needs"},
                          Case{{(dir.path() / "a.wav").string()}, 2, "must end in .m4a"},
                          Case{{ok, "extra.m4a"}, 2, "unexpected argument"},
                          Case{{"--loud", ok}, 2, "unexpected argument"},
                          Case{{missingFolder}, 1, "no such folder"}}) {
        err.str("");
        EXPECT_EQ(run(c.args), c.status) << c.message;
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("murmurly record"), std::string::npos) << err.str();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(RecordCommandTest, saysSoWhenThereIsNoSoundServer) {
    testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nothing-here").string());
    EXPECT_EQ(run({"--seconds", "1", (dir.path() / "a.m4a").string()}), 1);
    EXPECT_NE(err.str().find("The sound server (PulseAudio or PipeWire) is not running or does not answer."),
              std::string::npos)
        << err.str();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.m4a"));
}

}  // namespace
}  // namespace murmurly
