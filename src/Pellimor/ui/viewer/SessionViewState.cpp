/*
 * Derives what the session view and its control bar show from connection, frame, policy and metric
 * values. The functions keep no state, so equal inputs give equal results and they can be called
 * in any order. HUDState::make gathers the smaller helpers' results into the one snapshot that the
 * bar renders, while layoutFor is left to the widget, which alone knows its pixel widths.
 */
#include "Pellimor/ui/viewer/SessionViewState.hpp"

#include <cmath>
#include <cstdio>

namespace pellimor {

namespace SessionViewState {

std::string hostName(const ViewerConnectionState& state) {
  if (const auto* connected = state.as<ViewerConnectionState::Connected>()) return connected->hostName;
  return "Remote";
}

bool remoteInputAllowed(const ViewerConnectionState& state) {
  const auto* connected = state.as<ViewerConnectionState::Connected>();
  return connected && connected->remoteInputAllowed;
}

// Sources are tried in order: the decoded frame's target size, then the framebuffer, then the
// desktop size in the metrics. A framebuffer with a zero width or height is passed over.
CanvasSize remoteContentSize(const std::optional<zanvo::FrameBuffer>& framebuffer,
                             const std::optional<zanvo::DecodedVideoFrame>& videoFrame,
                             const zanvo::SessionMetrics& metrics) {
  if (videoFrame) return {double(videoFrame->targetWidth), double(videoFrame->targetHeight)};
  if (framebuffer && framebuffer->width() > 0 && framebuffer->height() > 0) {
    return {double(framebuffer->width()), double(framebuffer->height())};
  }
  return {double(metrics.desktopWidth), double(metrics.desktopHeight)};
}

CanvasViewport canvasViewport(const ViewportTransform& viewport, CanvasSize canvasSize, CanvasSize contentSize) {
  return {viewport.effectiveScale(), viewport.clampedPan(canvasSize, contentSize)};
}

// Writing needs the bidirectional policy and non-empty text, so an empty message cannot wipe the
// local clipboard. Watching, below, needs only a policy other than off.
bool shouldWriteReceivedClipboard(zanvo::ClipboardPolicy policy, const std::optional<std::string>& received) {
  return policy == zanvo::ClipboardPolicy::bidirectional && received && !received->empty();
}

bool shouldWatchLocalClipboard(zanvo::ClipboardPolicy policy) { return policy != zanvo::ClipboardPolicy::off; }

}  // namespace SessionViewState

namespace HUDState {

std::string zoomLabel(double effectiveScale) {
  char text[32];
  // One decimal is always kept: 2 gives "2.0×" and 1.5 gives "1.5×". snprintf cuts the text at the
  // buffer size instead of writing past it.
  std::snprintf(text, sizeof text, "%.1f\u00D7", effectiveScale);
  return text;
}

std::optional<std::string> latencyLine(double lastFenceRTTMs) {
  // The negated comparison also rejects NaN, along with zero and negative values. A value of 12.5
  // becomes "Latency: 13 ms", and 0.4 becomes "Latency: 0 ms".
  if (!(lastFenceRTTMs > 0)) return std::nullopt;
  // std::llround rounds halves away from zero.
  return "Latency: " + std::to_string(std::llround(lastFenceRTTMs)) + " ms";
}

std::string resolutionLine(int64_t width, int64_t height) {
  return "Resolution: " + std::to_string(width) + " \u00D7 " + std::to_string(height);
}

Layout layoutFor(int availableWidth, int wideWidth) {
  return wideWidth <= availableWidth ? Layout::wide : Layout::compact;
}

HUDViewState make(const HUDInputs& in) {
  HUDViewState out;
  out.collapsed = in.collapsed;
  out.hostName = in.hostName;
  out.pillAccessibleName = "Show controls for " + in.hostName;
  out.showViewOnly = !in.remoteInputAllowed;
  out.showFitToWindow = in.viewport.isZoomed();
  out.zoomLabel = zoomLabel(in.viewport.effectiveScale());
  // With a single display there is nothing to choose, so the menu needs at least two. The progress
  // bar depends on this flag and stays hidden with one display even if a switch is pending.
  out.showDisplays = in.remoteDisplayCount >= 2;
  out.showDisplaySwitchProgress = out.showDisplays && in.displaySwitchPending;
  out.showVideoQuality = in.supportsVideoCodecControl;
  out.showClipboard = in.clipboardPolicy != zanvo::ClipboardPolicy::off;
  out.showFiles = in.filePolicy != zanvo::FileTransferPolicy::disabled && in.canShowFiles;
  out.videoLine = "Video: " + in.metrics.activeCodec;
  out.resolutionLine = resolutionLine(in.metrics.desktopWidth, in.metrics.desktopHeight);
  out.latencyLine = latencyLine(in.metrics.lastFenceRTTMs);
  out.banner = in.controlError;
  out.animated = !in.reduceMotion;
  out.opaqueSurfaces = in.reduceTransparency;
  return out;
}

}  // namespace HUDState

}  // namespace pellimor
