// A session bus that accepts the connection and then never answers: every call is
// abandoned after the store's bound instead of hanging the caller.
#include <gtest/gtest.h>

#include "session_helpers.h"
#include "system/secret_service_credential_store.h"

namespace murmurly::testing {
namespace {

TEST(SecretServiceSilentBus, callsGiveUpAfterTheBound) {
    SilentSocket silent;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent.path());
    SecretServiceCredentialStore store("Murmurly OpenAI API key", std::chrono::milliseconds(300));
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(store.read("Murmurly.OpenAIAPIKey"), "");
        store.write("Murmurly.OpenAIAPIKey", "sk-lost");
        // Two bounded calls of 0.3 s plus their grace of 0.5 s each, far from 25 s.
        EXPECT_LT(secondsSince(start), 4.0);
    }
}

}  // namespace
}  // namespace murmurly::testing
