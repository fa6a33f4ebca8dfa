#pragma once

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoRelayProtocol/ControlJson.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <new>
#include <string>

namespace zanvo {

/// The handshake envelope: a 4-byte big-endian body length N (0...16384)
/// followed by N bytes of one record's JSON text. It carries no type tag; each
/// side knows from the handshake step which record comes next. Any record that
/// nlohmann::json can convert (through `to_json`/`from_json` found by ADL or
/// an `adl_serializer`) can travel in it. Stateless; safe on any thread.
///
/// Reading one envelope: read 4 bytes, `decodeLength`, read exactly that many
/// bytes, `decode<Record>`. The header is checked before any body byte is read.
class ControlEnvelopeCodec {
 public:
  /// The largest body; the 4 header bytes are not counted.
  static constexpr std::size_t maxPayloadBytes = 16384;
  static constexpr std::size_t headerBytes = 4;

  /// The complete envelope (header and body) of `record`.
  /// Throws `encodingFailed` when the record cannot be written as JSON, and
  /// `payloadTooLarge(N, 16384)` when its text is longer than 16384 bytes.
  template <class Record>
  static Bytes encode(const Record& record) {
    return encodeJSON(toJSON(record));
  }

  /// The body length announced by a 4-byte header.
  /// Throws `decodingFailed` unless `header` is exactly 4 bytes long, and
  /// `payloadTooLarge(N, 16384)` when N exceeds 16384. A length of 0 is
  /// returned as 0.
  static std::size_t decodeLength(ByteView header);

  /// The record in `body` (the bytes after the header).
  /// Throws `payloadTooLarge(size, 16384)` for a longer body without parsing
  /// it, and `decodingFailed` for anything that is not the record's JSON form
  /// (the reason is not kept).
  template <class Record>
  static Record decode(ByteView body) {
    return fromJSON<Record>(decodeJSON(body));
  }

  /// The envelope of an already built JSON value; throws as `encode`.
  static Bytes encodeJSON(const nlohmann::json& value);

  /// The JSON value of a body; throws as `decode` for its size and syntax.
  static nlohmann::json decodeJSON(ByteView body);

  /// `record` as a JSON value; throws `encodingFailed` when its writer fails.
  template <class Record>
  static nlohmann::json toJSON(const Record& record) {
    try {
      return nlohmann::json(record);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      throw ControlEnvelopeError::encodingFailed();
    }
  }

  /// `value` as a Record; throws `decodingFailed` when its reader fails.
  template <class Record>
  static Record fromJSON(const nlohmann::json& value) {
    try {
      return value.template get<Record>();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      throw ControlEnvelopeError::decodingFailed();
    }
  }
};

}  // namespace zanvo
