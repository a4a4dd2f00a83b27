// Each owner of threads in the core leaves none running once it is gone, whatever it was
// doing: a thread that outlives its owner races the objects destroyed after it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "core/api_key_store.h"
#include "core/bounded_worker.h"
#include "core/owned_thread.h"
#include "support/coordinator_rig.h"
#include "support/fake_services.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// The caller keeps its own pointer to the credentials, so a case can set their behaviour before
// the store exists. Preferences are new on every call and the map is empty, so no value carries
// over from one case to the next.
std::shared_ptr<APIKeyStore> keyStore(std::shared_ptr<InMemoryCredentials> credentials) {
    return std::make_shared<APIKeyStore>(credentials, std::make_shared<InMemoryPreferences>(), "Murmurly.OpenAIAPIKey",
                                         "Quillwave.OpenAIAPIKey", "app.murmurly.Murmurly", "app.quillwave.Quillwave",
                                         "OPENAI_API_KEY", std::map<std::string, std::string>{});
}

TEST(ThreadOwners, NoThreadOutlivesItsOwner) {
    struct Case {
        const char* name;
        std::function<void()> useAndLetGo;  // makes the owner, sets its threads to work, drops it
    };
    // Each lambda keeps its owner in a local variable, so the owner is let go when the lambda
    // returns, with work possibly still under way.
    const std::vector<Case> cases = {
        {"coordinator after a dictation",
         [] {
             CoordinatorRig rig;
             rig.press();
             rig.advance(500ms);
             rig.release();
         }},
        {"coordinator shut down while it records",
         [] {
             // There is no release, so shutdown meets a recording in progress, and the rig is then
             // torn down with its coordinator already shut down.
             CoordinatorRig rig;
             rig.press();
             rig.coordinator->shutdown();
         }},
        {"key store with a save still in the store",
         [] {
             auto credentials = std::make_shared<InMemoryCredentials>();
             auto store = keyStore(credentials);
             store->start();
             store->saveAPIKeyInBackground("sk-new", nullptr);
         }},
        {"key store asking a silent store again",
         [] {
             auto credentials = std::make_shared<InMemoryCredentials>();
             credentials->silent = true;
             auto store = keyStore(credentials);
             store->refresh();
         }},
        {"bounded worker with jobs queued",
         [] {
             // run hands back the 1 that its job returned, so the worker has proved itself working
             // before the three posts. Those need about 15 ms together, so the worker is normally
             // destroyed with some of them unfinished.
             BoundedWorker worker(10s);
             EXPECT_EQ(worker.run<int>(10s, [] { return 1; }), 1);
             for (int i = 0; i < 3; ++i) worker.post([] { std::this_thread::sleep_for(5ms); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is compared with this baseline, not with zero, so threads that already ran
        // before the case do not matter. The check follows the lambda without any wait, so an
        // owner must be finished with its threads by the time its destructor returns.
        const int before = OwnedThread::running();
        c.useAndLetGo();
        EXPECT_EQ(OwnedThread::running(), before);
        EXPECT_EQ(OwnedThread::lingering(), 0);
    }
}

}  // namespace
}  // namespace murmurly::testing
