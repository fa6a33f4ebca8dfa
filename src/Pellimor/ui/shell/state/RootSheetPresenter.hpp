#pragma once

#include "Pellimor/models/account/ConnectionTargetValidator.hpp"
#include "Pellimor/models/host/MacIncomingConnectionRequest.hpp"
#include "ZanvoIdentity/PairingChallenge.hpp"

#include <boost/uuid/uuid.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace pellimor {

/// One sheet of the main window. Its `id` is its identity: a sheet with
/// another id is another dialog.
struct MacRootSheet {
  struct Connection {
    ConnectionOption option;
    bool operator==(const Connection&) const = default;
  };
  /// A host this device is joining asks to be verified.
  struct Viewer {
    zanvo::PairingChallenge challenge;
    bool operator==(const Viewer&) const = default;
  };
  /// A viewer asks to join this device.
  struct Host {
    MacIncomingConnectionRequest request;
    bool operator==(const Host&) const = default;
  };
  struct Downloads {
    bool operator==(const Downloads&) const = default;
  };
  std::variant<Connection, Viewer, Host, Downloads> value;

  /// "connection-Advanced", "viewer-<UUID>", "host-<UUID>", "downloads"; a
  /// UUID in its upper-case 36-character form.
  std::string id() const;
  bool operator==(const MacRootSheet&) const = default;
};

/// The main window's one presenter of sheets, without any widget: which
/// sheet is on screen, when approvals of the two roles appear (host requests
/// first, one at a time, never over another sheet or while one is closing),
/// that closing an approval without an answer refuses it exactly once (and
/// only while it is still current), and that a typed target is connected
/// only after its sheet has gone.
///
/// The widget layer shows `presentedSheet()`, writes every close through
/// `setPresentedSheet(std::nullopt)` (Escape, the window's close button,
/// the answer buttons) and calls `sheetDidClose()` once a dialog has
/// disappeared, however it was closed.
class RootSheetPresenter {
 public:
  /// What the presenter reads and calls of the two models.
  struct Hooks {
    std::function<std::optional<zanvo::PairingChallenge>()> viewerCurrent;
    std::function<std::optional<MacIncomingConnectionRequest>()> hostCurrent;
    /// Answers the viewer's challenge with that id.
    std::function<void(const boost::uuids::uuid&, bool approved)> resolveViewer;
    /// Answers the host's request with that id.
    std::function<void(const boost::uuids::uuid&, bool approved)> resolveHost;
    /// Starts the connection to a target confirmed in the connection sheet.
    std::function<void(const ManualConnectionTarget&)> connect;
  };

  explicit RootSheetPresenter(Hooks hooks) : hooks_(std::move(hooks)) {}

  const std::optional<MacRootSheet>& presentedSheet() const { return presentedSheet_; }
  bool isDismissingSheet() const { return isDismissingSheet_; }
  const std::optional<ManualConnectionTarget>& pendingConnection() const { return pendingConnection_; }

  /// Told after every change of the presented sheet.
  std::function<void()> onChange;

  /// Closes an approval sheet that is no longer current, or presents the
  /// next approval when nothing is presented or closing.
  void presentNextApproval();
  /// The sheet binding's write: closing refuses a still-current approval
  /// and marks the sheet as closing.
  void setPresentedSheet(std::optional<MacRootSheet> sheet);
  /// The menu entries' direct assignment: no refusal, no closing state.
  void present(MacRootSheet sheet);
  /// The close handler: runs after the sheet has gone.
  void sheetDidClose();

  /// The approval sheet's Allow: answers it, then closes it.
  void approvePresented();
  /// The approval sheet's Cancel (and Escape): closes it, which refuses it.
  void rejectPresented() { setPresentedSheet(std::nullopt); }
  /// The connection sheet's Connect: kept until the sheet has closed.
  void setPendingConnection(ManualConnectionTarget target) { pendingConnection_ = std::move(target); }

 private:
  void assign(std::optional<MacRootSheet> sheet);
  void startPendingConnection();

  Hooks hooks_;
  std::optional<MacRootSheet> presentedSheet_;
  bool isDismissingSheet_ = false;
  std::optional<ManualConnectionTarget> pendingConnection_;
};

}  // namespace pellimor
