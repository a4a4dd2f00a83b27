// The menu bar controller against fakes, on a manual main queue with virtual time. The
// coordinator inside is the real one, on its own thread.
#include "core/menu_bar_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <variant>

#include "core/failed_recording_store.h"
#include "core/menu_bar_controller_test_access.h"
#include "support/controller_fakes.h"
#include "support/fake_services.h"
#include "support/manual_main_queue.h"
#include "support/temp_dir.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;
using Kind = DictationState::Kind;
using Entries = std::vector<std::string>;

// The flag that keeps the configuration window from opening at each start. The two names below are
// where an earlier value may lie: under the legacy key, in the standard store or in a suite of its
// own.
const std::string kFirstLaunchKey = "Murmurly.DidShowConfigurationOnFirstLaunch";
const std::string kLegacyFirstLaunchKey = "Quillwave.DidShowConfigurationOnFirstLaunch";
const std::string kLegacySuite = "org.example.quillwave";

PermissionSnapshot allGranted() {
    return {PermissionState::granted, PermissionState::granted, PermissionState::granted};
}

// Holds the fakes, and in make() builds a controller over them. make() copies the pointers, so
// whatever a test swaps, such as permissions or defaults, has to be swapped before that call; the
// contents of the fakes can change at any time.
class ControllerRig : public CoordinatorFakes {
public:
    ControllerRig() { permissions->set(allGranted()); }

    ~ControllerRig() {
        // A job stopped at a closed gate would never come back, and the wait below would have
        // nothing to end it. So the gates open first.
        if (auto gate = permissions->microphoneGate) gate->open();
        if (auto gate = transcriber->gate) gate->open();
        // Jobs still on the coordinator hold the controller: let them come home.
        if (controller) queue->runUntil([&] { return pendingJobs() == 0; });
    }

    // Set before make(): what outlives a dictation (nothing by default).
    DictationSafekeeping safekeeping{};

    // Builds the controller; with useConfig false it loads its configuration from keyStore.
    // With a background, the jobs the controller runs off the main thread queue in
    // backgroundJobs until runBackground().
    void make(bool autoStart = false, bool useConfig = true, bool background = false) {
        // Left empty, the controller has to build its configuration from the key store. Otherwise
        // the key comes from the rig's own variable, which setKey() changes.
        std::optional<AppConfig> config;
        if (useConfig) {
            config = AppConfig{};
            config->keyProvider = [this] {
                // The key can be read from a background thread while the test changes it, hence
                // the mutex on both sides.
                std::lock_guard g(keyMutex);
                return key;
            };
        }
        controller = MenuBarController::create(
            ControllerServices{
                .config = config,
                .apiKeyStore = keyStore,
                .configurationPresenter = presenter,
                .appDefaults = defaults,
                .firstLaunchConfigurationKey = kFirstLaunchKey,
                .legacyFirstLaunchConfigurationKey = kLegacyFirstLaunchKey,
                .legacyBundleIdentifier = kLegacySuite,
                .permissionService = permissions,
                .notifier = notifier,
                .fnMonitor = monitor,
                .audioCapture = audio,
                .delivery = delivery,
                .clipboard = clipboard,
                .chimeService = chime,
                .hud = hud,
                .safekeeping = safekeeping,
                .platform = {.mainQueue = queue,
                             .httpSession = nullptr,
                             .settingsOpener = opener,
                             .terminator = terminator,
                             .makeTranscriber = [this](const AppConfig&, std::shared_ptr<HTTPSession>) {
                                 // Looks the transcriber up when the controller asks for it, so
                                 // the coordinator works with the fake whose gate and text the
                                 // test controls.
                                 return std::static_pointer_cast<Transcribing>(transcriber);
                             },
                             .background = background ? std::function<void(std::function<void()>)>(
                                                            [this](std::function<void()> job) {
                                                                // Only stores the job. Without a background the
                                                                // presence of the key is known as soon as make()
                                                                // returns, which the StatusText test relies on.
                                                                std::lock_guard g(backgroundMutex);
                                                                backgroundJobs.push_back(std::move(job));
                                                            })
                                                      : nullptr}},
            autoStart);
    }

