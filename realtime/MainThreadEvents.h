// Raising an event from a collection thread: the event is handed to the main
// thread, which raises it to the client, and the raising thread waits until
// the client's handler has answered (or the channel's time-out passed).
//
// The channel is chosen on the main thread by `pick` (a sink is main-thread
// state) and held weakly by the callers: an object that is gone raises
// nothing, its sink may belong to a connection that has closed since.
//
// Thread-safety: any thread but the main one. No lock is held while it
// waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Apartment.h"
#include "AutomationServer.h"

namespace itarnvale {

// The in/out values the client sent back ("out" of its reply), or nullopt
// when no client answered: the event was not raised (no channel, nobody
// advised), the advised client did not answer within the event time-out
// or its connection closed first, or the main loop stopped first.
std::optional<Json> RaiseOnMain(Apartment& apartment, std::function<std::shared_ptr<EventChannel>()> pick,
                                const std::string& name, EventChannel::Args args);

}  // namespace itarnvale
