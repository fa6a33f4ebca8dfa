#pragma once

#include "ZanvoRFB/VideoCodecPreference.hpp"
#include "ZanvoRelayProtocol/VariantAlternative.hpp"
#include "ZanvoRelayProtocol/FileTransferMetadata.hpp"

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zanvo {

namespace controljson {
class ObjectReader;
}

/// A control message from viewer to host, carried as the JSON payload of an
/// RFB message 252. JSON form: {"<caseName>": {payload}}; a single unlabelled
/// value sits under "_0"; optional fields are left out when empty.
struct ZanvoControlClientMessage {
  /// The user picked one of the host's displays.
  struct SelectDisplay {
    static constexpr std::string_view caseName = "selectDisplay";
    uint32_t displayID = 0;
    void write(nlohmann::json& payload) const;
    static SelectDisplay read(const controljson::ObjectReader& payload);
    bool operator==(const SelectDisplay&) const = default;
  };
  /// The user changed the video mode ("_0").
  struct SetVideoMode {
    static constexpr std::string_view caseName = "setVideoMode";
    VideoCodecPreference preference{};
    void write(nlohmann::json& payload) const;
    static SetVideoMode read(const controljson::ObjectReader& payload);
    bool operator==(const SetVideoMode&) const = default;
  };
  /// One page of a folder listing; `relativePath` "" is the shared folder.
  struct ListDirectory {
    static constexpr std::string_view caseName = "listDirectory";
    boost::uuids::uuid requestID{};
    std::string relativePath;
    std::optional<std::string> cursor;
    std::optional<int64_t> limit;
    void write(nlohmann::json& payload) const;
    static ListDirectory read(const controljson::ObjectReader& payload);
    bool operator==(const ListDirectory&) const = default;
  };
  /// Download a file, optionally with an acknowledgement window.
  struct DownloadFile {
    static constexpr std::string_view caseName = "downloadFile";
    boost::uuids::uuid requestID{};
    std::string relativePath;
    std::optional<int64_t> acknowledgementWindow;
    void write(nlohmann::json& payload) const;
    static DownloadFile read(const controljson::ObjectReader& payload);
    bool operator==(const DownloadFile&) const = default;
  };
  /// A received download chunk was stored.
  struct DownloadAck {
    static constexpr std::string_view caseName = "downloadAck";
    boost::uuids::uuid transferID{};
    uint32_t chunkIndex = 0;
    void write(nlohmann::json& payload) const;
    static DownloadAck read(const controljson::ObjectReader& payload);
    bool operator==(const DownloadAck&) const = default;
  };
  /// Opens an upload ("_0").
  struct UploadStart {
    static constexpr std::string_view caseName = "uploadStart";
    FileUploadMetadata metadata;
    void write(nlohmann::json& payload) const;
    static UploadStart read(const controljson::ObjectReader& payload);
    bool operator==(const UploadStart&) const = default;
  };
  /// One upload chunk, numbered from 0, its bytes in standard Base64.
  struct UploadChunk {
    static constexpr std::string_view caseName = "uploadChunk";
    boost::uuids::uuid transferID{};
    uint32_t chunkIndex = 0;
    std::string dataBase64;
    void write(nlohmann::json& payload) const;
    static UploadChunk read(const controljson::ObjectReader& payload);
    bool operator==(const UploadChunk&) const = default;
  };
  /// Stop and discard a transfer.
  struct CancelTransfer {
    static constexpr std::string_view caseName = "cancelTransfer";
    boost::uuids::uuid transferID{};
    void write(nlohmann::json& payload) const;
    static CancelTransfer read(const controljson::ObjectReader& payload);
    bool operator==(const CancelTransfer&) const = default;
  };

  using Case = std::variant<SelectDisplay, SetVideoMode, ListDirectory, DownloadFile, DownloadAck, UploadStart,
                            UploadChunk, CancelTransfer>;

  Case value;

  /// The first case with its defaults (JSON readers need a starting value).
  ZanvoControlClientMessage();
  /// Implicit from any one case.
  template <class C>
    requires isAlternativeOf<std::remove_cvref_t<C>, Case>
  ZanvoControlClientMessage(C&& message) : value(std::forward<C>(message)) {}

  /// The JSON key of the message's case ("selectDisplay", ...).
  std::string_view caseName() const;

  bool operator==(const ZanvoControlClientMessage&) const = default;
};

/// Throws `ControlEnvelopeError::encodingFailed` / `decodingFailed`.
void to_json(nlohmann::json& json, const ZanvoControlClientMessage& message);
void from_json(const nlohmann::json& json, ZanvoControlClientMessage& message);

}  // namespace zanvo
