#pragma once

#include "ZanvoRFB/RFBVideoCodec.hpp"
#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoRelayProtocol/ZanvoPlatform.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace zanvo {

/// What a host offers one viewer, sent in its hello.
struct ServerCapabilities {
  /// The host serves a framebuffer (a desktop host always does).
  bool framebuffer = true;
  ClipboardPolicy clipboardPolicy = ClipboardPolicy::off;
  /// The host accepts pointer and key input from this viewer.
  bool remoteInput = false;
  /// The host announces later changes of `remoteInput` with `remoteInputChanged`.
  bool remoteInputUpdates = false;
  /// The host runs acknowledgement-window flow control for file chunks.
  bool fileTransferCredits = false;
  ZanvoPlatform platform = ZanvoPlatform::macOS;
  /// Native video codecs the host can encode.
  std::vector<RFBVideoCodec> supportedVideoCodecs;
  /// The host has more than one display to choose from.
  bool multiMonitor = false;
  FileTransferPolicy fileTransfer = FileTransferPolicy::disabled;
  std::vector<DisplayDescriptor> displays;
  /// The display being shared, when known.
  std::optional<uint32_t> activeDisplayID;

  ServerCapabilities() = default;

  /// Memberwise. A given `clipboardPolicy` is stored as it is; without one the
  /// policy is `bidirectional` when `clipboard` is true and `off` otherwise.
  ServerCapabilities(bool framebuffer, bool clipboard, std::optional<ClipboardPolicy> clipboardPolicy, bool remoteInput,
                     ZanvoPlatform platform, std::vector<RFBVideoCodec> supportedVideoCodecs, bool multiMonitor,
                     FileTransferPolicy fileTransfer, std::vector<DisplayDescriptor> displays,
                     std::optional<uint32_t> activeDisplayID, bool remoteInputUpdates = false,
                     bool fileTransferCredits = false);

  /// This desktop as a host with remote input on: framebuffer, remote input,
  /// input updates and transfer credits on, platform `macOS`, codecs
  /// [h264, hevc]; the clipboard follows the rule of the memberwise initializer.
  static ServerCapabilities currentHost(bool clipboardEnabled, std::optional<ClipboardPolicy> clipboardPolicy,
                                        bool multiMonitor, FileTransferPolicy fileTransfer,
                                        std::vector<DisplayDescriptor> displays,
                                        std::optional<uint32_t> activeDisplayID);

  /// The master switch written as "clipboard": the policy is not `off`.
  bool clipboard() const { return clipboardPolicy != ClipboardPolicy::off; }

  /// The policy in force between a host with these capabilities and a viewer
  /// that asked for `requested`: the more restrictive of the two. Both ends
  /// compute it and so agree without another message.
  ClipboardPolicy effectiveClipboardPolicy(ClipboardPolicy requested) const;

  bool operator==(const ServerCapabilities&) const = default;
};

/// JSON form: all keys written ("activeDisplayID" only when set); codecs as
/// their wire names "h264"/"hevc". Reading requires "framebuffer", "clipboard",
/// "remoteInput" and "platform"; a false "clipboard" means `off` whatever
/// "clipboardPolicy" says, a true one means "clipboardPolicy" or
/// `bidirectional` without it; codec names are matched case-insensitively and
/// unknown ones dropped; the other keys default to false, empty, `disabled`
/// and none. Reading throws `ControlEnvelopeError::decodingFailed`, writing
/// `ControlEnvelopeError::encodingFailed`.
void to_json(nlohmann::json& json, const ServerCapabilities& capabilities);
void from_json(const nlohmann::json& json, ServerCapabilities& capabilities);

}  // namespace zanvo
