#pragma once

#include "ZanvoIdentity/TrustedPeer.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zanvo {

/// The trusted-peer file: a JSON array of records
/// {"fingerprint": {"sha256Hex": text}, "displayName": text, "pairedAt": number,
///  "lastSeenAt": number, "allowRemoteInput": bool}, dates in seconds since
/// 2001-01-01 UTC. Pure functions; no exceptions.
struct TrustFileFormat {
  TrustFileFormat() = delete;

  /// The largest file read; a longer one is refused before it is read.
  static constexpr std::size_t maximumFileSize = 4 * 1024 * 1024;

  /// What decoding found: the records in file order, or a description of the fault.
  struct Decoded {
    std::vector<TrustedPeer> peers;
    std::optional<std::string> error;
  };

  /// Compact JSON (no added whitespace), records in the given order.
  static Bytes encode(const std::vector<TrustedPeer>& peers);

  /// Reads a whole file. All five keys of every record are required, in any
  /// order; other keys are ignored; dates must be numbers. Any fault, or a
  /// text longer than `maximumFileSize`, gives no records and an error text.
  static Decoded decode(ByteView file);

  /// One record's JSON object.
  static nlohmann::json toJSON(const TrustedPeer& peer);
};

}  // namespace zanvo
