/*
 * Converts between bytes and padded Base64, refusing text that a canonical encoder would not
 * produce. The public functions pass the active kernel set to encodeWith, decodeWith or
 * alphabetPrefixWith. A kernel handles as much of the input as it can in whole blocks and returns
 * how much it consumed; the scalar code continues from there, and the wrapper deals with the last
 * partial group and the padding. Kernels therefore need not finish the input or explain why they
 * stopped.
 */
#include "ZanvoRelayProtocol/StrictBase64.hpp"

#include "ZanvoRelayProtocol/StrictBase64Kernels.hpp"

#include <array>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Decides only whether the AVX2 kernels are compiled in; whether they run is decided by the
// processor check in avx2().
#define ZANVO_BASE64_HAVE_AVX2 1
#else
#define ZANVO_BASE64_HAVE_AVX2 0
#endif

namespace zanvo {

namespace base64kernels {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the digit values 0 to 63, so it cannot be confused with a decoded digit.
constexpr uint8_t invalid = 0xFF;

// Inverts the alphabet at compile time. Bytes that are not digits, "=" among them, keep the
// invalid mark.
constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = invalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
  return table;
}

constexpr std::array<uint8_t, 256> decodeTable = makeDecodeTable();

// --- scalar ------------------------------------------------------------------

std::size_t encodeScalar(const uint8_t* in, std::size_t n, char* out) {
  // Consumes whole groups of three and returns a multiple of 3; one or two leftover bytes are
  // encodeWith's job.
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // The bytes 4D 61 6E form 0x4D616E, which splits into 19, 22, 5 and 46 and is written as
    // "TWFu".
    const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = alphabet[(group >> 18) & 0x3F];
    *out++ = alphabet[(group >> 12) & 0x3F];
    *out++ = alphabet[(group >> 6) & 0x3F];
    *out++ = alphabet[group & 0x3F];
  }
  return i;
}

std::size_t decodeScalar(const uint8_t* in, std::size_t n, uint8_t* out) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t a = decodeTable[in[i]], b = decodeTable[in[i + 1]], c = decodeTable[in[i + 2]],
                   d = decodeTable[in[i + 3]];
    // Digit values fit in six bits, so their OR stays at 63 or below; a single 0xFF lifts it
    // above. The bad group is not consumed, and the caller notices the short count.
    if ((a | b | c | d) > 63) break;
    // Read whole before written: in place, the group's bytes land on or
    // before its first digit.
    const uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    *out++ = static_cast<uint8_t>(group >> 16);
    *out++ = static_cast<uint8_t>(group >> 8);
    *out++ = static_cast<uint8_t>(group);
  }
  return i;
}

std::size_t scanScalar(const uint8_t* in, std::size_t n) {
  // Unlike decodeScalar this stops at the exact character, not at the start of its group.
  std::size_t i = 0;
  while (i < n && decodeTable[in[i]] != invalid) ++i;
  return i;
}

const Kernels baselineKernels{&encodeScalar, &decodeScalar, &scanScalar};

// --- AVX2 --------------------------------------------------------------------
// After Muła and Lemire, "Faster Base64 Encoding and Decoding Using AVX2
// Instructions": 24 bytes become 32 digits per step and back, each 128-bit
// lane on its own.

#if ZANVO_BASE64_HAVE_AVX2

#define ZANVO_AVX2 __attribute__((target("avx2")))

// Splits every three bytes into four 6-bit values, one per output byte. After the shuffle a word
// holds bytes 1, 0, 2, 1 of its group, which puts each 6-bit field inside one 16-bit half.
ZANVO_AVX2 inline __m256i encodeReshuffle(__m256i input) {
  // Lane 0 takes its 12 bytes from offset 4, lane 1 from offset 0 (the load
  // starts 4 bytes early); each 3 bytes spread over one 32-bit word.
  const __m256i in = _mm256_shuffle_epi8(
      input, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11, 12, 10, 11, 8, 9,
                             7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
  // Multiplication stands in for a different shift per half: the high product moves the first and
  // third fields right by 10 and 6, and the low product below moves the second and fourth left by
  // 4 and 8.
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

ZANVO_AVX2 inline __m256i encodeTranslate(__m256i sextets) {
  // The offset from each 6-bit value to its digit, by range: A-Z, a-z, 0-9, "+", "/".
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // Saturation sends 0-51 to 0, 52-61 to 1-10, 62 to 11 and 63 to 12. Subtracting the comparison's
  // -1 then adds one to everything above 25, separating a-z (1) from A-Z (0). So 62 ends at entry
  // 12, and 62 - 19 = 43 is "+".
  __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
  const __m256i beyondCapitals = _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25));
  index = _mm256_sub_epi8(index, beyondCapitals);
  return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
}

