#pragma once

#include "Pellimor/models/canvas/CanvasGeometry.hpp"
#include "Pellimor/models/canvas/ViewportTransform.hpp"
#include "Pellimor/models/viewer/ViewerConnectionState.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSessionEvent.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace pellimor {

/// The session view's rules as pure functions of the viewer model's fields
/// and the view's own state; the widgets only render what these return.
namespace SessionViewState {

/// The connected host's name; "Remote" in every other state.
std::string hostName(const ViewerConnectionState& state);
/// Whether the host lets this viewer drive it; false unless connected.
bool remoteInputAllowed(const ViewerConnectionState& state);

/// The picture's size: a video frame's target size first, then a framebuffer
/// whose sides are both positive, then the desktop size of the metrics
/// (zero before the host's size is known).
CanvasSize remoteContentSize(const std::optional<zanvo::FrameBuffer>& framebuffer,
                             const std::optional<zanvo::DecodedVideoFrame>& videoFrame,
                             const zanvo::SessionMetrics& metrics);

/// What the canvas draws with: the viewport's effective scale and its clamped
/// pan for the canvas's size and the content size.
struct CanvasViewport {
  double zoomScale = 1;
  CanvasSize panOffset;
  bool operator==(const CanvasViewport&) const = default;
};
CanvasViewport canvasViewport(const ViewportTransform& viewport, CanvasSize canvasSize, CanvasSize contentSize);

/// Whether a text from the host goes onto the local clipboard: only under
/// `bidirectional`, and never an empty or missing text.
bool shouldWriteReceivedClipboard(zanvo::ClipboardPolicy policy, const std::optional<std::string>& received);
/// Whether the bridge watches the local clipboard: whenever the policy is not off.
bool shouldWatchLocalClipboard(zanvo::ClipboardPolicy policy);

}  // namespace SessionViewState

/// Everything the heads-up display reads.
struct HUDInputs {
  bool collapsed = false;
  ViewportTransform viewport;
  std::string hostName;
  bool remoteInputAllowed = false;
  /// The session view was given a way to open the remote files sheet.
  bool canShowFiles = false;
  std::size_t remoteDisplayCount = 0;
  bool displaySwitchPending = false;
  bool supportsVideoCodecControl = false;
  zanvo::ClipboardPolicy clipboardPolicy = zanvo::ClipboardPolicy::off;
  zanvo::FileTransferPolicy filePolicy = zanvo::FileTransferPolicy::disabled;
  zanvo::SessionMetrics metrics;
  std::optional<std::string> controlError;
  bool reduceMotion = false;
  bool reduceTransparency = false;
};

/// What the heads-up display shows. Texts are verbatim; the host name and
/// the banner's message come from the host and are shown as plain text.
struct HUDViewState {
  bool collapsed = false;
  std::string hostName;
  /// "Show controls for <host>", the pill's accessibility label.
  std::string pillAccessibleName;
  bool showViewOnly = false;
  bool showFitToWindow = false;
  /// "%.1f×" of the effective scale, shown on the Fit to window button.
  std::string zoomLabel;
  /// The Displays menu (wide layout) and submenu (Controls).
  bool showDisplays = false;
  bool showDisplaySwitchProgress = false;
  bool showVideoQuality = false;
  /// The Clipboard button and the "Send Clipboard" item.
  bool showClipboard = false;
  /// The Files button and the "Files…" item.
  bool showFiles = false;
  std::string videoLine;
  std::string resolutionLine;
  std::optional<std::string> latencyLine;
  std::optional<std::string> banner;
  /// Changes animate (no reduced motion).
  bool animated = true;
  /// Surfaces are opaque, with a border (reduced transparency).
  bool opaqueSurfaces = false;
  bool operator==(const HUDViewState&) const = default;
};

namespace HUDTexts {
inline constexpr const char* viewOnly = "View Only";
inline constexpr const char* displays = "Displays";
inline constexpr const char* videoQuality = "Video Quality";
inline constexpr const char* clipboard = "Clipboard";
inline constexpr const char* sendClipboardHelp = "Send clipboard";
inline constexpr const char* sendClipboardItem = "Send Clipboard";
inline constexpr const char* files = "Files";
inline constexpr const char* filesItem = "Files\u2026";
inline constexpr const char* details = "Details";
inline constexpr const char* controls = "Controls";
inline constexpr const char* showControls = "Show controls";
inline constexpr const char* hideControls = "Hide controls";
inline constexpr const char* fitToWindow = "Fit to window";
inline constexpr const char* disconnect = "Disconnect";
// The Session menu's shortcut as this desktop writes it (Command is Control here).
inline constexpr const char* disconnectHelp = "Disconnect (Ctrl+Shift+W)";
inline constexpr const char* dismissWarning = "Dismiss warning";
}  // namespace HUDTexts

namespace HUDState {

HUDViewState make(const HUDInputs& inputs);

/// "%.1f×": 1.5 gives "1.5×".
std::string zoomLabel(double effectiveScale);
/// "Latency: <ms rounded, halves away from zero> ms", or none for 0 and below.
std::optional<std::string> latencyLine(double lastFenceRTTMs);
std::string resolutionLine(int64_t width, int64_t height);

/// The expanded HUD shows the first layout that fits: the wide row when its
/// width fits the room it has, else the compact one (status and Controls).
enum class Layout { wide, compact };
Layout layoutFor(int availableWidth, int wideWidth);

}  // namespace HUDState

}  // namespace pellimor
