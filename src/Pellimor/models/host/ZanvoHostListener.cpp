/*
 * Adapts zanvo::ZanvoServerListener to the HostServerListener interface. Nearly every call is
 * handed straight to the wrapped listener, with larger arguments moved along; publishFrame also
 * translates the damage hints into the optional list the listener takes. The factory at the end
 * keeps what all listeners share, and each call of it builds one listener, configures it and
 * returns it wrapped.
 */
#include "Pellimor/models/host/HostServerListener.hpp"

#include "ZanvoTransport/files/FileTransferService.hpp"

namespace pellimor {

namespace {

namespace asio = boost::asio;

// The real listener behind the controller's seam; only the damage hints and
// a few names differ.
class ZanvoHostListener final : public HostServerListener {
 public:
  // The wrapped listener must not be null: each method dereferences it without a check.
  explicit ZanvoHostListener(std::shared_ptr<zanvo::ZanvoServerListener> listener) : listener_(std::move(listener)) {}

  // The arguments are taken by value so that they live in the coroutine's own frame: the body
  // starts only when awaited and may be suspended after the caller's variables are gone. The frame
  // holds just a plain pointer to this adapter, so the adapter must outlive the awaited call. The
  // same holds for the other methods here.
  asio::awaitable<uint16_t> start(uint16_t port, bool advertise, std::string bonjourServiceType,
                                  std::string applicationProtocol, zanvo::ApprovalHandler approvalHandler,
                                  zanvo::ServerEventHandler eventHandler) override {
    co_return co_await listener_->start(port, advertise, std::move(bonjourServiceType), std::move(applicationProtocol),
                                        std::move(approvalHandler), std::move(eventHandler));
  }
  asio::awaitable<uint16_t> startVeNCryptListener(uint16_t port,
                                                  zanvo::VeNCryptApprovalHandler approvalHandler) override {
    co_return co_await listener_->startVeNCryptListener(port, std::move(approvalHandler));
  }
  asio::awaitable<void> publishFrame(std::shared_ptr<const zanvo::CapturedFrame> frame,
                                     zanvo::FrameDamageHints damageHints) override {
    // Unknown damage is no list, unchanged an empty one.
    std::optional<std::vector<zanvo::FrameRect>> rects;
    // Three outcomes: `unchanged` gives a list with no rectangles, `rects` gives the rectangles
    // themselves, and any other kind leaves the optional without a value. The first and the last
    // must stay distinct, or a frame with no damage would be taken for one with unknown damage.
    if (damageHints.kind() == zanvo::FrameDamageHints::Kind::unchanged) {
      // This puts an empty vector into the optional; without the call it would hold no value at
      // all.
      rects.emplace();
    } else if (damageHints.kind() == zanvo::FrameDamageHints::Kind::rects) {
      rects = damageHints.rectangles();
    }
    // Only the shared pointer moves on, so the pixels are not copied here.
    co_await listener_->publishFrame(std::move(frame), std::move(rects));
  }
  asio::awaitable<void> setRemoteInputEnabled(bool enabled) override {
    co_await listener_->setRemoteInputEnabled(enabled);
  }
  // Goes to the wrapped listener's broadcastDisplays, one of the calls whose name differs.
  asio::awaitable<void> updateDisplays(std::vector<zanvo::DisplayDescriptor> displays,
                                       std::optional<uint32_t> activeDisplayID) override {
    co_await listener_->broadcastDisplays(std::move(displays), activeDisplayID);
  }
  asio::awaitable<void> sendControlError(boost::uuids::uuid clientID, std::string command,
                                         std::string message) override {
    co_await listener_->sendControlError(clientID, std::move(command), std::move(message));
  }
  asio::awaitable<std::vector<zanvo::ClipboardSendResult>> sendClipboard(std::string text) override {
    co_return co_await listener_->sendClipboard(std::move(text));
  }
  asio::awaitable<zanvo::RelayRegisteredSession> registerRelayInvitation(
      boost::urls::url relayBaseURL, std::optional<zanvo::DeviceFingerprint> expectedViewerFingerprint) override {
    co_return co_await listener_->registerRelayInvitation(std::move(relayBaseURL), std::move(expectedViewerFingerprint));
  }
  asio::awaitable<void> cancelRelayInvitation(std::string sessionID) override {
    co_await listener_->cancelRelayInvitation(std::move(sessionID));
  }
  asio::awaitable<void> disconnectClient(boost::uuids::uuid clientID) override {
    co_await listener_->disconnectClient(clientID);
  }
  // listener_ is kept after stopping, so a late call still reaches a live object; this reference
  // goes with the adapter.
  asio::awaitable<void> stop() override { co_await listener_->stop(); }

 private:
  std::shared_ptr<zanvo::ZanvoServerListener> listener_;
};

}  // namespace

// The returned function holds copies of all the arguments, so it may be stored and called many
// times after this function has returned. The listeners it makes share one identity and one trust
// store.
HostListenerFactory makeZanvoHostListenerFactory(boost::asio::any_io_executor ioExecutor,
                                                 boost::asio::any_io_executor encodeExecutor,
                                                 std::shared_ptr<const zanvo::DeviceIdentity> identity,
                                                 std::shared_ptr<zanvo::TrustStore> trustStore,
                                                 zanvo::ServerListenerTimings timings,
                                                 std::optional<boost::asio::ip::address> bindAddress) {
  // The configuration belongs to this one call, so its parts can be moved out. The captured values
  // are const inside the lambda and are copied into each listener, which leaves them intact for
  // the next call.
  return [=](HostListenerConfiguration configuration) -> std::shared_ptr<HostServerListener> {
    auto listener = zanvo::ZanvoServerListener::create(ioExecutor, encodeExecutor, identity, trustStore,
                                                       std::move(configuration.deviceName),
                                                       std::move(configuration.capabilities),
                                                       configuration.serverClipboardPolicy, timings);
    // The file service and the bind address are set before the listener is wrapped and returned,
    // so they are in place before a caller can start it. Without a file service the setter is not
    // called.
    if (configuration.fileTransferService) listener->setFileTransferService(configuration.fileTransferService);
    listener->setBindAddress(bindAddress);
    return std::make_shared<ZanvoHostListener>(std::move(listener));
  };
}

}  // namespace pellimor
