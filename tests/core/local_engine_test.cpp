// The engine choice, the local transcriber over a stand-in speech model, and the
// transcriber that picks the engine for each dictation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/engine_choice.h"
#include "core/transcription_settings.h"
#include "core/engine_choosing_transcriber.h"
#include "core/local_transcription_client.h"
#include "core/menu_bar_controller.h"
#include "core/menu_bar_controller_test_access.h"
#include "support/await.h"
#include "support/controller_fakes.h"
#include "support/manual_main_queue.h"
#include "support/coordinator_rig.h"
#include "support/eventually.h"
#include "support/fake_services.h"

using namespace murmurly;
using namespace murmurly::testing;

namespace {

// The lambdas hold copies of the arguments, so the config can outlive the call and gives the same
// answers each time. A test that changes its mind midway replaces engineProvider with one that
// reads a variable.
AppConfig configWith(EngineSettings engine, std::string key = "", bool pending = false) {
    AppConfig config;
    config.keyProvider = [key] { return key; };
    config.keyPendingProvider = [pending] { return pending; };
    config.engineProvider = [engine] { return engine; };
    return config;
}

// A speech model that says which folder it came from; it counts the models alive.
class StandInModel : public SpeechModel {
public:
    // The model keeps references to the counter and the thread id of its StandInEngine, so the
    // engine must outlive the client that owns the model. The tests declare the engine first for
    // that reason.
    StandInModel(std::filesystem::path folder, std::atomic<int>& alive, std::thread::id& ranOn)
        : folder_(std::move(folder)), alive_(alive), ranOn_(ranOn) {
        ++alive_;
    }
    ~StandInModel() override { --alive_; }
    std::string transcribe(std::span<const float> samples, const SpeechOptions& options, std::stop_token stop) override {
        ranOn_ = std::this_thread::get_id();
        // The folder name selects the behaviour: "org/endless" gives a transcription that ends
        // only when a stop is requested, and then by throwing, as an interrupted engine would.
        if (folder_.filename() == "endless") {
            // Raised before the loop, so a test that sees it knows the transcription is under way
            // and can take the client away in the middle of it.
            running = true;
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw std::runtime_error("stopped");
        }
        // Blanks rather than an empty string: the client has to trim before it can tell that
        // nothing was heard.
        if (samples.empty()) return "  ";
        // The answer carries what reached the model. For org/tiny, German and 16000 samples it is
        // " tiny de 16000\n", and the tests expect it without the blank in front and the line end.
        return " " + folder_.filename().string() + " " + options.language + " " + std::to_string(samples.size()) + "\n";
    }
    std::size_t residentBytes() const override { return 1; }
    // Static because the client creates the model and a test has no pointer to it. The value
    // carries over between tests, so whoever waits for it must set it to false first.
    static inline std::atomic<bool> running{false};

private:
    std::filesystem::path folder_;
    std::atomic<int>& alive_;
    std::thread::id& ranOn_;
};

// Supplies the three functions the client works with and records what they did. The model loader
// refers to this object, so it must stay alive as long as a client uses its parts.
struct StandInEngine {
    std::atomic<int> alive{0};
    std::atomic<int> loads{0};
    std::thread::id ranOn;
    // While closed, loading waits (to see what happens meanwhile).
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = true;
    std::string loadFailure;

    LocalEngineParts parts() {
        LocalEngineParts p;
        // The folder is made from the setting, so "org/tiny" becomes /models/org/tiny, and its
        // last part, "tiny", is what the model later puts into its answer.
        p.locateModel = [](const EngineSettings& s) -> std::filesystem::path {
            if (s.localModel == "missing/model")
                fail(LocalEngineError{LocalEngineError::Kind::modelMissing, "not downloaded"});
            return std::filesystem::path("/models") / s.localModel;
        };
        p.loadModel = [this](const std::filesystem::path& folder) -> std::unique_ptr<SpeechModel> {
            // The wait gives up the mutex while the gate is closed, so setOpen() can take it and
            // let the loading go on.
            std::unique_lock lock(gateMutex);
            gateChanged.wait(lock, [this] { return open; });
            // Counted before the failure is thrown, so loads holds attempts, including refused
            // ones, while alive counts only models that exist.
            ++loads;
            if (!loadFailure.empty()) throw std::runtime_error(loadFailure);
            return std::make_unique<StandInModel>(folder, alive, ranOn);
        };
        // Three outcomes by file name: no samples, which leads to the model's blank answer; a
        // plain runtime_error, which the client has to turn into its own error kind; or 16000
        // samples, the number seen in the transcripts.
        p.decodeAudio = [](const std::filesystem::path& file) -> std::vector<float> {
            if (file == "/silence.m4a") return {};
            if (file == "/broken.m4a") throw std::runtime_error("not audio");
            return std::vector<float>(16000, 0.1f);
        };
        return p;
    }
    void setOpen(bool value) {
        {
            // The flag changes under the mutex so that a loader between its check and its sleep
            // cannot miss the change. The inner scope ends before the notification, so the woken
            // loader finds the mutex free.
            std::lock_guard lock(gateMutex);
            open = value;
        }
        gateChanged.notify_all();
    }
};

}  // namespace