ZANVO_AVX2 std::size_t encodeAVX2(const uint8_t* in, std::size_t n, char* out) {
  // Short input is left entirely to the scalar pass.
  if (n < 32) return 0;
  // The first load would start 4 bytes before the input: its first word is
  // masked off (a masked element is never read).
  __m256i block = _mm256_maskload_epi32(reinterpret_cast<const int*>(in - 4),
                                        _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1));
  std::size_t i = 0;
  for (;;) {
    const __m256i digits = encodeTranslate(encodeReshuffle(block));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), digits);
    // With 60 bytes, blocks start at 0 and 24, and the loop stops at 48 with 12 bytes left for the
    // scalar code.
    i += 24;
    out += 32;
    // The next load reads [i - 4, i + 28).
    if (n - i < 32) break;
    block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
  }
  return i;
}

// Which bytes are digits: a byte is one when the low-nibble and high-nibble
// class bits share no bit.
struct DigitClasses {
  __m256i low, high;
};

// "A" (0x41) looks up 0x11 and 0x04, which share no bit. "=" (0x3D) looks up 0x1B and 0x02, which
// share 0x02. Non-ASCII bytes get 0x10 from the high table, a bit present in every low entry.
ZANVO_AVX2 inline DigitClasses classify(__m256i text, __m256i& highNibbles) {
  const __m256i lowTable = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highTable = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i mask2F = _mm256_set1_epi8(0x2f);
  // The shift crosses byte borders, and the mask lets a neighbour's bit through at position 5. The
  // byte shuffle ignores bits 4 to 6 of an index, so this does no harm, but bit 7 must be clear or
  // the lookup would give zero.
  highNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask2F);
  const __m256i lowNibbles = _mm256_and_si256(text, mask2F);
  return {_mm256_shuffle_epi8(lowTable, lowNibbles), _mm256_shuffle_epi8(highTable, highNibbles)};
}

// Joins digits in two steps: a * 64 + b for each pair, then the first pair * 4096 + the second,
// giving 24 bits per word. The shuffle reverses the byte order and drops the empty top byte; the
// permute closes the gap between the lanes.
ZANVO_AVX2 inline __m256i decodeReshuffle(__m256i sextets) {
  const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i packed = _mm256_shuffle_epi8(
      words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                              13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
}

ZANVO_AVX2 std::size_t decodeAVX2(const uint8_t* in, std::size_t n, uint8_t* out) {
  const __m256i shiftTable = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                              -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  std::size_t i = 0;
  // Each store writes 32 bytes of which 24 count: with 48 digits or more
  // left, the 8 scratch bytes stay inside this call's output, and in place
  // they fall on digits this block has already read.
  while (n - i >= 48) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i highNibbles;
    const DigitClasses classes = classify(text, highNibbles);
    // One bad byte rejects the whole block before anything is stored; the scalar pass then decodes
    // the good groups ahead of it.
    if (!_mm256_testz_si256(classes.low, classes.high)) break;
    // "+" and "/" share high nibble 2 but need different shifts. The comparison's -1 moves "/" to
    // entry 1, so 47 + 16 = 63, while "+" stays at entry 2 with 43 + 19 = 62.
    const __m256i isSlash = _mm256_cmpeq_epi8(text, slash);
    const __m256i shift = _mm256_shuffle_epi8(shiftTable, _mm256_add_epi8(isSlash, highNibbles));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), decodeReshuffle(_mm256_add_epi8(text, shift)));
    i += 32;
    out += 24;
  }
  return i;
}

ZANVO_AVX2 std::size_t scanAVX2(const uint8_t* in, std::size_t n) {
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i highNibbles;
    const DigitClasses classes = classify(text, highNibbles);
    const __m256i isDigit = _mm256_cmpeq_epi8(_mm256_and_si256(classes.low, classes.high), _mm256_setzero_si256());
    const auto digits = static_cast<uint32_t>(_mm256_movemask_epi8(isDigit));
    // The lowest clear bit marks the first non-digit: a bad byte at position 5 gives 5. The test
    // matters because the builtin is undefined for zero, which ~digits would be for a full block.
    if (digits != 0xFFFFFFFFu) return i + static_cast<std::size_t>(__builtin_ctz(~digits));
  }
  return i;
}

#undef ZANVO_AVX2

const Kernels avx2Kernels{&encodeAVX2, &decodeAVX2, &scanAVX2};

#endif

// Chosen once, when the library is loaded.
const Kernels& activeKernels = [] () -> const Kernels& {
  if (const Kernels* vector = avx2()) return *vector;
  return baselineKernels;
}();

}  // namespace

const Kernels& baseline() { return baselineKernels; }

// Null when the kernels are not compiled in or the processor lacks AVX2. Callers must check, since
// running them there would be an illegal instruction.
const Kernels* avx2() {
#if ZANVO_BASE64_HAVE_AVX2
  if (__builtin_cpu_supports("avx2")) return &avx2Kernels;
#endif
  return nullptr;
}

const Kernels& active() { return activeKernels; }

