#pragma once
// For the composition root, which sees no libdbus types: SessionBus::abandonAll().

namespace murmurly {

// The process is quitting: every wait on a session-bus connection of ours, in any thread,
// ends now as if the bus had gone, and no new connection is made from then on.
void abandonSessionBusWaits();

}  // namespace murmurly
