#pragma once

#include <cstddef>
#include <cstdint>

namespace zanvo::base64kernels {

/// The bulk loops behind `StrictBase64`, one set per instruction set. Each
/// handles a leading part of its input and returns how much it took; the
/// caller finishes the rest with the scalar rules, so a set may take nothing.
struct Kernels {
  /// Encodes whole 3-byte groups from the start of `in` (`n` bytes) to `out`;
  /// returns the bytes taken, a multiple of 3.
  std::size_t (*encode)(const uint8_t* in, std::size_t n, char* out);
  /// Decodes whole 4-digit groups of alphabet digits (no padding among the
  /// `n`); stops before the first block holding any other character.
  /// Returns the digits taken, a multiple of 4, having written 3 bytes for
  /// each 4; it may write scratch bytes further on, but never past 3 bytes
  /// for each of the `n` digits' groups, and in place (`out` at or before
  /// `in` in one buffer) never over a digit it has not read yet.
  std::size_t (*decode)(const uint8_t* in, std::size_t n, uint8_t* out);
  /// The number of leading alphabet digits it could confirm (it may stop
  /// early, before a block it did not finish).
  std::size_t (*scan)(const uint8_t* in, std::size_t n);
};

/// The whole operations of `StrictBase64` on one set (for tests that hold
/// the sets to each other).
void encodeWith(const Kernels& kernels, const uint8_t* in, std::size_t n, char* out);
bool decodeWith(const Kernels& kernels, const char* text, std::size_t n, uint8_t* out, std::size_t& written);
std::size_t alphabetPrefixWith(const Kernels& kernels, const uint8_t* in, std::size_t n);

/// The scalar set.
const Kernels& baseline();
/// The AVX2 set, or nullptr when this build or processor has none.
const Kernels* avx2();
/// The set the library uses: AVX2 where available.
const Kernels& active();

}  // namespace zanvo::base64kernels