// `out` must have room for four characters per started group of three bytes; nothing here checks
// it.
void encodeWith(const Kernels& kernels, const uint8_t* in, std::size_t n, char* out) {
  const std::size_t vector = kernels.encode(in, n, out);
  // Kernels consume multiples of 3, so `vector / 3 * 4` is exactly where the next digit belongs.
  const std::size_t whole = vector + encodeScalar(in + vector, n - vector, out + vector / 3 * 4);
  char* tail = out + whole / 3 * 4;
  const std::size_t rest = n - whole;
  if (rest == 0) return;
  // The second byte is read only if it exists. A lone 4D gives 19 and 16, written "TQ==".
  const uint32_t group = (uint32_t{in[whole]} << 16) | (rest == 2 ? uint32_t{in[whole + 1]} << 8 : 0);
  tail[0] = alphabet[(group >> 18) & 0x3F];
  tail[1] = alphabet[(group >> 12) & 0x3F];
  tail[2] = rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
  tail[3] = '=';
}

// `out` needs n / 4 * 3 bytes. `written` is set only on success, though a refused text may already
// have put bytes in `out`.
bool decodeWith(const Kernels& kernels, const char* text, std::size_t n, uint8_t* out, std::size_t& written) {
  if (n % 4 != 0) return false;
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  std::size_t padding = 0;
  // A nonzero multiple of 4 is at least 4, so n - 2 is in range. At most two "=" count as padding;
  // a third stays among the digits and is refused there.
  if (n > 0 && in[n - 1] == '=') padding = in[n - 2] == '=' ? 2 : 1;
  const std::size_t dataDigits = n - padding;
  // Can be 0, 2 or 3, never 1, because padding is at most 2.
  const std::size_t tailDigits = dataDigits % 4;
  const std::size_t whole = dataDigits - tailDigits;
  std::size_t i = kernels.decode(in, whole, out);
  i += decodeScalar(in + i, whole - i, out + i / 4 * 3);
  // A character outside the alphabet (a "=" before the end included).
  if (i != whole) return false;
  uint8_t* o = out + whole / 4 * 3;
  if (tailDigits != 0) {
    const uint32_t a = decodeTable[in[i]], b = decodeTable[in[i + 1]];
    const uint32_t c = tailDigits == 3 ? decodeTable[in[i + 2]] : 0;
    if ((a | b | c) > 63) return false;
    // A canonical encoder leaves the bits after the last byte at zero;
    // refusing others keeps one text per byte sequence.
    if (tailDigits == 2) {
      // "TQ==" passes since Q is 16; "TR==" would give the same byte but R is 17, so it is
      // refused.
      if ((b & 0x0F) != 0) return false;
      *o++ = static_cast<uint8_t>((a << 2) | (b >> 4));
    } else {
      // Three digits carry 18 bits for two bytes, leaving two spare bits that the shifts below
      // discard.
      if ((c & 0x03) != 0) return false;
      const uint32_t group = (a << 12) | (b << 6) | c;
      *o++ = static_cast<uint8_t>(group >> 10);
      *o++ = static_cast<uint8_t>(group >> 2);
    }
  }
  written = static_cast<std::size_t>(o - out);
  return true;
}

std::size_t alphabetPrefixWith(const Kernels& kernels, const uint8_t* in, std::size_t n) {
  // A kernel may stop at a bad byte or merely run out of full blocks. The scalar scan settles both
  // cases: it returns 0 at once on a bad byte.
  const std::size_t vector = kernels.scan(in, n);
  return vector + scanScalar(in + vector, n - vector);
}

}  // namespace base64kernels

using namespace base64kernels;

std::string StrictBase64::encode(ByteView bytes) {
  std::string text(encodedLength(bytes.size()), '=');
  encodeInto(bytes, text.data());
  return text;
}

void StrictBase64::encodeInto(ByteView bytes, char* out) { encodeWith(active(), bytes.data(), bytes.size(), out); }

std::optional<Bytes> StrictBase64::decode(std::string_view text) {
  // An upper bound, trimmed after decoding: "TQ==" reserves 3 bytes and keeps 1. A length that is
  // not a multiple of 4 rounds down, but is refused before any write.
  Bytes bytes(text.size() / 4 * 3);
  const std::optional<std::size_t> written = decodeInto(text, bytes.data());
  if (!written) return std::nullopt;
  bytes.resize(*written);
  return bytes;
}

std::optional<std::size_t> StrictBase64::decodeInto(std::string_view text, uint8_t* out) {
  std::size_t written = 0;
  if (!decodeWith(active(), text.data(), text.size(), out, written)) return std::nullopt;
  return written;
}

// Gives the same verdict as decode without an output buffer, so the two sets of checks must change
// together.
bool StrictBase64::isCanonical(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t padding = 0;
  if (n > 0 && in[n - 1] == '=') padding = in[n - 2] == '=' ? 2 : 1;
  const std::size_t dataDigits = n - padding;
  if (alphabetPrefixWith(active(), in, dataDigits) != dataDigits) return false;
  // The unused low bits of the last digit, as `decode` checks them.
  if (padding == 0) return true;
  // The scan above has already accepted this character, so the search finds it.
  const uint8_t last = static_cast<uint8_t>(std::string_view(alphabet).find(text[dataDigits - 1]));
  return (last & (padding == 2 ? 0x0F : 0x03)) == 0;
}

}  // namespace zanvo
