/*
 * Runs the failed-recording store against real files in temporary folders, and the transcript
 * history in memory. The store tests make a recording outside the store's folder, hand it to
 * keep(), then read the disk to see where the file went, who may read it and what was dropped.
 * Refusals are checked by the exact error text and by the recording still lying where it was made.
 * Each test builds its own fixture, so no test relies on what another left behind.
 */
#include "core/failed_recording_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/transcript_history.h"
#include "support/temp_dir.h"

namespace murmurly::testing {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of its statement and the
// content is on disk before the path is returned. The directory must already exist, as the stream
// does not create it.
fs::path recording(const fs::path& dir, const std::string& name, const std::string& content = "audio") {
    fs::path p = dir / name;
    std::ofstream(p) << content;
    return p;
}

// Member order matters: folder is built from home, and store from folder. The rig does not create
// the folder itself, so a test can put something else in its place first.
struct StoreRig {
    TempDir tmp;      // where recordings are made
    TempDir home;     // the user's private side
    fs::path folder = home.path() / "cache" / "murmurly" / "failed-recordings";
    FailedRecordingStore store{folder};
};

TEST(FailedRecordingStore, keepsARecordingPrivatelyUnderItsOwnName) {
    StoreRig r;
    const fs::path made = recording(r.tmp.path(), "murmurly-A.m4a", "the words");
    const std::optional<fs::path> kept = r.store.keep(made);
    EXPECT_EQ(*kept, r.folder / "murmurly-A.m4a");
    EXPECT_FALSE(fs::exists(made)) << "taken over, not copied beside";
    std::ifstream in(*kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the words");
    // Masking with perms::all drops the set-id and sticky bits, so the comparison is with exactly
    // 0600 here and 0700 for the folder.
    EXPECT_EQ(fs::status(*kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(r.folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(r.store.newest(), kept);
}

TEST(FailedRecordingStore, acrossFileSystemsTheRecordingIsCopiedThenLetGo) {
    // /dev/shm is a file system of its own on most machines; where it is not, nothing to show.
    struct stat shm {}, home {};
    StoreRig r;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(r.home.path().c_str(), &home) != 0 || shm.st_dev == home.st_dev)
        GTEST_SKIP() << "no second file system to record on";
    // The process id keeps simultaneous runs apart, since /dev/shm is shared by the whole machine.
    const fs::path made = fs::path("/dev/shm") / ("murmurly-store-test-" + std::to_string(::getpid()) + ".m4a");
    std::ofstream(made) << std::string(300'000, 'a');
    const std::optional<fs::path> kept = r.store.keep(made);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(fs::file_size(*kept), 300'000u);
    EXPECT_EQ(fs::status(*kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Any leftover of the copy under another extension would show up here.
    for (const auto& e : fs::directory_iterator(r.folder)) EXPECT_EQ(e.path().extension(), ".m4a") << e.path();
}

TEST(FailedRecordingStore, keepsTheFiveNewestAndNothingOlderThanADay) {
    StoreRig r;
    // The limits are spelled out, so the test does not hang on the defaults.
    FailedRecordingStore store{r.folder, 5, std::chrono::hours(24)};
    for (int i = 0; i < 7; ++i) {
        ASSERT_NO_THROW(store.keep(recording(r.tmp.path(), "murmurly-" + std::to_string(i) + ".m4a")));
        // Kept one after another: an older one is older by its file's time.
        fs::last_write_time(r.folder / ("murmurly-" + std::to_string(i) + ".m4a"),
                            fs::file_time_type::clock::now() - std::chrono::minutes(10 - i));
    }
    EXPECT_EQ(store.count(), 5u);
    EXPECT_FALSE(fs::exists(r.folder / "murmurly-0.m4a"));
    EXPECT_FALSE(fs::exists(r.folder / "murmurly-1.m4a"));
    EXPECT_EQ(store.newest(), r.folder / "murmurly-6.m4a");

    // 25 hours is past the 24 allowed. No keep() follows, so newest() alone has to drop the file.
    fs::last_write_time(r.folder / "murmurly-6.m4a", fs::file_time_type::clock::now() - std::chrono::hours(25));
    EXPECT_EQ(store.newest(), r.folder / "murmurly-5.m4a");
    EXPECT_FALSE(fs::exists(r.folder / "murmurly-6.m4a")) << "older than a day: gone";
}

TEST(FailedRecordingStore, keepsNothingInAFolderThatIsNotPrivatelyTheUsers) {
    struct Case {
        const char* name;
        std::function<void(StoreRig&)> arrange;
        std::string why;  // what the refusal says after the folder's name
    };
    const std::vector<Case> cases = {
        {"the folder is a link to another place",
         [](StoreRig& r) {
             fs::create_directories(r.folder.parent_path());
             fs::create_directory(r.home.path() / "elsewhere");
             fs::create_directory_symlink(r.home.path() / "elsewhere", r.folder);
         },
         " is a link"},
        {"the folder is a file", [](StoreRig& r) {
             fs::create_directories(r.folder.parent_path());
             std::ofstream(r.folder) << "x";
         },
         " is not a folder"},
        {"the cache cannot be written", [](StoreRig& r) {
             fs::create_directories(r.folder.parent_path());
             // Search permission stays, so paths below can still be looked up; only creating the
             // folder fails.
             fs::permissions(r.folder.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         " cannot be made: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreRig r;
        c.arrange(r);
        if (::geteuid() == 0 && c.why.find("Permission") != std::string::npos) continue;  // root writes anywhere
        const fs::path made = recording(r.tmp.path(), "murmurly-A.m4a");
        try {
            r.store.keep(made);
            ADD_FAILURE() << "kept";
        } catch (const Failure<RecordingKeepingError>& failure) {
            EXPECT_EQ(failure.error().detail, "the folder " + r.folder.string() + c.why);
        }
        EXPECT_TRUE(fs::exists(made)) << "left where it was, for the caller to delete";
        EXPECT_FALSE(r.store.newest());
        // Only the link case makes this directory; it must stay empty, or something was written
        // through the link.
        if (fs::is_directory(r.home.path() / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(r.home.path() / "elsewhere"));
        }
        // Every case creates this parent, so the call has a target; it gives back the write
        // permission the last case removed.
        fs::permissions(r.folder.parent_path(), fs::perms::owner_all);
    }
}

TEST(FailedRecordingStore, discardDeletesOnlyWhatItKeeps) {
    StoreRig r;
    const std::optional<fs::path> kept = r.store.keep(recording(r.tmp.path(), "murmurly-A.m4a"));
    const fs::path outside = recording(r.tmp.path(), "murmurly-B.m4a");
    r.store.discard(outside);
    EXPECT_TRUE(fs::exists(outside));
    // This path resolves to the kept file but is spelled differently, and the file must survive
    // it.
    r.store.discard(r.folder / ".." / "failed-recordings" / "murmurly-A.m4a");
    EXPECT_TRUE(fs::exists(*kept)) << "a path that only leads here is not taken";
    r.store.discard(*kept);
    EXPECT_EQ(r.store.count(), 0u);
}

TEST(TranscriptHistory, keepsTheTenNewestNewestFirstUntilCleared) {
    TranscriptHistory history;
    int changes = 0;
    history.setOnChange([&] { ++changes; });
    for (int i = 1; i <= 12; ++i) history.add("t" + std::to_string(i));
    const auto entries = history.entries();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries.front().text, "t12");
    EXPECT_EQ(entries.back().text, "t3");
    EXPECT_EQ(history.latest()->text, "t12");
    history.clear();
    EXPECT_TRUE(history.entries().empty());
    EXPECT_FALSE(history.latest());
    // Twelve adds and one clear make 13: an add that pushes out an old entry still reports one
    // change, not two.
    EXPECT_EQ(changes, 13);
}

}  // namespace
}  // namespace murmurly::testing
