/*
 * Builds the record of a connected viewer, finds the viewer an event concerns, and hands events to
 * the host's callback. Delivery runs the callback as a task of its own, so the emitter waits for
 * its end without its own cancellation cutting the callback short.
 */
#include "ZanvoTransport/host/ZanvoServerEvent.hpp"

#include "ZanvoSupport/Task.hpp"

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace zanvo {

ActiveClientInfo::ActiveClientInfo(boost::uuids::uuid id, std::string name, DeviceFingerprint fingerprint,
                                   Date connectedAt, bool remoteInputAllowed, ClipboardPolicy clipboardPolicy,
                                   std::string transportLabel, std::optional<bool> remoteInputPreferred)
    : id(id),
      name(std::move(name)),
      fingerprint(std::move(fingerprint)),
      connectedAt(connectedAt),
      remoteInputAllowed(remoteInputAllowed),
      remoteInputPreferred(remoteInputPreferred.value_or(remoteInputAllowed)),
      clipboardPolicy(clipboardPolicy),
      transportLabel(std::move(transportLabel)) {}

std::optional<boost::uuids::uuid> ZanvoServerEvent::clientID() const {
  return std::visit(
      [](const auto& e) -> std::optional<boost::uuids::uuid> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ClientConnected> || std::is_same_v<T, ClientCapabilitiesChanged>) {
          return e.info.id;
        } else if constexpr (std::is_same_v<T, ClientDisconnected>) {
          return e.id;
        } else if constexpr (requires { e.clientID; }) {
          // Picked by the field's name, so key, pointer, clipboard, dropped-input and display
          // events all land here; an event type that names its id differently needs a branch
          // above.
          return e.clientID;
        } else {
          // The two listening events, invitation updates and audit sentences carry no session id.
          return std::nullopt;
        }
      },
      value);
}

namespace {
asio::awaitable<void> runHandler(ServerEventHandler handler, ZanvoServerEvent event) {
  // Named before awaiting: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  asio::awaitable<void> delivery = handler(std::move(event));
  co_await std::move(delivery);
}
}  // namespace

asio::awaitable<void> deliverServerEvent(const ServerEventHandler& handler, ZanvoServerEvent event,
                                         asio::any_io_executor executor) {
  if (!handler) co_return;
  // The emitter may be cancelled already; its own awaits must not throw here.
  co_await asio::this_coro::throw_if_cancelled(false);
  // runHandler takes both arguments by value, so its coroutine owns the callback and the event
  // instead of referring into the emitter's frame.
  Task delivery = Task::start(std::move(executor), runHandler(handler, std::move(event)));
  co_await delivery.wait();
}

}  // namespace zanvo
