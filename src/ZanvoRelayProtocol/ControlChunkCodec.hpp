#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zanvo {

/// The fast path of the control channel's busiest messages, the file chunks
/// (`downloadChunk` from host to viewer, `uploadChunk` from viewer to host):
/// a chunk is written straight into its RFB message 252, its bytes Base64
/// encoded in place, and read back with its Base64 decoded in place in the
/// received payload. The bytes written are exactly those of
/// `ZanvoControlCodec::encode` inside `RFBWireCodec::encode`; what is read is
/// a subset of what `ZanvoControlCodec::decode` accepts, with the same value.
/// Stateless; safe on any thread.
class ControlChunkCodec {
 public:
  enum class Case { downloadChunk, uploadChunk };

  struct Chunk {
    boost::uuids::uuid transferID{};
    uint32_t chunkIndex = 0;
    bool operator==(const Chunk&) const = default;
  };

  /// The JSON key of `chunkCase` ("downloadChunk", "uploadChunk").
  static std::string_view caseName(Case chunkCase);

  /// The whole RFB message 252 (type, padding, length, then the JSON text
  /// {"<case>":{"chunkIndex":…,"dataBase64":"…","transferID":"…"}}) of one
  /// chunk of `data`. Throws `ControlEnvelopeError::payloadTooLarge(size,
  /// 262144)` when the JSON text would be longer than 262144 bytes.
  static Bytes encodeMessage(Case chunkCase, const boost::uuids::uuid& transferID, uint32_t chunkIndex,
                             ByteView data);

  /// Reads a message-252 payload as a chunk of `chunkCase` when it has the
  /// plain form: one object holding only the case name, whose object holds
  /// the three fields once each in any order, keys and texts without escapes,
  /// `chunkIndex` a plain decimal integer within 32 bits, `transferID` the
  /// 36-character UUID text in either case, `dataBase64` canonical Base64,
  /// JSON whitespace between the parts, at most 262144 bytes in all. Then
  /// `payload` is replaced by the chunk's decoded bytes (decoded in place,
  /// no copy) and the identifiers are returned. Anything else returns
  /// nothing and leaves `payload` untouched, for `ZanvoControlCodec`.
  static std::optional<Chunk> decodeInPlace(Case chunkCase, Bytes& payload);
};

}  // namespace zanvo
