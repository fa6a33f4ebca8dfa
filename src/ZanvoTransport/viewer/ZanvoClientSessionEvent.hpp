#pragma once

#include "ZanvoCodec/CursorCodec.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoRFB/RFBServerInit.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoRelayProtocol/RemoteFileEntry.hpp"
#include "ZanvoRelayProtocol/ZanvoHello.hpp"
#include "ZanvoTransport/files/FileTransferProgress.hpp"

#include <boost/uuid/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zanvo {

/// The running statistics of one viewer session, reported in `metricsUpdated`.
struct SessionMetrics {
  /// One per `framebufferUpdated` and per `videoFrameUpdated` emitted.
  int64_t framesDecoded = 0;
  /// Bytes read from the stream once RFB started (the hello exchange and
  /// bytes already buffered when RFB began are not counted).
  int64_t bytesReceived = 0;
  /// The host's latest fence round trip.
  double lastFenceRTTMs = 0;
  int64_t desktopWidth = 0;
  int64_t desktopHeight = 0;
  /// "ZRLE", "Raw", "H.264", "HEVC", or the host's own label.
  std::string activeCodec = "ZRLE";
  /// The host's bitrate / 1000, truncated.
  int64_t targetBitrateKbps = 0;

  bool operator==(const SessionMetrics&) const = default;
};

/// What a viewer session tells its owner.
struct ZanvoClientSessionEvent {
  /// The RFB client is running: the host's hello (synthesized on VeNCrypt)
  /// and its ServerInit.
  struct Connected {
    ZanvoHello hello;
    RFBServerInit serverInit;
    bool operator==(const Connected&) const = default;
  };
  /// An update changed pixels. `frame` is the whole desktop: an immutable
  /// picture that later decoding never changes, shared rather than copied.
  struct FramebufferUpdated {
    FrameBuffer frame;
    std::vector<FrameRect> dirtyRects;
    bool operator==(const FramebufferUpdated&) const = default;
  };
  struct VideoFrameUpdated {
    DecodedVideoFrame frame;
    bool operator==(const VideoFrameUpdated&) const = default;
  };
  struct DesktopResized {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const DesktopResized&) const = default;
  };
  struct CursorUpdated {
    CursorImage cursor;
    bool operator==(const CursorUpdated&) const = default;
  };
  /// Host clipboard text (only under the two-way policy).
  struct ClipboardReceived {
    std::string text;
    bool operator==(const ClipboardReceived&) const = default;
  };
  struct RemoteInputChanged {
    bool enabled = false;
    bool operator==(const RemoteInputChanged&) const = default;
  };
  struct MetricsUpdated {
    SessionMetrics metrics;
    bool operator==(const MetricsUpdated&) const = default;
  };
  struct DisplaysUpdated {
    std::vector<DisplayDescriptor> displays;
    std::optional<uint32_t> activeDisplayID;
    bool operator==(const DisplaysUpdated&) const = default;
  };
  struct VideoModeUpdated {
    std::string codec;
    int64_t targetBitrateKbps = 0;
    bool operator==(const VideoModeUpdated&) const = default;
  };
  /// The host refused a command, or a local clipboard send failed
  /// (`command` "clipboard").
  struct ControlError {
    std::string command;
    std::string message;
    bool operator==(const ControlError&) const = default;
  };
  /// The session ended by a failure or by the host; never after `stop()`.
  struct Disconnected {
    std::optional<std::string> reason;
    bool operator==(const Disconnected&) const = default;
  };

  /// One page of a folder of the host's shared folder.
  struct DirectoryListed {
    boost::uuids::uuid requestID{};
    std::string relativePath;
    std::vector<RemoteFileEntry> entries;
    std::optional<std::string> nextCursor;
    bool operator==(const DirectoryListed&) const = default;
  };
  /// A transfer started or advanced.
  struct FileTransferProgressed {
    FileTransferProgress progress;
    bool operator==(const FileTransferProgressed&) const = default;
  };
  /// A download arrived whole and verified; the owner saves or discards it.
  struct FileDownloadCompleted {
    CompletedFileDownload download;
    bool operator==(const FileDownloadCompleted&) const = default;
  };
  /// The host committed an upload, under `resolvedRelativePath` when given.
  struct FileUploadCompleted {
    boost::uuids::uuid transferID{};
    std::string fileName;
    std::optional<std::string> resolvedRelativePath;
    bool operator==(const FileUploadCompleted&) const = default;
  };
  /// A listing, download or upload failed (the shape of the host's
  /// `transferError`).
  struct FileTransferFailed {
    std::optional<boost::uuids::uuid> requestID;
    std::optional<boost::uuids::uuid> transferID;
    std::string message;
    std::optional<TransferErrorCode> code;
    bool operator==(const FileTransferFailed&) const = default;
  };

  using Value = std::variant<Connected, FramebufferUpdated, VideoFrameUpdated, DesktopResized, CursorUpdated,
                             ClipboardReceived, RemoteInputChanged, MetricsUpdated, DisplaysUpdated,
                             VideoModeUpdated, ControlError, Disconnected, DirectoryListed, FileTransferProgressed,
                             FileDownloadCompleted, FileUploadCompleted, FileTransferFailed>;
  Value value;

  ZanvoClientSessionEvent() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ZanvoClientSessionEvent> && std::is_constructible_v<Value, T &&>)
  ZanvoClientSessionEvent(T&& event) : value(std::forward<T>(event)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const ZanvoClientSessionEvent&) const = default;
};

/// Receives a session's events one at a time, awaited on the session's own
/// strand; the session goes on only after it returns (it must not throw).
using ZanvoClientEventCallback = std::function<boost::asio::awaitable<void>(ZanvoClientSessionEvent)>;

}  // namespace zanvo
