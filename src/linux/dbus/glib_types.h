#pragma once
// GLib's type system, readied before our threads start.

namespace murmurly {

// Makes the GObject types that several of our threads would otherwise make for the first
// time at once. GLib 2.74 can deadlock there: the key store's worker (through libsecret)
// and its change watcher both making GDBusConnection while the accessibility thread made
// its first event listener held all three for good, which left every focus question
// unanswered and the quit waiting forever. Call on the main thread before any of ours starts.
void prepareSharedGLibTypes();

}  // namespace murmurly
