#include "MainThreadEvents.h"

#include <atomic>
#include <chrono>
#include <future>

#include "Log.h"

namespace itarnvale {

std::optional<Json> RaiseOnMain(Apartment& apartment, std::function<std::shared_ptr<EventChannel>()> pick,
                                const std::string& name, EventChannel::Args args) {
  auto answered = std::make_shared<std::promise<std::optional<Json>>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto finish = [answered, once](std::optional<Json> out) {
    if (!once->exchange(true)) answered->set_value(std::move(out));
  };
  std::future<std::optional<Json>> got = answered->get_future();
  apartment.Post([pick = std::move(pick), name, args = std::move(args), finish] {
    try {
      std::shared_ptr<EventChannel> channel = pick();
      if (channel == nullptr || !channel->advised()) return finish(std::nullopt);
      // An event left unanswered (the time-out passed, the connection
      // went) was not handled: no empty answer stands in for it.
      channel->RaiseAsyncForReply(name, args, [finish](std::optional<Json> out) { finish(std::move(out)); });
    } catch (const std::exception& e) {
      LogError("event " + name + ": " + e.what());
      finish(std::nullopt);
    }
  });
  // The main loop answers every posted raise (RaiseAsync ends each one, at
  // the latest at its time-out); only a loop that has stopped never does.
  while (got.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (apartment.stopped()) return std::nullopt;
  return got.get();
}

}  // namespace itarnvale