TEST(EngineChoice, localModelNamesAHubRepositoryOrAFolder) {
    using Kind = LocalModelSource::Kind;
    struct Case {
        std::string value;
        // Without a kind the value is to be refused: the third column is then not looked at, and
        // the reading must carry a problem text instead of a source.
        std::optional<Kind> kind;
        std::string read;
    };
    const std::vector<Case> cases = {
        {"openai/whisper-base", Kind::hub, "openai/whisper-base"},
        {"  distil-whisper/distil-small.en \n", Kind::hub, "distil-whisper/distil-small.en"},
        {"/opt/models/whisper", Kind::folder, "/opt/models/whisper"},
        {"~/models/w", Kind::folder, "/home/u/models/w"},
        {"./w", Kind::folder, "./w"},
        {"whisper-base", std::nullopt, ""},        // no organisation
        {"a/b/c", std::nullopt, ""},               // a path inside a repository is no name
        {"org/..", std::nullopt, ""},              // would leave the cache folder
        {"org/.hidden", std::nullopt, ""},
        {"org/na me", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The home folder is passed in, so "~/models/w" reads as /home/u/models/w whoever runs the
        // test.
        const LocalModelReading reading = readLocalModel(c.value, "/home/u");
        // An ASSERT, because the lines below dereference the source when a kind is expected.
        ASSERT_EQ(reading.source.has_value(), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(reading.source->kind, *c.kind);
            EXPECT_EQ(reading.source->value, c.read);
        } else {
            EXPECT_FALSE(reading.problem.empty());
        }
    }
}

TEST(EngineChoice, automaticMeansTheCloudWithAKeyAndNeverGuessesWhileTheKeyringIsSilent) {
    struct Case {
        Engine setting;
        std::string key;
        bool pending;
        bool local;
    };
    // Only the automatic setting looks at the key: "sk-x" means the cloud, a blank key means
    // local, and an empty key whose lookup is still pending means the cloud for now. An explicit
    // local or cloud stands whatever the key is, as the last three rows show.
    const std::vector<Case> cases = {
        {Engine::automatic, "sk-x", false, false}, {Engine::automatic, "  ", false, true},
        {Engine::automatic, "", true, false},      {Engine::local, "sk-x", false, true},
        {Engine::cloud, "", false, false},         {Engine::local, "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(engineName(c.setting) + " key=" + c.key + (c.pending ? " pending" : ""));
        EXPECT_EQ(configWith({c.setting}, c.key, c.pending).usesLocalEngine(), c.local);
    }
    AppConfig old;  // no engine provider: the cloud, as before there was a choice
    EXPECT_FALSE(old.usesLocalEngine());
}

TEST(EngineChoice, settingsComeFromTheEnvironmentThenTheFileThenTheDefaults) {
    InMemoryPreferences file;
    // The environment is handed over as a map, here an empty one, so variables set on the machine
    // running the test have no say.
    EXPECT_EQ(loadEngineSettings(file, {}), EngineSettings{});
    EXPECT_EQ(EngineSettings{}.engine, Engine::automatic);
    // The blanks around the path are there on purpose: after saving and loading the setting must
    // read "/opt/w".
    saveEngineSettings(file, {Engine::local, " /opt/w "});
    EXPECT_EQ(file.values["engine"], "local");
    EXPECT_EQ(loadEngineSettings(file, {}), (EngineSettings{Engine::local, "/opt/w"}));
    // One variable has a value and one is blank. The engine therefore comes from the environment,
    // while the model falls through to the "/opt/w" saved in the file.
    const std::map<std::string, std::string> env = {{"MURMURLY_ENGINE", "cloud"}, {"MURMURLY_LOCAL_MODEL", " "}};
    EXPECT_EQ(loadEngineSettings(file, env), (EngineSettings{Engine::cloud, "/opt/w"}));
    EXPECT_EQ(overridingVariable("engine", env), "MURMURLY_ENGINE");
    EXPECT_EQ(overridingVariable("local_model", env), std::nullopt);  // blank does not count
    // A word that names no engine must not make loading fail; it reads as the default, automatic.
    file.values["engine"] = "quantum";
    EXPECT_EQ(loadEngineSettings(file, {}).engine, Engine::automatic);
}

TEST(LocalTranscriptionClient, transcribesOnItsOwnThreadAndKeepsTheModelLoaded) {
    StandInEngine engine;
    EngineSettings chosen{Engine::local, "org/tiny"};
    AppConfig config = configWith(chosen);
    // The language differs from the "en" seen where no settings are provided, so "de" in the
    // answer proves that the setting was passed on to the model.
    config.settingsProvider = [] { return TranscriptionSettings{"whisper-1", "de", ""}; };
    LocalTranscriptionClient client(config, engine.parts());

    EXPECT_EQ(await(client.transcribe("/a.m4a")), "tiny de 16000");
    // The model notes its thread on entry to transcribe(). Reading it here is in order, since
    // await() has returned with that transcription's answer.
    EXPECT_NE(engine.ranOn, std::this_thread::get_id());
    EXPECT_EQ(await(client.transcribe("/b.m4a")), "tiny de 16000");
    // Two recordings, one load: the model stays in memory between dictations instead of being
    // loaded for each.
    EXPECT_EQ(engine.loads.load(), 1);
    EXPECT_EQ(client.modelState(), LocalTranscriptionClient::ModelState::loaded);
}

TEST(LocalTranscriptionClient, failuresSayWhatToDoAndLeaveNoModelBehind) {
    struct Case {
        const char* name;
        std::string model;
        std::string loadFailure;
        std::filesystem::path audio;
        LocalEngineError::Kind kind;
        std::string says;
    };
    // The first row fails while the model is located, the second while it loads, the third while
    // the audio is decoded and the last after the model has answered with blanks. Each stage must
    // give its own error kind.
    const std::vector<Case> cases = {
        {"not downloaded", "missing/model", "", "/a.m4a", LocalEngineError::Kind::modelMissing, "not downloaded"},
        {"engine refuses the model", "org/odd", "unknown architecture", "/a.m4a", LocalEngineError::Kind::modelUnusable,
         "unknown architecture"},
        {"not audio", "org/tiny", "", "/broken.m4a", LocalEngineError::Kind::audioUnreadable, "not audio"},
        {"silence", "org/tiny", "", "/silence.m4a", LocalEngineError::Kind::nothingHeard, "No words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInEngine engine;
        engine.loadFailure = c.loadFailure;
        LocalTranscriptionClient client(configWith({Engine::local, c.model}), engine.parts());
        const auto error = failureOf<LocalEngineError>([&] { await(client.transcribe(c.audio)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, c.kind);
        // The loader and the decoder throw plain runtime_errors, so this checks that the client
        // keeps their text when it wraps them in its own error.
        EXPECT_NE(error->message.find(c.says), std::string::npos) << error->message;
        // Only failures to find or load a model are failures of the model. An unreadable or silent
        // recording says nothing about it, so no state is expected for those.
        if (c.kind == LocalEngineError::Kind::modelMissing || c.kind == LocalEngineError::Kind::modelUnusable) {
            EXPECT_EQ(client.modelState(), LocalTranscriptionClient::ModelState::failed);
        }
    }
}

TEST(LocalTranscriptionClient, loadsAtStartInTheBackgroundSwitchesModelsAndGivesMemoryBack) {
    StandInEngine engine;
    EngineSettings chosen{Engine::local, "org/tiny"};
    std::mutex m;
    AppConfig config = configWith({});
    // The provider reads the choice anew at each call, under a mutex, because the test changes it
    // while the client's thread may be asking.
    config.engineProvider = [&] {
        std::lock_guard lock(m);
        return chosen;
    };
    LocalTranscriptionClient client(config, engine.parts());
    std::atomic<int> reports{0};
    client.setEngineStatusHandler([&] { ++reports; });

    // Closed before the load is asked for; otherwise the loading could be over before the status
    // is looked at.
    engine.setOpen(false);
    client.prepareEngine();  // returns at once, although the load cannot finish
    EXPECT_TRUE(eventually([&] { return client.engineStatus() == "Loading model\u2026"; }));
    engine.setOpen(true);
    EXPECT_TRUE(eventually([&] { return client.modelState() == LocalTranscriptionClient::ModelState::loaded; }));
    EXPECT_EQ(client.engineStatus(), "");
    // One report for the change to loading and one for the change to loaded. More are allowed,
    // since the handler only tells listeners to look again.
    EXPECT_GE(reports.load(), 2);
    EXPECT_EQ(engine.alive.load(), 1);

    // Another model: the old one goes, the new one answers.
    {
        std::lock_guard lock(m);
        chosen.localModel = "org/base";
    }
    // No call to prepareEngine() comes before this: the transcription itself must notice that the
    // chosen model has changed, and load the new one first.
    EXPECT_EQ(await(client.transcribe("/a.m4a")), "base en 16000");
    // Still one model alive, so the old one was released and the two do not stay in memory
    // together.
    EXPECT_EQ(engine.alive.load(), 1);

    // The cloud chosen: the model's memory is given back.
    {
        std::lock_guard lock(m);
        chosen.engine = Engine::cloud;
    }
    // The same call that loads a model at start lets it go when the engine chosen is no longer the
    // local one.
    client.prepareEngine();
    EXPECT_TRUE(eventually([&] { return engine.alive.load() == 0; }));
    EXPECT_EQ(client.modelState(), LocalTranscriptionClient::ModelState::none);
}

TEST(LocalTranscriptionClient, goingAwayStopsTheTranscriptionUnderWay) {
    // An earlier run may have left the static flag raised, which would end the wait below before
    // the model has begun.
    StandInModel::running = false;
    StandInEngine engine;
    // Held by pointer so that the client can be destroyed in the middle of the test, while its
    // coroutine still waits for an answer.
    auto client = std::make_unique<LocalTranscriptionClient>(configWith({Engine::local, "org/endless"}), engine.parts());
    asio::io_context context;
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(context, client->transcribe("/a.m4a"), [&](std::exception_ptr e, std::string) {
        error = e;
        finished = true;
    });
    // The coroutine runs on a thread of its own because this one has to destroy the client
    // meanwhile.
    std::thread runner([&] { context.run(); });
    ASSERT_TRUE(eventually([] { return StandInModel::running.load(); }));
    client.reset();  // as when quitting: without the stop, the model would run on for ever
    // run() returns once the coroutine has completed, so the join shows that the transcription
    // ended. It also makes the plain variables error and finished readable from this thread.
    runner.join();
    EXPECT_TRUE(finished);
    const auto failure = failureOf<LocalEngineError>([&] { std::rethrow_exception(error); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, LocalEngineError::Kind::engineFailed);
    EXPECT_EQ(engine.alive.load(), 0) << "the model went with its last transcription";
}

TEST(LocalTranscriptionClient, aTranscriptionStartedAfterTheClientWentFailsCleanly) {
    StandInEngine engine;
    auto client = std::make_unique<LocalTranscriptionClient>(configWith({Engine::local, "org/tiny"}), engine.parts());
    // An asio awaitable does not run until it is awaited. The client is therefore gone before the
    // body's first line, and the body has to manage with what the coroutine itself holds.
    asio::awaitable<std::string> pending = client->transcribe("/a.m4a");  // not begun yet
    client.reset();
    const auto failure = failureOf<LocalEngineError>([&] { await(std::move(pending)); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "The local engine has stopped.");
}

TEST(EngineChoosingTranscriber, eachDictationGoesToTheEngineChosenNowAndTheLocalOneOpensNoConnection) {
    auto log = std::make_shared<CallLog>();
    auto cloud = std::make_shared<FakeTranscriber>(log);
    cloud->text = "from the cloud";
    auto local = std::make_shared<FakeTranscriber>(log);
    local->text = "from here";
    std::atomic<bool> useLocal{true};
    AppConfig config = configWith({});
    config.keyProvider = [] { return std::string("sk-x"); };
    // Reads the flag at each call, so flipping it between two dictations acts like a changed
    // setting on the same transcriber.
    config.engineProvider = [&] { return EngineSettings{useLocal ? Engine::local : Engine::cloud}; };
    EngineChoosingTranscriber transcriber(config, cloud, local);

    transcriber.prepareConnection();
    // With the local engine chosen, preparing a connection must not reach the cloud transcriber.
    // The same call after the switch raises the count to 1.
    EXPECT_EQ(cloud->preparations.load(), 0);
    EXPECT_EQ(await(transcriber.transcribe("/a.m4a")), "from here");
    useLocal = false;
    transcriber.prepareConnection();
    EXPECT_EQ(cloud->preparations.load(), 1);
    EXPECT_EQ(await(transcriber.transcribe("/a.m4a")), "from the cloud");
}

TEST(DictationCoordinator, aPressWithTheLocalEngineNeedsNoKey) {
    // The config has no key and no lookup pending, so automatic resolves to the local engine and
    // records just as local does. Only the explicit cloud setting ends in the key error.
    for (const Engine setting : {Engine::local, Engine::automatic, Engine::cloud}) {
        SCOPED_TRACE(engineName(setting));
        CoordinatorRig rig(configWith({setting}), std::chrono::milliseconds(30));
        rig.press();
        if (setting == Engine::cloud) {
            const auto states = rig.waitForStates(1);
            ASSERT_FALSE(states.empty());
            EXPECT_EQ(states[0], DictationState::error("OPENAI_API_KEY is missing."));
        } else {
            EXPECT_EQ(rig.log->count("audio.start"), 1u);
        }
    }
}

namespace {

// A transcriber whose engine is loading until the test says it is done.
class LoadingTranscriber : public FakeTranscriber {
public:
    using FakeTranscriber::FakeTranscriber;
    // Set by the test and read through engineStatus(). Clearing it alone tells nobody; the test
    // also has to call handler, as an engine does when its state changes.
    std::atomic<bool> loading{true};
    std::atomic<int> prepared{0};
    std::function<void()> handler;
    void prepareEngine() noexcept override { ++prepared; }
    std::string engineStatus() const override { return loading ? "Loading model\u2026" : ""; }
    void setEngineStatusHandler(std::function<void()> h) override { handler = std::move(h); }
};

// Downloads that finish when the test says so.
class ManualLibrary : public ModelLibrary {
public:
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    std::function<void(std::exception_ptr)> done;
    // What isAvailable() answers for whichever model is asked about. A finished download does not
    // change it; the test sets it.
    bool have = false;
    bool isAvailable(const std::string&) override { return have; }
    bool download(const std::string&, std::function<void(std::uint64_t, std::uint64_t)> p,
                  std::function<void(std::exception_ptr)> d) override {
        // A kept callback stands for a download under way, so a second one is refused. Finishing
        // does not clear it, and a test that wants another download sets done to nullptr first.
        if (done) return false;
        progress = std::move(p);
        done = std::move(d);
        return true;
    }
    void cancel() override {}
};

// A controller set to the local engine without any key, with permissions granted, so that the
// status text is free to speak of the model.
struct LocalControllerRig : CoordinatorFakes {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeHUD> hud = std::make_shared<FakeHUD>(log);
    std::shared_ptr<LoadingTranscriber> engine = std::make_shared<LoadingTranscriber>(log);
    std::shared_ptr<ManualLibrary> library = std::make_shared<ManualLibrary>();
    std::shared_ptr<MenuBarController> controller;

    LocalControllerRig() {
        permissions->set({PermissionState::granted, PermissionState::granted, PermissionState::granted});
        controller = MenuBarController::create(
            ControllerServices{.config = configWith({Engine::local}),
                               .apiKeyStore = std::make_shared<FakeKeyStore>(),
                               .configurationPresenter = std::make_shared<FakePresenter>(log),
                               .appDefaults = std::make_shared<InMemoryPreferences>(),
                               .permissionService = permissions,
                               .notifier = notifier,
                               .fnMonitor = std::make_shared<FakeFnMonitor>(log),
                               .audioCapture = audio,
                               .delivery = delivery,
                               .clipboard = clipboard,
                               .chimeService = std::make_shared<FakeChime>(log),
                               .hud = hud,
                               .modelLibrary = library,
                               .platform = {.mainQueue = queue,
                                            .makeTranscriber = [this](const AppConfig&, std::shared_ptr<HTTPSession>) {
                                                // Hands out the rig's own transcriber, so a test can
                                                // end the loading of the very engine the controller
                                                // uses.
                                                return std::static_pointer_cast<Transcribing>(engine);
                                            }}},
            /*autoStart=*/false);
    }
    // Shuts the controller down while the fakes are still there, since members are destroyed only
    // after this body has run.
    ~LocalControllerRig() { controller->shutdown(); }
    void deliver(const DictationState& state) {
        MenuBarControllerTestAccess::publishState(*controller, state);
        queue->drain();
    }
};

}  // namespace

TEST(MenuBarController, showsTheModelLoadingInThePillAndTheStatusThenTranscribing) {
    LocalControllerRig rig;
    rig.controller->startIfNeeded();
    rig.queue->drain();
    EXPECT_EQ(rig.engine->prepared.load(), 1) << "the model loads at start";
    EXPECT_EQ(rig.controller->statusText(), "Loading model\u2026");

    rig.deliver(DictationState::recording(WallClock::now()));
    rig.deliver(DictationState::transcribing());
    EXPECT_EQ(rig.log->count("hud.mode:message:Loading model\u2026"), 1u);
    // Taken as a base because the check below is about one more entry, whatever the pill showed
    // until now.
    const size_t transcribingShown = rig.log->count("hud.mode:transcribing");

    rig.engine->loading = false;
    // Called as the engine would to announce a change. The dictation is still transcribing, so the
    // pill has to replace the loading message with the transcribing mode.
    rig.engine->handler();
    rig.queue->drain();
    EXPECT_EQ(rig.log->count("hud.mode:transcribing"), transcribingShown + 1);
    // The engine is ready, but the library still answers that it has no such model, and the status
    // asks the library.
    EXPECT_EQ(rig.controller->statusText(), "Local model not downloaded");
    rig.library->have = true;
    EXPECT_EQ(rig.controller->statusText(), "Ready");  // no key needed

    // Switching the engine lets the controller prepare it again (load or let go).
    rig.controller->engineSettingsChanged();
    EXPECT_EQ(rig.engine->prepared.load(), 2);
}

TEST(MenuBarController, downloadsAModelInTheBackgroundShowingItsProgress) {
    LocalControllerRig rig;
    rig.controller->downloadModel("org/model");
    EXPECT_TRUE(rig.controller->modelDownload().running);
    rig.controller->downloadModel("org/other");  // one at a time
    EXPECT_EQ(rig.controller->modelDownload().repository, "org/model");

    // Progress comes from a thread that is not the main one, and the join makes sure it was
    // reported before the queue is drained. 250 of 1000 bytes shows as 25%.
    std::thread([&] { rig.library->progress(250, 1000); }).join();
    rig.queue->drain();
    EXPECT_EQ(rig.controller->statusText(), "Downloading model\u2026 25%");
    EXPECT_EQ(rig.controller->modelDownload().done, 250u);

    // The start may or may not have prepared the engine already, so the checks count from here.
    const int before = rig.engine->prepared.load();
    std::thread([&] { rig.library->done(nullptr); }).join();
    rig.queue->drain();
    EXPECT_FALSE(rig.controller->modelDownload().running);
    EXPECT_EQ(rig.controller->modelDownload().error, std::nullopt);
    EXPECT_EQ(rig.engine->prepared.load(), before + 1) << "the downloaded model loads";

    // Lets the manual library take another download, which it refuses as long as the first
    // callback is kept.
    rig.library->done = nullptr;
    rig.controller->downloadModel("org/missing");
    std::thread([&] { rig.library->done(std::make_exception_ptr(std::runtime_error("The model hub has no model"))); }).join();
    rig.queue->drain();
    EXPECT_EQ(rig.controller->modelDownload().error, "The model hub has no model");
    // A failed download brings no model, so unlike the successful one it must not make the engine
    // load.
    EXPECT_EQ(rig.engine->prepared.load(), before + 1);
}
