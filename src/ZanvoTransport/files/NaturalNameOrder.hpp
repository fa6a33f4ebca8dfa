#pragma once

#include <memory>
#include <string>
#include <string_view>

struct UCollator;

namespace zanvo {

/// The order in which folder listings show names, as a file browser shows
/// them: case-insensitive, runs of digits by numeric value ("file2" before
/// "file10"), letters with accents beside their base letter as the host's
/// locale sorts them. ICU collation (secondary strength, numeric collation on)
/// in the host's locale, or the root locale where that is the POSIX locale
/// (whose collation tells case apart).
///
/// One object per user; its operations are const but not meant for
/// concurrent use (the service calls it on its strand).
class NaturalNameOrder {
 public:
  /// The order of `locale` (an ICU locale ID such as "de_DE"; "" for the root
  /// order); none: the host's locale.
  explicit NaturalNameOrder(const char* locale = nullptr);
  ~NaturalNameOrder();
  NaturalNameOrder(const NaturalNameOrder&) = delete;
  NaturalNameOrder& operator=(const NaturalNameOrder&) = delete;

  /// A byte string whose plain comparison gives the order of names; compute
  /// it once per name when sorting many. Text that is not UTF-8 is read with
  /// U+FFFD for each ill-formed sequence.
  std::string sortKey(std::string_view name) const;

  /// Negative, zero or positive as `a` sorts before, with or after `b`.
  int compare(std::string_view a, std::string_view b) const;

 private:
  struct CollatorCloser {
    void operator()(UCollator* collator) const;
  };
  std::unique_ptr<UCollator, CollatorCloser> collator_;
};

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
/// code points above U+10FFFF).
bool isValidUTF8(std::string_view text);

}  // namespace zanvo