    // Runs the queued background jobs on a thread of their own, then the main queue.
    void runBackground() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard g(backgroundMutex);
            // The jobs are taken out under the lock and run without it, since a job that leads to
            // another one being queued needs the same mutex. Whatever is queued meanwhile waits
            // for the next call.
            jobs.swap(backgroundJobs);
        }
        // A thread other than the test's, because the test's thread plays the main thread. Joining
        // it before the drain means that the answers are already in the queue.
        std::thread([&] {
            for (auto& job : jobs) job();
        }).join();
        queue->drain();
    }
    size_t backgroundQueued() {
        std::lock_guard g(backgroundMutex);
        return backgroundJobs.size();
    }

    void setKey(std::string k) {
        std::lock_guard g(keyMutex);
        key = std::move(k);
    }

    // What the coordinator's callbacks would report, delivered on the main queue.
    void deliver(const DictationState& state) {
        // Goes the way a report from the coordinator goes, so it takes effect only with the drain
        // that follows.
        MenuBarControllerTestAccess::publishState(*controller, state);
        queue->drain();
    }
    void deliver(const DictationEvent& event) {
        MenuBarControllerTestAccess::publishEvent(*controller, event);
        queue->drain();
    }
    // Trigger key and permission jobs that have not yet returned to the main queue. Zero means
    // that what they changed can be checked.
    int pendingJobs() const { return MenuBarControllerTestAccess::pendingJobs(*controller); }
    // Runs the main queue until every trigger key or permission job is back.
    void settle() { ASSERT_TRUE(queue->runUntil([&] { return pendingJobs() == 0; })); }

    bool waitForLog(const std::string& entry) {
        // Polls for up to 500 times 10 ms, five seconds of real time, and does not turn the main
        // queue. It suits entries written on other threads; for anything that needs the main
        // queue, use runUntil() or settle().
        for (int i = 0; i < 500; ++i) {
            if (log->count(entry)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The fakes write into one shared log, so the tests can compare the order of calls across
    // different services.
    std::shared_ptr<FakeFnMonitor> monitor = std::make_shared<FakeFnMonitor>(log);
    std::shared_ptr<FakeHUD> hud = std::make_shared<FakeHUD>(log);
    std::shared_ptr<FakeChime> chime = std::make_shared<FakeChime>(log);
    std::shared_ptr<FakePresenter> presenter = std::make_shared<FakePresenter>(log);
    std::shared_ptr<FakeSettingsOpener> opener = std::make_shared<FakeSettingsOpener>(log);
    std::shared_ptr<FakeTerminator> terminator = std::make_shared<FakeTerminator>(log);
    std::shared_ptr<FakeKeyStore> keyStore = std::make_shared<FakeKeyStore>();
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();

    std::mutex keyMutex;
    std::string key = "sk-test";
    // Guards the list below, which the controller can add to from whichever thread asks for a
    // background job.
    std::mutex backgroundMutex;
    std::vector<std::function<void()>> backgroundJobs;

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MenuBarController> controller;  // last: released first
};

// What entering recording does: the chime, the pill at rest, the poll's first round.
Entries startSequence() { return {"chime", "hud.mode:recording", "hud.bands", "hud.show", "hud.level"}; }

// ---- construction and start

TEST(MenuBarControllerTest, ConstructionReadsStatusAndCallsNothingElse) {
    ControllerRig rig;
    rig.permissions->set({PermissionState::granted, PermissionState::denied, PermissionState::granted});
    rig.make();
    rig.queue->drain();

    // The whole log is compared, so a chime, a prompt or a monitor start during construction would
    // fail here.
    EXPECT_EQ(rig.log->entries(), Entries{"permissions.snapshot"});
    EXPECT_EQ(rig.controller->dictationState(), DictationState::idle());
    EXPECT_EQ(rig.controller->permissionSnapshot().accessibility, PermissionState::denied);
    EXPECT_TRUE(rig.controller->apiKeyConfigured());
    EXPECT_FALSE(rig.controller->monitorErrorMessage());
    // The key handler is already in place although the monitor has not been started, so no press
    // can fall between the start and the handler.
    EXPECT_TRUE(rig.monitor->onEvent);
    EXPECT_TRUE(rig.queue->isIdle());
}

TEST(MenuBarControllerTest, WithoutConfigurationTheKeyStoreIsRead) {
    ControllerRig rig;
    rig.make(false, /*useConfig=*/false);
    EXPECT_FALSE(rig.controller->apiKeyConfigured());
    EXPECT_EQ(rig.controller->statusText(), "OpenAI key not configured");

    // Saved straight into the store, behind the controller's back, so the controller learns of it
    // only through refreshStatus(). The blanks and the line end must be gone when the key is used.
    rig.keyStore->saveAPIKey("  sk-saved \n");
    rig.controller->refreshStatus();
    EXPECT_TRUE(rig.controller->apiKeyConfigured());
    EXPECT_EQ(rig.controller->config().apiKey(), "sk-saved");
    EXPECT_EQ(rig.controller->statusText(), "Ready");

    // A key saved through the controller is the one it reads, and the answer comes back on
    // the main thread.
    std::optional<bool> kept;
    rig.controller->saveAPIKey(" sk-other ", [&](bool answer) { kept = answer; });
    EXPECT_EQ(rig.controller->config().apiKey(), "sk-other");
    EXPECT_TRUE(rig.controller->apiKeyConfigured());
    // The optional is empty until the callback runs, so this tells "no answer yet" apart from the
    // answer false.
    EXPECT_FALSE(kept) << "the answer waits for the main queue";
    rig.queue->drain();
    EXPECT_EQ(kept, true);
}

TEST(MenuBarControllerTest, AutoStartRunsTheStartOnceInOrder) {
    ControllerRig rig;
    rig.make(/*autoStart=*/true);
    EXPECT_EQ(rig.log->count("monitor.start"), 0u) << "the start waits for the main queue";
    // Drops the snapshot read at construction, so the list below holds only what the start itself
    // does.
    rig.log->clear();

    // Changed between construction and start: seeing "denied" afterwards proves that the start
    // reads the permissions again.
    rig.permissions->set({PermissionState::denied, PermissionState::granted, PermissionState::granted});
    rig.queue->drain();
    ASSERT_TRUE(rig.waitForLog("notifier.requestAuthorization"));
    auto entries = rig.log->entries();
    // This entry comes from another thread and can land anywhere among the others, so its place is
    // not compared. That it came was checked just above.
    std::erase(entries, "notifier.requestAuthorization");  // on the coordinator's thread
    EXPECT_EQ(entries, (Entries{"permissions.snapshot", "configuration.show", "monitor.start"}));
    EXPECT_EQ(rig.presenter->shownFor, rig.controller.get());
    EXPECT_EQ(rig.controller->permissionSnapshot().microphone, PermissionState::denied);
    // Written when the window was shown, so the next launch does not open it again.
    EXPECT_EQ(rig.defaults->values.at(kFirstLaunchKey), "true");
    EXPECT_TRUE(rig.monitor->running);

    // A second start, called or scheduled, does nothing.
    rig.log->clear();
    rig.controller->startIfNeeded();
    rig.queue->drain();
    EXPECT_TRUE(rig.log->entries().empty());
    EXPECT_EQ(rig.log->count("permissions.requestMicrophone") + rig.log->count("permissions.requestAccessibility") +
                  rig.log->count("permissions.requestInputMonitoring"),
              0u)
        << "no permission prompt at start";
}

TEST(MenuBarControllerTest, RefusedNotificationAuthorizationIsIgnored) {
    ControllerRig rig;
    rig.notifier->failAuthorization = true;
    rig.make();
    rig.controller->startIfNeeded();
    rig.queue->drain();
    // Waits until the refusal has really been asked for; checking the state earlier would pass
    // without having tested anything.
    ASSERT_TRUE(rig.waitForLog("notifier.requestAuthorization"));
    EXPECT_EQ(rig.controller->dictationState(), DictationState::idle());
    EXPECT_EQ(rig.controller->statusText(), "Ready");
}

struct FirstLaunchCase {
    const char* name;
    std::map<std::string, std::string> standard;
    std::optional<std::map<std::string, std::string>> suite;  // none: cannot be opened
    bool windowOpens;
    std::optional<std::string> legacyWrite;  // the current key's value after migration, if written
};

TEST(MenuBarControllerTest, FirstLaunchFlagInEveryStoreCombination) {
    // The current key decides if it is there, then the legacy key in the standard store, then the
    // legacy key in the suite. A value of "false" counts as an answer and ends the search, which
    // is why "standard legacy wins over suite" opens the window although the suite says true.
    const std::vector<FirstLaunchCase> cases = {
        {"nothing anywhere", {}, std::map<std::string, std::string>{}, true, std::nullopt},
        {"nothing, suite cannot be opened", {}, std::nullopt, true, std::nullopt},
        {"current true", {{kFirstLaunchKey, "true"}}, std::nullopt, false, std::nullopt},
        {"current false", {{kFirstLaunchKey, "false"}}, std::nullopt, true, std::nullopt},
        {"current false wins over legacy true", {{kFirstLaunchKey, "false"}, {kLegacyFirstLaunchKey, "true"}},
         std::nullopt, true, std::nullopt},
        {"standard legacy true", {{kLegacyFirstLaunchKey, "true"}}, std::nullopt, false, "true"},
        {"standard legacy false", {{kLegacyFirstLaunchKey, "false"}}, std::nullopt, true, "false"},
        {"standard legacy wins over suite",
         {{kLegacyFirstLaunchKey, "false"}},
         std::map<std::string, std::string>{{kLegacyFirstLaunchKey, "true"}},
         true,
         "false"},
        {"suite legacy true", {}, std::map<std::string, std::string>{{kLegacyFirstLaunchKey, "true"}}, false, "true"},
        {"suite legacy false", {}, std::map<std::string, std::string>{{kLegacyFirstLaunchKey, "false"}}, true,
         "false"},
        {"suite holds only the current key", {}, std::map<std::string, std::string>{{kFirstLaunchKey, "true"}}, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.defaults->values = c.standard;
        std::shared_ptr<InMemoryPreferences> suite;
        // Without a suite the rig registers none under the legacy name, and opening it fails,
        // which must count as having no value there.
        if (c.suite) {
            suite = std::make_shared<InMemoryPreferences>();
            suite->values = *c.suite;
            rig.defaults->suites[kLegacySuite] = suite;
        }
        rig.make();
        rig.controller->startIfNeeded();
        rig.queue->drain();

        EXPECT_EQ(rig.log->count("configuration.show"), c.windowOpens ? 1u : 0u);
        EXPECT_EQ(rig.defaults->values.at(kFirstLaunchKey), "true");
        // Writes: the migration's copy (if any), then the flag when the window opens.
        const int expectedWrites = (c.legacyWrite ? 1 : 0) + (c.windowOpens ? 1 : 0);
        // Traced for two rows: "standard legacy false" copies "false" and then sets "true" as the
        // window opens, which is 2 writes. "suite legacy true" copies "true" and opens nothing,
        // which is 1.
        EXPECT_EQ(rig.defaults->writes, expectedWrites);
        // Nothing is ever removed from either store.
        for (const auto& [k, v] : c.standard) {
            // The current key is left out because the start is expected to change it; only the
            // legacy entry has to stay as it was.
            if (k != kFirstLaunchKey) {
                EXPECT_EQ(rig.defaults->values.at(k), v);
            }
        }
        if (suite) {
            EXPECT_EQ(suite->values, *c.suite);
            EXPECT_EQ(suite->writes, 0);
        }

        // The next launch never opens the window.
        rig.log->clear();
        ControllerRig next;
        // The second rig takes over the preferences before make(), as a new launch would find them
        // on disk. The rest of it is fresh, so only the stored flag can keep the window closed.
        next.defaults = rig.defaults;
        next.make();
        next.controller->startIfNeeded();
        EXPECT_EQ(next.log->count("configuration.show"), 0u);
    }
}

TEST(MenuBarControllerTest, MonitorStartFailureIsStateStatusAndOneNotification) {
    ControllerRig rig;
    const FnKeyMonitorError error{FnKeyMonitorError::Kind::inputMonitoringPermissionMissing};
    rig.monitor->startFailure = error;
    // Marks this as a later start: no window opens, and the failure has to be told by a
    // notification.
    rig.defaults->values[kFirstLaunchKey] = "true";
    rig.make();
    rig.controller->startIfNeeded();
    rig.queue->drain();

    const std::string message = error.description();
    EXPECT_EQ(rig.controller->monitorErrorMessage(), message);
    EXPECT_EQ(rig.controller->dictationState(), DictationState::error(message));
    EXPECT_FALSE(rig.controller->hasRequiredPermissions());
    EXPECT_EQ(rig.controller->statusText(), "Not enough permissions");
    EXPECT_EQ(rig.log->count("notify:Murmurly Error|" + message), 1u);
    EXPECT_EQ(rig.log->count("hud.hide") + rig.log->count("hud.show"), 0u) << "idle to error leaves the pill";

    // The controller's error stays until the coordinator next reports; the monitor
    // error stays for good.
    rig.deliver(DictationState::idle());
    // The dictation state follows the coordinator's report, but the status text also looks at the
    // monitor error, which that report does not clear.
    EXPECT_EQ(rig.controller->dictationState(), DictationState::idle());
    EXPECT_EQ(rig.controller->statusText(), "Not enough permissions");
    EXPECT_EQ(rig.log->count("monitor.start"), 1u) << "no retry";

    rig.setKey("");
    rig.controller->refreshStatus();
    // A missing key comes before missing permissions in the status, even while the monitor error
    // is still there.
    EXPECT_EQ(rig.controller->statusText(), "OpenAI key not configured");
}

// At a first start where the default key cannot be watched (most PC keyboards keep Fn to
// themselves), the window asks for another key instead of a notification; a later start, a
// key the user chose, or no way to watch any key at all still notify.
TEST(MenuBarControllerTest, AFirstStartThatCannotSeeFnAsksForAKeyInTheWindow) {
    using Kind = FnKeyMonitorError::Kind;
    struct Case {
        const char* what;
        bool firstStart;
        std::string key;
        Kind failure;
        bool asksInWindow;
    };
    // The window asks only if three things hold together: a first start, the default key KEY_FN,
    // and a failure of that key alone. Each further row changes just one of them and must end in a
    // notification.
    const Case cases[] = {
        {"first start, Fn not seen", true, "KEY_FN", Kind::eventTapCreationFailed, true},
        {"a later start", false, "KEY_FN", Kind::eventTapCreationFailed, false},
        {"a key the user chose", true, "KEY_F8", Kind::eventTapCreationFailed, false},
        {"no key can be watched at all", true, "KEY_FN", Kind::inputMonitoringPermissionMissing, false},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        const FnKeyMonitorError error{c.failure, "no keyboard reports it"};
        rig.monitor->startFailure = error;
        rig.monitor->key = c.key;
        // The flag is what makes it a later start; without it the rig's empty preferences look
        // like a first one.
        if (!c.firstStart) rig.defaults->values[kFirstLaunchKey] = "true";
        rig.make();
        rig.controller->startIfNeeded();
        rig.queue->drain();

        // This line and the next belong together: the user is told in one way or the other, not in
        // both and not in neither.
        EXPECT_EQ(rig.log->count("configuration.askForTriggerKey"), c.asksInWindow ? 1u : 0u) << c.what;
        EXPECT_EQ(rig.log->count("notify:Murmurly Error|" + error.description()), c.asksInWindow ? 0u : 1u) << c.what;
        EXPECT_EQ(rig.controller->monitorErrorMessage(), error.description()) << c.what;
    }
}

// The desktop may stop watching the key after the monitor started (its shortcut dialog was
// cancelled, its portal went away): the user is told as for a start that failed.
TEST(MenuBarControllerTest, AKeyLostAfterTheStartIsTheErrorStateAndOneNotification) {
    ControllerRig rig;
    rig.defaults->values[kFirstLaunchKey] = "true";
    rig.make();
    rig.controller->startIfNeeded();
    rig.queue->drain();
    // The start has to succeed first, so that the error checked below can come only from the loss.
    ASSERT_FALSE(rig.controller->monitorErrorMessage());

    rig.monitor->lose("The desktop did not bind KEY_F8 as the trigger key: the user did not add the shortcut.");
    // The loss arrives as a bare text. The expected message wraps it in the same error kind as a
    // failed start, so the user reads the same wording in both cases.
    const std::string message =
        FnKeyMonitorError{FnKeyMonitorError::Kind::eventTapCreationFailed,
                          "The desktop did not bind KEY_F8 as the trigger key: the user did not add the shortcut."}
            .description();
    EXPECT_EQ(rig.controller->monitorErrorMessage(), message);
    EXPECT_EQ(rig.controller->dictationState(), DictationState::error(message));
    EXPECT_EQ(rig.log->count("notify:Murmurly Error|" + message), 1u);
    EXPECT_FALSE(rig.controller->hasRequiredPermissions());
}

// Recordings whose text never arrived (a quit, a crash, a failure) are offered once at the
// start, with how to send them; the tray's "Retry" shows while any waits.
TEST(MenuBarControllerTest, TheStartOffersTheRecordingsKeptFromBefore) {
    struct Case {
        int kept;
        std::string notice;  // empty: none
    };
    const std::string how = "kept: choose \"Retry\" in Murmurly's menu, or run \"murmurly retry\".";
    for (const Case& c : {Case{0, ""}, Case{1, "Murmurly|1 recording was not transcribed before and is " + how},
                          Case{2, "Murmurly|2 recordings were not transcribed before and are " + how}}) {
        SCOPED_TRACE(c.kept);
        ControllerRig rig;
        testing::TempDir home, made;
        // A store in a temporary folder, filled before the controller exists, is what a later
        // launch finds after a quit or crash. The recordings come from a second folder, as they
        // would from where they were made.
        auto store = std::make_shared<FailedRecordingStore>(home.path() / "kept");
        for (int i = 0; i < c.kept; ++i) {
            const auto file = made.path() / ("murmurly-" + std::to_string(i) + ".m4a");
            std::ofstream(file) << "audio";
            ASSERT_NO_THROW(store->keep(file));
        }
        // make() passes the safekeeping on, so the store has to be set before it.
        rig.safekeeping.keptRecordings = store;
        rig.defaults->values[kFirstLaunchKey] = "true";
        rig.make();
        rig.controller->startIfNeeded();
        std::vector<std::string> offers;
        // Other entries may be in the log, so only the offers are collected. Cutting 7 characters
        // removes "notify:" and leaves "Murmurly|" and the text, the form used in the table.
        for (const auto& e : rig.log->entries())
            if (e.starts_with("notify:Murmurly|") && e.find("not transcribed before") != std::string::npos)
                offers.push_back(e.substr(7));
        EXPECT_EQ(offers, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
        // Offering a recording does not use it up: it still counts as kept after the notice, and
        // with none kept there is nothing to retry.
        EXPECT_EQ(rig.controller->hasKeptRecording(), c.kept > 0);
    }
}

// A "Retry" that comes after the quit (a remote command on its way) sends nothing and says
// why; the recording stays kept for the next start.
TEST(MenuBarControllerTest, ARetryAfterTheQuitStartsNothingAndSaysSo) {
    ControllerRig rig;
    testing::TempDir home, made;
    auto store = std::make_shared<FailedRecordingStore>(home.path() / "kept");
    const auto file = made.path() / "murmurly-0.m4a";
    std::ofstream(file) << "audio";
    ASSERT_NO_THROW(store->keep(file));
    rig.safekeeping.keptRecordings = store;
    rig.make();
    rig.controller->startIfNeeded();
    // From here on no dictation can be sent, although the controller object is still alive and can
    // still be called.
    rig.controller->shutdown();
    try {
        rig.controller->retryKeptRecording();
        // Reached only if the call returned normally. The refusal must be an exception, so that
        // the caller of a remote command gets a reason to pass on.
        ADD_FAILURE() << "a retry started after the quit";
    } catch (const Failure<RecordingKeepingError>& failure) {
        EXPECT_EQ(failure.error().kind, RecordingKeepingError::Kind::quitting);
    }
    // The refused retry must not take the recording out of the store, or its only copy would be
    // lost.
    EXPECT_EQ(store->count(), 1u);
}

// What the tray and the status window say of the dictations recorded and not yet arrived:
// the one a state is about (transcribing or inserting it) and the earlier ones it counts.
TEST(MenuBarControllerTest, TheDictationsOnTheirWayAreCountedForTheTray) {
    const auto now = WallClock::now();
    // Transcribing and inserting count their own dictation on top of the waiting ones, so
    // inserting(1) gives 2. Recording and error do not, so recording(now, 2) gives 2 and
    // error("x", 1) gives 1. At zero the text is empty.
    const std::vector<std::pair<DictationState, std::string>> cases = {
        {DictationState::idle(), ""},
        {DictationState::recording(now), ""},
        {DictationState::recording(now, 2), "2 dictations on their way"},
        {DictationState::transcribing(), "1 dictation on its way"},
        {DictationState::inserting(1), "2 dictations on their way"},
        {DictationState::error("x", 1), "1 dictation on its way"},
    };
    ControllerRig rig;
    rig.make();
    // One controller goes through the states in turn, so a count left over from the state before
    // would show up as well.
    for (const auto& [state, text] : cases) {
        SCOPED_TRACE(toString(state.kind()) + std::string(" ") + std::to_string(state.waiting()));
        rig.deliver(state);
        EXPECT_EQ(rig.controller->onTheirWayText(), text);
    }
}

TEST(MenuBarControllerTest, StatusText) {
    struct Case {
        bool key;
        PermissionSnapshot snapshot;
        std::string expected;
    };
    const auto g = PermissionState::granted, d = PermissionState::denied, n = PermissionState::notDetermined;
    // One missing permission is enough to change the text, whether denied or not yet determined.
    // The last row lacks both the key and the permissions and must name the key.
    const std::vector<Case> cases = {
        {true, {g, g, g}, "Ready"},
        {true, {n, g, g}, "Not enough permissions"},
        {true, {g, d, g}, "Not enough permissions"},
        {true, {g, g, d}, "Not enough permissions"},
        {false, {g, g, g}, "OpenAI key not configured"},
        {false, {d, d, d}, "OpenAI key not configured"},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        rig.permissions->set(c.snapshot);
        // A key made of blanks stands for no key, so the status must judge it after trimming.
        rig.setKey(c.key ? "sk-x" : " \n");
        rig.make();
        EXPECT_EQ(rig.controller->statusText(), c.expected);
        EXPECT_EQ(rig.controller->hasRequiredPermissions(), c.snapshot == allGranted());
    }
}

// ---- observers

TEST(MenuBarControllerTest, EveryAssignmentNotifiesTheObservers) {
    ControllerRig rig;
    rig.make();
    int calls = 0;
    const auto token = rig.controller->addObserver([&] { ++calls; });
    rig.controller->refreshStatus();
    // An observer gets no word of what changed and is called once for each value set, so it has to
    // cope with calls in which nothing is different.
    EXPECT_EQ(calls, 2) << "the snapshot and the key flag, even when unchanged";
    rig.controller->setAPIKeyConfigured(false);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(rig.controller->apiKeyConfigured());
    rig.deliver(DictationState::inserting());
    EXPECT_EQ(calls, 4);
    // The token from addObserver() is the only way to take the observer off again; the refresh
    // after it must leave the count at 4.
    rig.controller->removeObserver(token);
    rig.controller->refreshStatus();
    EXPECT_EQ(calls, 4);
}

// ---- permissions and the key's presence

// The permission service's watches report on their own thread; the controller takes the
// new snapshot on the main thread and tells the views.
class WatchedPermissions : public FakePermissionService {
public:
    using FakePermissionService::FakePermissionService;
    void setChangeHandler(std::function<void()> h) override {
        std::lock_guard g(m);
        handler = std::move(h);
    }
    void change(PermissionSnapshot s) {
        set(s);
        std::function<void()> h;
        {
            std::lock_guard g(m);
            // The handler is copied under the lock and called outside it, so it may come back to
            // this object without a deadlock.
            h = handler;
        }
        // Reports from a foreign thread, as the real watches do. After the join the report has
        // been made, and only the main queue's part is still to come.
        std::thread([h] {
            if (h) h();
        }).join();
    }
    std::mutex m;
    std::function<void()> handler;
};

TEST(MenuBarControllerTest, PermissionChangesReachTheViewsWithoutARefresh) {
    ControllerRig rig;
    auto watched = std::make_shared<WatchedPermissions>(rig.log);
    watched->set(allGranted());
    // Swapped in before make(), which is when the controller takes the service and sets its change
    // handler.
    rig.permissions = watched;
    rig.make();
    int notified = 0;
    rig.controller->addObserver([&] { ++notified; });
    EXPECT_EQ(rig.controller->statusText(), "Ready");

    watched->change({PermissionState::notDetermined, PermissionState::granted, PermissionState::granted});
    // The report has been made, but the old value still stands. The snapshot may change only on
    // the main thread, where the views read it, and that happens in the drain.
    EXPECT_EQ(rig.controller->permissionSnapshot().microphone, PermissionState::granted) << "main thread only";
    rig.queue->drain();
    EXPECT_EQ(rig.controller->permissionSnapshot().microphone, PermissionState::notDetermined);
    EXPECT_EQ(rig.controller->statusText(), "Not enough permissions");
    EXPECT_GE(notified, 1);

    // A report after the controller has gone does nothing.
    rig.controller.reset();
    // The permission service outlives the controller here, so a handler that still pointed at the
    // controller would reach a destroyed object.
    watched->change(allGranted());
    rig.queue->drain();
}

TEST(MenuBarControllerTest, KeyPresenceIsRenewedInTheBackgroundAndASaveWins) {
    ControllerRig rig;
    rig.make(/*autoStart=*/false, /*useConfig=*/true, /*background=*/true);
    EXPECT_FALSE(rig.controller->apiKeyConfigured()) << "not known before the first reading";
    // Runs the reading queued at construction and then the main queue, where its answer is taken.
    rig.runBackground();
    EXPECT_TRUE(rig.controller->apiKeyConfigured());

    // refreshStatus() never reads the key itself; readings asked for meanwhile coalesce.
    rig.setKey("");
    rig.controller->refreshStatus();
    rig.controller->refreshStatus();
    rig.controller->refreshStatus();
    // The key is already gone, but the old answer stands until a reading has run; refreshStatus()
    // must not wait for a slow key store.
    EXPECT_TRUE(rig.controller->apiKeyConfigured());
    EXPECT_EQ(rig.backgroundQueued(), 1u);
    rig.runBackground();
    EXPECT_FALSE(rig.controller->apiKeyConfigured());
    // Three refreshes lead to two readings: the one queued first, and one more after its answer,
    // because the later refreshes may have come after the key was read.
    EXPECT_EQ(rig.backgroundQueued(), 1u) << "one more reading for the refreshes that came meanwhile";
    rig.runBackground();
    EXPECT_EQ(rig.backgroundQueued(), 0u);

    // A reading that began before a save cannot undo what the save set.
    rig.controller->refreshStatus();
    rig.setKey("sk-new");
    rig.controller->setAPIKeyConfigured(true);
    // Empties the key again so that the queued reading will find none. If its late answer were
    // taken, the flag would turn false; staying true can come only from the save.
    rig.setKey("");
    rig.runBackground();
    EXPECT_TRUE(rig.controller->apiKeyConfigured());
}

TEST(MenuBarControllerTest, PermissionTestAsksAccessibilityAndInputMonitoringInTheBackground) {
    ControllerRig rig;
    rig.make(/*autoStart=*/false, /*useConfig=*/true, /*background=*/true);
    // Gets the construction's key reading out of the way, so the next job to appear in the
    // background belongs to the permission test.
    rig.runBackground();
    rig.log->clear();
    rig.controller->testPermissions();
    ASSERT_TRUE(rig.waitForLog("permissions.requestMicrophone"));
    // The answer about the microphone has to pass through the main queue before the other requests
    // are queued, so the queue is turned until they appear.
    ASSERT_TRUE(rig.queue->runUntil([&] { return rig.backgroundQueued() > 0; }));
    EXPECT_EQ(rig.log->count("permissions.requestAccessibility"), 0u) << "not on the main thread";
    rig.runBackground();  // the requests, then the refresh's key reading
    rig.runBackground();
    rig.settle();
    EXPECT_EQ(rig.log->entries(), (Entries{"permissions.requestMicrophone", "permissions.requestAccessibility",
                                           "permissions.requestInputMonitoring", "permissions.snapshot"}));
}

// ---- the pill and the chime (RecordingHUDPresenter's own tests cover the pill in full)

const DictationEvent kFallback = DictationEvent::clipboardFallbackNotice("No cursor found. Copied to clipboard.");

TEST(MenuBarControllerTest, RelayedStatesAndEventsDriveTheChimeAndThePill) {
    ControllerRig rig;
    rig.make();
    const auto t0 = WallClock::time_point(std::chrono::seconds(1000));
    struct Step {
        std::variant<DictationState, DictationEvent> report;
        Entries effects;
    };
    // The steps build on each other. A second recording state must not chime or show again, the
    // end of a dictation must leave the notice on screen, and an error out of idle does not touch
    // the pill. The last step shows that a new recording starts the full sequence again.
    const std::vector<Step> steps = {
        {DictationState::recording(t0), startSequence()},
        {DictationState::recording(t0 + 5s), {}},
        {DictationState::transcribing(), {"hud.mode:transcribing", "hud.show"}},
        {DictationState::inserting(), {"hud.hide"}},
        {kFallback, {"hud.mode:message:No cursor found. Copied to clipboard.", "hud.show"}},
        {DictationState::idle(), {}},
        {DictationState::error("boom"), {}},
        {DictationState::recording(t0 + 10s), startSequence()},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // Only the log is cleared between steps; the controller keeps its state, because the
        // effects depend on the change from the state before.
        rig.log->clear();
        // The visit chooses between the two deliver() overloads, so states and events can share
        // one ordered table.
        std::visit([&](const auto& report) { rig.deliver(report); }, steps[i].report);
        EXPECT_EQ(rig.log->entries(), steps[i].effects);
        // An event is not a state and has none to compare; it is judged by its effects alone.
        if (const auto* state = std::get_if<DictationState>(&steps[i].report)) {
            EXPECT_EQ(rig.controller->dictationState(), *state);
        }
    }
}

// ---- the trigger key jobs with the real coordinator

TEST(MenuBarControllerTest, DictationThroughTheCoordinatorEndsIdleWithTheMessage) {
    ControllerRig rig;
    // With no editable field under the cursor the text goes to the clipboard and a notice is
    // shown, which is the path this test follows.
    rig.delivery->editable = false;
    rig.make();

    rig.monitor->send(FnKeyEvent::pressed);
    rig.settle();
    EXPECT_EQ(rig.controller->dictationState().kind(), Kind::recording);
    EXPECT_TRUE(rig.hud->visible);
    EXPECT_EQ(rig.log->count("chime"), 1u);

    std::this_thread::sleep_for(200ms);  // longer than the minimum press
    // Changed while the recording runs, so the new value can become visible only if the job reads
    // the permissions again at its end.
    rig.permissions->set({PermissionState::granted, PermissionState::granted, PermissionState::denied});
    rig.monitor->send(FnKeyEvent::released);
    rig.settle();

    EXPECT_EQ(rig.controller->dictationState(), DictationState::idle());
    EXPECT_EQ(rig.controller->permissionSnapshot().inputMonitoring, PermissionState::denied)
        << "the job ends with refreshStatus()";
    EXPECT_EQ(rig.log->count("clipboard:hello world"), 1u);
    EXPECT_EQ(rig.hud->mode, RecordingHUDMode::message("No cursor found. Copied to clipboard."));
    EXPECT_TRUE(rig.hud->visible);
    // The poll for the level has ended with the recording; a second timer here would mean that it
    // still runs.
    EXPECT_EQ(rig.queue->pendingTimers(), 1u) << "only the message timer";

    // Virtual time, so nothing is waited for: two seconds are enough for the notice to run out and
    // the pill to disappear.
    rig.queue->advance(2s);
    EXPECT_FALSE(rig.hud->visible);
    EXPECT_TRUE(rig.queue->isIdle());
}

TEST(MenuBarControllerTest, ShortPressHidesThePillAndStopsThePoll) {
    ControllerRig rig;
    rig.make();
    rig.controller->handleFnEvent(FnKeyEvent::pressed);
    // Follows the press at once, without a turn of the main queue between them, so the press is
    // far shorter than the minimum.
    rig.controller->handleFnEvent(FnKeyEvent::released);
    rig.settle();
    EXPECT_EQ(rig.controller->dictationState(), DictationState::idle());
    EXPECT_FALSE(rig.hud->visible);
    // The recording is dropped before it is sent, so the press costs no transcription.
    EXPECT_EQ(rig.log->count("transcribe:murmurly-test-1.m4a"), 0u);
    EXPECT_TRUE(rig.queue->isIdle());
}

TEST(MenuBarControllerTest, TriggerJobHoldsTheControllerWeakly) {
    ControllerRig rig;
    // Keeps the transcription from answering until the test opens it, which holds the release's
    // job in the middle of its work.
    rig.transcriber->gate = std::make_shared<Gate>();
    rig.make();
    rig.controller->handleFnEvent(FnKeyEvent::pressed);
    // Waits for the state and not just for time: a release sent before the recording began would
    // test another path.
    ASSERT_TRUE(rig.queue->runUntil([&] { return rig.controller->dictationState().kind() == Kind::recording; }));
    std::this_thread::sleep_for(200ms);  // longer than the shortest press that counts
    rig.controller->handleFnEvent(FnKeyEvent::released);
    // Only once the transcriber has been called is the job really inside the wait that the test is
    // about.
    ASSERT_TRUE(rig.waitForLog("transcribe:murmurly-test-1.m4a"));

    // The release's job waits for the transcription: it must not keep the controller.
    std::weak_ptr<MenuBarController> weak = rig.controller;
    rig.controller.reset();
    // The rig held the only other reference, so anything still alive here would be held by the job
    // that waits for the answer.
    EXPECT_TRUE(weak.expired());
    rig.transcriber->gate->open();
    // Gives a late answer time to do harm; without the pause the counts below would be zero simply
    // because nothing had run yet.
    std::this_thread::sleep_for(100ms);
    rig.queue->drain();
    EXPECT_EQ(rig.log->count("insert:hello world"), 0u);
    EXPECT_EQ(rig.log->count("clipboard:hello world"), 0u);
}

// What quitting does once the event loop has ended: a transcription that answers after it
// is neither typed nor copied, and nothing else runs on the coordinator.
TEST(MenuBarControllerTest, ShutdownDuringTranscriptionTypesNothingAfterwards) {
    ControllerRig rig;
    rig.transcriber->gate = std::make_shared<Gate>();
    rig.make();
    rig.controller->handleFnEvent(FnKeyEvent::pressed);
    ASSERT_TRUE(rig.queue->runUntil([&] { return rig.controller->dictationState().kind() == Kind::recording; }));
    std::this_thread::sleep_for(200ms);
    rig.controller->handleFnEvent(FnKeyEvent::released);
    ASSERT_TRUE(rig.waitForLog("transcribe:murmurly-test-1.m4a"));
    rig.log->clear();

    rig.controller->shutdown();
    // The pill goes before the monitor stops, and nothing else happens: shutdown() does not wait
    // for the transcription, whose gate is still closed.
    EXPECT_EQ(rig.log->entries(), (Entries{"hud.hide", "monitor.stop"}));
    rig.transcriber->gate->open();  // the answer comes just after the quit
    std::this_thread::sleep_for(200ms);
    rig.queue->drain();
    EXPECT_EQ(rig.log->entries(), (Entries{"hud.hide", "monitor.stop"}))
        << "no typing, no clipboard, no error notice after the quit";
    rig.controller.reset();  // the job never comes back: nothing to wait for
}

TEST(MenuBarControllerTest, TestPermissionsAsksMicrophoneFirstThenTheOthersThenRefreshes) {
    ControllerRig rig;
    // Holds the microphone answer back, as a system dialog does while the user thinks it over.
    rig.permissions->microphoneGate = std::make_shared<Gate>();
    rig.make();
    rig.log->clear();

    rig.controller->testPermissions();
    ASSERT_TRUE(rig.waitForLog("permissions.requestMicrophone"));
    rig.queue->drain();
    EXPECT_EQ(rig.log->count("permissions.requestAccessibility"), 0u) << "waits for the microphone answer";

    // Set while the question is still open. The refusal can therefore show up in the controller
    // only through the snapshot taken after the last request.
    rig.permissions->set({PermissionState::granted, PermissionState::denied, PermissionState::granted});
    rig.permissions->microphoneGate->open();
    rig.settle();
    EXPECT_EQ(rig.log->entries(), (Entries{"permissions.requestMicrophone", "permissions.requestAccessibility",
                                           "permissions.requestInputMonitoring", "permissions.snapshot"}));
    EXPECT_EQ(rig.controller->permissionSnapshot().accessibility, PermissionState::denied);
}

// ---- opening the settings

TEST(MenuBarControllerTest, OpenSystemSettingsFallsBackToTheNextLink) {
    // The links depend on the desktop, so it is fixed here; the two that GNOME gives are what the
    // fallback needs.
    ASSERT_EQ(setenv("XDG_CURRENT_DESKTOP", "GNOME", 1), 0);
    const auto links = settingsLinks(SettingsPane::microphone);
    // An ASSERT, because the test indexes both links below.
    ASSERT_EQ(links.size(), 2u);

    ControllerRig rig;
    rig.make();
    rig.log->clear();
    rig.controller->openSystemSettings(SettingsPane::microphone);
    EXPECT_EQ(rig.log->entries(), Entries{"open:" + links[0]}) << "the first that opens ends the walk";

    rig.log->clear();
    // The opener now turns the first link down, so the controller has to go on to the second, in
    // the order of the list.
    rig.opener->refused = {links[0]};
    rig.controller->openSystemSettings(SettingsPane::microphone);
    EXPECT_EQ(rig.log->entries(), (Entries{"open:" + links[0], "open:" + links[1]}));

    rig.log->clear();
    rig.opener->refused = {links[0], links[1]};
    // With both refused, each link is tried once and the call returns normally, with no
    // notification and no second round.
    rig.controller->openSystemSettings(SettingsPane::microphone);
    EXPECT_EQ(rig.log->entries(), (Entries{"open:" + links[0], "open:" + links[1]})) << "then silence";
    unsetenv("XDG_CURRENT_DESKTOP");
}

// ---- quitting, the trigger key setting

TEST(MenuBarControllerTest, QuitDuringRecording) {
    ControllerRig rig;
    rig.make();
    rig.controller->startIfNeeded();
    rig.deliver(DictationState::recording(WallClock::now()));
    // Together with the recording this leaves two kinds of timer pending, the level poll and the
    // message's end, and quitting has to cancel both.
    rig.deliver(kFallback);  // a message timer as well
    ASSERT_TRUE(rig.waitForLog("notifier.requestAuthorization"));  // runs on the coordinator's thread
    // Safe to clear only after the wait above; otherwise that late entry could land among the
    // three compared below.
    rig.log->clear();

    rig.controller->quitApp();
    // The order matters: the pill and the monitor are dealt with first, because nothing can be
    // counted on to run after the termination.
    EXPECT_EQ(rig.log->entries(), (Entries{"hud.hide", "monitor.stop", "terminate"}));
    EXPECT_FALSE(rig.hud->visible);
    EXPECT_FALSE(rig.monitor->running);
    EXPECT_TRUE(rig.queue->isIdle()) << "poll and message timer cancelled";
    // Moves the virtual clock well past both timers: one left over would fire now and add an entry
    // to the log.
    rig.queue->advance(5s);
    EXPECT_EQ(rig.log->entries().size(), 3u);
}

TEST(MenuBarControllerTest, ChangeTriggerKey) {
    ControllerRig rig;
    // The monitor fails at start, so that changing the key has something to repair in the second
    // half of the test.
    rig.monitor->startFailure = FnKeyMonitorError{FnKeyMonitorError::Kind::eventTapCreationFailed};
    // This key is refused when it is set, which is separate from the failure to start above.
    rig.monitor->unwatchableKeys = {"KEY_NONE"};
    rig.defaults->values[kFirstLaunchKey] = "true";
    rig.make();
    rig.controller->startIfNeeded();
    ASSERT_TRUE(rig.controller->monitorErrorMessage());
    EXPECT_EQ(rig.controller->triggerKeyName(), "KEY_FN");

    try {
        rig.controller->changeTriggerKey("KEY_NONE");
        ADD_FAILURE() << "KEY_NONE taken";
    } catch (const Failure<FnKeyMonitorError>& refused) {
        EXPECT_NE(std::string(refused.what()).find("no keyboard reports KEY_NONE"), std::string::npos);
    }
    // A refused key must leave the old one in force, or the user would be left with a trigger that
    // no keyboard can send.
    EXPECT_EQ(rig.controller->triggerKeyName(), "KEY_FN");

    // A usable key gives the failed monitor another start.
    rig.monitor->startFailure.reset();
    EXPECT_NO_THROW(rig.controller->changeTriggerKey("KEY_RIGHTCTRL"));
    EXPECT_EQ(rig.controller->triggerKeyName(), "KEY_RIGHTCTRL");
    EXPECT_TRUE(rig.monitor->running);
    EXPECT_FALSE(rig.controller->monitorErrorMessage());
    // The error state came from the failed start, so it has to go with it; no report from the
    // coordinator arrives here to replace it.
    EXPECT_EQ(rig.controller->dictationState(), DictationState::idle());
    EXPECT_EQ(rig.controller->statusText(), "Ready");
}

// ---- the controller gone while jobs wait

TEST(MenuBarControllerTest, FreedControllerLeavesPendingJobsWithoutEffect) {
    {
        SCOPED_TRACE("scheduled start");
        ControllerRig rig;
        rig.make(/*autoStart=*/true);
        rig.controller.reset();
        // The start is still queued although its controller is gone. The job has to notice that
        // and do nothing.
        rig.queue->drain();
        EXPECT_EQ(rig.log->count("monitor.start"), 0u);
        EXPECT_EQ(rig.log->count("configuration.show"), 0u);
    }
    {
        SCOPED_TRACE("relayed state and event");
        ControllerRig rig;
        rig.make();
        // Both reports are queued but not drained, so they are still on their way when the
        // controller is released in the next step.
        MenuBarControllerTestAccess::publishState(*rig.controller, DictationState::recording(WallClock::now()));
        MenuBarControllerTestAccess::publishEvent(*rig.controller, kFallback);
        rig.controller.reset();
        rig.queue->drain();
        EXPECT_EQ(rig.log->count("chime"), 0u);
        // A recording state that got through would have set the pill's bands at rest, so the empty
        // list shows that it was dropped.
        EXPECT_TRUE(rig.hud->bands.empty());
        EXPECT_FALSE(rig.hud->visible);
    }
    {
        SCOPED_TRACE("message timer");
        ControllerRig rig;
        rig.make();
        rig.deliver(kFallback);
        rig.controller.reset();
        EXPECT_TRUE(rig.queue->isIdle()) << "the timer is cancelled with the controller";
        rig.queue->advance(3s);
        // Releasing the controller cancels the timer that would have hidden the notice, and does
        // not hide the pill itself. That is what shutdown() is for.
        EXPECT_TRUE(rig.hud->visible);
    }
    {
        SCOPED_TRACE("level poll");
        ControllerRig rig;
        rig.make();
        rig.deliver(DictationState::recording(WallClock::now()));
        std::weak_ptr<MenuBarController> weak = rig.controller;
        rig.controller.reset();
        EXPECT_TRUE(weak.expired()) << "the poll's wait does not keep the controller";
        EXPECT_TRUE(rig.queue->isIdle());
        // The recording's first round has already written a level, so the check is that the number
        // no longer grows, not that it is zero.
        const size_t rounds = rig.hud->levels.size();
        rig.queue->advance(1s);
        EXPECT_EQ(rig.hud->levels.size(), rounds);
    }
    {
        SCOPED_TRACE("key monitor handler");
        ControllerRig rig;
        rig.make();
        rig.controller.reset();
        // The monitor belongs to the rig and lives on, so a press can still arrive; it must end
        // before it reaches the coordinator and the microphone.
        rig.monitor->send(FnKeyEvent::pressed);
        rig.queue->drain();
        EXPECT_EQ(rig.log->count("audio.start"), 0u);
        EXPECT_TRUE(rig.queue->isIdle());
    }
}

}  // namespace
}  // namespace murmurly::testing
