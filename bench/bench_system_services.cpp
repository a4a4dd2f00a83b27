// What the system services cost per call, each read afresh, against the cheapest thing
// they all do: opening a session bus connection (connect and Hello).
#include <benchmark/benchmark.h>

#include "core/ini_preferences_store.h"
#include "linux/dbus/permission_probes.h"
#include "linux/dbus/permission_service.h"
#include "linux/dbus/secret_service_credential_store.h"
#include "linux/dbus/session_bus.h"
#include "support/temp_dir.h"

namespace murmurly {
namespace {

// The returned connection is dropped inside the loop, so letting go of it is part of the measured
// time.
void BM_BaselineBusConnection(benchmark::State& state) {
    SessionBusConnections buses;
    for (auto _ : state) benchmark::DoNotOptimize(buses.connect());
}
BENCHMARK(BM_BaselineBusConnection)->Unit(benchmark::kMicrosecond);

// The probes and the service are built once, outside the loop, so the figure covers snapshot()
// alone.
void BM_PermissionSnapshot(benchmark::State& state) {
    PermissionService service(std::make_shared<PermissionProbes>(std::make_shared<SessionBusConnections>()));
    for (auto _ : state) benchmark::DoNotOptimize(service.snapshot());
}
BENCHMARK(BM_PermissionSnapshot)->Unit(benchmark::kMicrosecond);

// The item is written before the loop so that there is something to read. The write of an empty
// value follows the loop and is not timed either.
void BM_CredentialRead(benchmark::State& state) {
    SecretServiceCredentialStore store;
    store.write("Murmurly.BenchItem", "sk-bench");
    for (auto _ : state) benchmark::DoNotOptimize(store.read("Murmurly.BenchItem"));
    store.write("Murmurly.BenchItem", "");
}
BENCHMARK(BM_CredentialRead)->Unit(benchmark::kMicrosecond);

// dir is declared before store, so the store is destroyed first and its folder outlives it.
void BM_PreferencesRead(benchmark::State& state) {
    testing::TempDir dir;
    IniPreferencesStore store(dir.path() / "murmurly.conf");
    store.set("Murmurly.DidShowConfigurationOnFirstLaunch", "true");
    store.set("Murmurly.OpenAIAPIKey", "");
    for (auto _ : state) benchmark::DoNotOptimize(store.object("Murmurly.DidShowConfigurationOnFirstLaunch"));
}
BENCHMARK(BM_PreferencesRead)->Unit(benchmark::kMicrosecond);

void BM_PreferencesWrite(benchmark::State& state) {
    testing::TempDir dir;
    IniPreferencesStore store(dir.path() / "murmurly.conf");
    bool flag = false;
    // The flag flips on each pass, starting with true, so every write changes the stored value and
    // none repeats the one before it.
    for (auto _ : state) store.setBool("Murmurly.DidShowConfigurationOnFirstLaunch", flag = !flag);
}
BENCHMARK(BM_PreferencesWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murmurly

BENCHMARK_MAIN();
