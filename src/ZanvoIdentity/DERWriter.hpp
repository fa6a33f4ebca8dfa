#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zanvo {

/// The few DER primitives the certificate builder writes with. Every element
/// is definite-length, in the shortest length form.
struct DERWriter {
  DERWriter() = delete;

  /// tag, length (one byte below 128, else 0x80+n and n big-endian bytes), content.
  static Bytes element(uint8_t tag, ByteView content);
  /// SEQUENCE (0x30) of the concatenated elements.
  static Bytes sequence(std::initializer_list<Bytes> elements);
  /// INTEGER (0x02) from unsigned big-endian bytes: redundant leading zero
  /// bytes dropped, one zero put in front of a high first bit.
  static Bytes integer(ByteView unsignedBigEndian);
  /// OBJECT IDENTIFIER (0x06) from arcs; needs two arcs or more with
  /// 40 * first + second below 256 (the builder passes only such arcs).
  static Bytes objectIdentifier(std::initializer_list<uint64_t> arcs);
  /// Name { SET { SEQUENCE { commonName OID, UTF8String name } } }; any text.
  static Bytes name(std::string_view commonName);
  /// UTCTime for years 1950-2049, GeneralizedTime otherwise, at UTC, whole seconds.
  static Bytes time(std::chrono::system_clock::time_point date);
};

}  // namespace zanvo
