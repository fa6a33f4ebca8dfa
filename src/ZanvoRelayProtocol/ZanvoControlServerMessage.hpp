#pragma once

#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoRelayProtocol/VariantAlternative.hpp"
#include "ZanvoRelayProtocol/FileTransferMetadata.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoRelayProtocol/RemoteFileEntry.hpp"

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zanvo {

namespace controljson {
class ObjectReader;
}

/// A control message from host to viewer, carried as the JSON payload of an
/// RFB message 252. JSON form: {"<caseName>": {payload}}; a single unlabelled
/// value sits under "_0"; optional fields are left out when empty.
struct ZanvoControlServerMessage {
  /// The viewer's effective remote-input permission changed ("_0").
  struct RemoteInputChanged {
    static constexpr std::string_view caseName = "remoteInputChanged";
    bool enabled = false;
    void write(nlohmann::json& payload) const;
    static RemoteInputChanged read(const controljson::ObjectReader& payload);
    bool operator==(const RemoteInputChanged&) const = default;
  };
  /// The host's display list or shared display changed.
  struct DisplaysUpdated {
    static constexpr std::string_view caseName = "displaysUpdated";
    std::vector<DisplayDescriptor> displays;
    std::optional<uint32_t> activeDisplayID;
    void write(nlohmann::json& payload) const;
    static DisplaysUpdated read(const controljson::ObjectReader& payload);
    bool operator==(const DisplaysUpdated&) const = default;
  };
  /// The answer to `setVideoMode`: the encoder's codec label and target bitrate.
  struct VideoModeActive {
    static constexpr std::string_view caseName = "videoModeActive";
    std::string codec;
    int64_t bitrateBps = 0;
    void write(nlohmann::json& payload) const;
    static VideoModeActive read(const controljson::ObjectReader& payload);
    bool operator==(const VideoModeActive&) const = default;
  };
  /// Sent after each answered frame fence.
  struct SessionMetrics {
    static constexpr std::string_view caseName = "sessionMetrics";
    double rttMs = 0;
    int64_t targetBitrateBps = 0;
    std::string activeCodec;
    void write(nlohmann::json& payload) const;
    static SessionMetrics read(const controljson::ObjectReader& payload);
    bool operator==(const SessionMetrics&) const = default;
  };
  /// A viewer's command could not be carried out.
  struct ControlError {
    static constexpr std::string_view caseName = "controlError";
    std::string command;
    std::string message;
    void write(nlohmann::json& payload) const;
    static ControlError read(const controljson::ObjectReader& payload);
    bool operator==(const ControlError&) const = default;
  };
  /// One page of a folder listing; `nextCursor` is present when more follow.
  struct DirectoryListing {
    static constexpr std::string_view caseName = "directoryListing";
    boost::uuids::uuid requestID{};
    std::string relativePath;
    std::vector<RemoteFileEntry> entries;
    std::optional<std::string> nextCursor;
    void write(nlohmann::json& payload) const;
    static DirectoryListing read(const controljson::ObjectReader& payload);
    bool operator==(const DirectoryListing&) const = default;
  };
  /// The first answer to `downloadFile` ("_0").
  struct DownloadStart {
    static constexpr std::string_view caseName = "downloadStart";
    FileDownloadMetadata metadata;
    void write(nlohmann::json& payload) const;
    static DownloadStart read(const controljson::ObjectReader& payload);
    bool operator==(const DownloadStart&) const = default;
  };
  /// One download chunk, numbered from 0, its bytes in standard Base64.
  struct DownloadChunk {
    static constexpr std::string_view caseName = "downloadChunk";
    boost::uuids::uuid transferID{};
    uint32_t chunkIndex = 0;
    std::string dataBase64;
    void write(nlohmann::json& payload) const;
    static DownloadChunk read(const controljson::ObjectReader& payload);
    bool operator==(const DownloadChunk&) const = default;
  };
  /// An upload chunk was written; `completed` once the file is verified and
  /// committed, with the path it was stored under when that differs.
  struct UploadAck {
    static constexpr std::string_view caseName = "uploadAck";
    boost::uuids::uuid transferID{};
    uint32_t chunkIndex = 0;
    bool completed = false;
    std::optional<std::string> resolvedRelativePath;
    void write(nlohmann::json& payload) const;
    static UploadAck read(const controljson::ObjectReader& payload);
    bool operator==(const UploadAck&) const = default;
  };
  /// A listing, download or upload failed on the host.
  struct TransferError {
    static constexpr std::string_view caseName = "transferError";
    std::optional<boost::uuids::uuid> requestID;
    std::optional<boost::uuids::uuid> transferID;
    std::string message;
    std::optional<TransferErrorCode> code;
    void write(nlohmann::json& payload) const;
    static TransferError read(const controljson::ObjectReader& payload);
    bool operator==(const TransferError&) const = default;
  };

  using Case = std::variant<RemoteInputChanged, DisplaysUpdated, VideoModeActive, SessionMetrics, ControlError,
                            DirectoryListing, DownloadStart, DownloadChunk, UploadAck, TransferError>;

  Case value;

  /// The first case with its defaults (JSON readers need a starting value).
  ZanvoControlServerMessage();
  /// Implicit from any one case.
  template <class C>
    requires isAlternativeOf<std::remove_cvref_t<C>, Case>
  ZanvoControlServerMessage(C&& message) : value(std::forward<C>(message)) {}

  /// The JSON key of the message's case ("remoteInputChanged", ...).
  std::string_view caseName() const;

  bool operator==(const ZanvoControlServerMessage&) const = default;
};

/// Throws `ControlEnvelopeError::encodingFailed` (a non-finite `rttMs`, a date
/// outside 0000-9999, text that is not UTF-8) / `decodingFailed`.
void to_json(nlohmann::json& json, const ZanvoControlServerMessage& message);
void from_json(const nlohmann::json& json, ZanvoControlServerMessage& message);

}  // namespace zanvo
