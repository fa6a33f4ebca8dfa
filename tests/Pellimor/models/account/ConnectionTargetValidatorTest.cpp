// Hand-typed targets: hosts, ports, relay addresses and one-time codes, as
// tables of what a person may type.
#include "Pellimor/models/account/ConnectionTargetValidator.hpp"

#include <gtest/gtest.h>

namespace pellimor {
namespace {

using Kind = ConnectionTargetValidationError::Kind;
using V = ConnectionTargetValidator;
// With no port typed this mode uses 5901, the other one 5900.
constexpr auto tls = DirectTransportMode::zanvoTLS;
constexpr auto vnc = DirectTransportMode::vencryptX509;

TEST(ConnectionTargetValidator, DirectTargets) {
  struct Case {
    const char* name;
    DirectTransportMode mode;
    std::string host, port;
    // Exactly one of `target` and `error` is set in each case, and the loop below chooses its
    // branch by `target`.
    std::optional<ValidatedDirectTarget> target;
    std::optional<ConnectionTargetValidationError> error;
  };
  // A std::string, so that it can be joined to the literal " \t" in the table.
  const std::string ideographicSpace = "\u3000";
  // White space at the ends goes first, Unicode kinds such as U+3000 and U+2028 included; an empty
  // port then means the mode's default. The host is judged before the port, so an empty host with
  // port "0" reports the host. Errors carry the trimmed text: " my host " gives "my host". A port
  // may have one plus sign and leading zeros, so "+22" and "0022" are both 22. 65536 must not wrap
  // to 0 in 16 bits, nor may the twenty-digit number overflow; both are refused.
  const Case cases[] = {
      {"trimmed, default native port", tls, " h ", "", ValidatedDirectTarget{tls, "h", 5901}, {}},
      {"default VeNCrypt port", vnc, "\th\n", "", ValidatedDirectTarget{vnc, "h", 5900}, {}},
      {"port of white space is the default", tls, "h", " \u2028", ValidatedDirectTarget{tls, "h", 5901}, {}},
      {"empty host", tls, "", "22", {}, ConnectionTargetValidationError{Kind::emptyHost, ""}},
      {"white-space host", tls, " \t" + ideographicSpace, "", {}, ConnectionTargetValidationError{Kind::emptyHost, ""}},
      {"host error hides port error", tls, "", "0", {}, ConnectionTargetValidationError{Kind::emptyHost, ""}},
      {"inner space", tls, " my host ", "", {}, ConnectionTargetValidationError{Kind::invalidHost, "my host"}},
      {"inner tab", tls, "my\thost", "", {}, ConnectionTargetValidationError{Kind::invalidHost, "my\thost"}},
      {"inner no-break space", tls, "a\u00A0b", "", {}, ConnectionTargetValidationError{Kind::invalidHost, "a\u00A0b"}},
      {"control character", tls, "ho\x01st", "", {}, ConnectionTargetValidationError{Kind::invalidHost, "ho\x01st"}},
      {"format character (Cf)", tls, "ho\u200Bst", "", {}, ConnectionTargetValidationError{Kind::invalidHost, "ho\u200Bst"}},
      {"bidi override (Cf)", tls, "a\u202Eb", "", {}, ConnectionTargetValidationError{Kind::invalidHost, "a\u202Eb"}},
      {"ill-formed UTF-8", tls, "a\xC3", "", {}, ConnectionTargetValidationError{Kind::invalidHost, "a\xC3"}},
      {"port 1", tls, "h", "1", ValidatedDirectTarget{tls, "h", 1}, {}},
      {"port 65535", tls, "h", "65535", ValidatedDirectTarget{tls, "h", 65535}, {}},
      {"plus sign", tls, "h", "+22", ValidatedDirectTarget{tls, "h", 22}, {}},
      {"leading zeros", tls, "h", "0022", ValidatedDirectTarget{tls, "h", 22}, {}},
      {"port trimmed", tls, "h", " 22 ", ValidatedDirectTarget{tls, "h", 22}, {}},
      {"port 0", tls, "h", "0", {}, ConnectionTargetValidationError{Kind::invalidPort, "0"}},
      {"minus zero", tls, "h", "-0", {}, ConnectionTargetValidationError{Kind::invalidPort, "-0"}},
      {"port 65536", tls, "h", "65536", {}, ConnectionTargetValidationError{Kind::invalidPort, "65536"}},
      {"huge port", tls, "h", "99999999999999999999", {}, ConnectionTargetValidationError{Kind::invalidPort, "99999999999999999999"}},
      {"negative", tls, "h", "-1", {}, ConnectionTargetValidationError{Kind::invalidPort, "-1"}},
      {"trailing letter", tls, "h", "22a", {}, ConnectionTargetValidationError{Kind::invalidPort, "22a"}},
      {"full-width digits", tls, "h", "\uFF12\uFF12", {}, ConnectionTargetValidationError{Kind::invalidPort, "\uFF12\uFF12"}},
      {"lone plus", tls, "h", "+", {}, ConnectionTargetValidationError{Kind::invalidPort, "+"}},
      {"two signs", tls, "h", "+-5", {}, ConnectionTargetValidationError{Kind::invalidPort, "+-5"}},
      {"IPv6 literal is a host", tls, "fe80::1", "", ValidatedDirectTarget{tls, "fe80::1", 5901}, {}},
  };
  for (const auto& c : cases) {
    const auto result = V::validateDirectTarget(c.mode, c.host, c.port);
    if (c.target) {
      // The assert stops the test before value() is asked of a failed result. Its message calls
      // error(), which is evaluated only when the assert fails.
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().errorDescription();
      EXPECT_EQ(result.value(), *c.target) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
  }
}

TEST(ConnectionTargetValidator, ErrorTexts) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The host text repeats the payload, whereas the port text names just the allowed range.
  EXPECT_EQ((ConnectionTargetValidationError{Kind::invalidHost, "my host"}).errorDescription(), "Invalid address: my host");
  EXPECT_EQ((ConnectionTargetValidationError{Kind::invalidPort, "0"}).errorDescription(), "Enter a port from 1 to 65535.");
  EXPECT_EQ((ConnectionTargetValidationError{Kind::invalidRelayURL, "x"}).errorDescription(),
            "Enter an HTTP or HTTPS address.");
  EXPECT_EQ((ConnectionTargetValidationError{Kind::invalidSessionCode, "x"}).errorDescription(),
            "Enter a code like ABC-234.");
  EXPECT_EQ((ConnectionTargetValidationError{Kind::emptyHost, ""}).errorDescription(), "Enter a host name or IP address.");
  // Same text, other case: not equal.
  EXPECT_NE((ConnectionTargetValidationError{Kind::invalidHost, "22"}),
            (ConnectionTargetValidationError{Kind::invalidPort, "22"}));
}

TEST(ConnectionTargetValidator, SessionCodes) {
  // The ends are trimmed, spaces and dashes inside are dropped and letters upper-cased; exactly
  // six permitted symbols must remain, written as two groups of three. "a-b-c-2-3-4" becomes
  // "ABC234" and then "ABC-234", while "ABC-2345" leaves seven symbols and "ABC-23" five.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abc234", "ABC-234"},
      {"abc 234", "ABC-234"},
      {"a-b-c-2-3-4", "ABC-234"},
      {"abc-234\n", "ABC-234"},
      {"  ABC-234  ", "ABC-234"},
      {"zzz999", "ZZZ-999"},
      {"\u00DFa234", "SSA-234"},  // ß upper-cases to two letters: five typed symbols make six
      {"ABC-2345", std::nullopt},
      {"ABC-23", std::nullopt},
      {"ABC-I10", std::nullopt},
      {"ABC-O12", std::nullopt},
      {"abc\t234", std::nullopt},
      {"abc\u00A0234", std::nullopt},  // other white space inside is kept
      {"ab\u0301c234", std::nullopt},   // a combining mark is no symbol
      {"\uFF21BC234", std::nullopt},    // full-width letter
      {"", std::nullopt},
      {"abc23\xC3", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) {
    const auto result = V::normalizeSessionCode(typed);
    if (expected) {
      ASSERT_TRUE(result.ok()) << typed;
      EXPECT_EQ(result.value(), *expected) << typed;
    } else {
      ASSERT_FALSE(result.ok()) << typed;
      // The error carries the text exactly as typed.
      EXPECT_EQ(result.error(), (ConnectionTargetValidationError{Kind::invalidSessionCode, typed})) << typed;
    }
  }
}

TEST(ConnectionTargetValidator, RelayAddresses) {
  // An address needs the scheme http or https in any letter case, then "//" and a host.
  // "localhost:8443" fails because the part before the colon reads as a scheme, and "https:relay"
  // because no host follows. Accepted text keeps its spelling, query included; only the ends are
  // trimmed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://relay.example.com", "https://relay.example.com"},
      {"  HTTPS://relay.example.com:8443/base?x=1  ", "HTTPS://relay.example.com:8443/base?x=1"},
      {"Http://127.0.0.1:8080", "Http://127.0.0.1:8080"},
      {"https://[::1]:9/", "https://[::1]:9/"},
      {"relay.example.com", std::nullopt},
      {"localhost:8443", std::nullopt},
      {"ftp://relay.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https:relay", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) {
    const auto result = V::validateRelayURL(typed);
    if (expected) {
      ASSERT_TRUE(result.ok()) << typed;
      // Compared as text, so turning "HTTPS" into "https" on the way would fail here.
      EXPECT_EQ(std::string(result.value().buffer()), *expected) << typed;
    } else {
      ASSERT_FALSE(result.ok()) << typed;
      // Only the kind is compared in the loop; the payload has its own check after it.
      EXPECT_EQ(result.error().kind, Kind::invalidRelayURL) << typed;
    }
  }
  // The address error carries the trimmed text, whereas the code error above keeps the white space
  // that was typed.
  EXPECT_EQ(V::validateRelayURL("  ftp://x  ").error().payload, "ftp://x");
}

TEST(ConnectionTargetValidator, RelayTargetsReportTheAddressFirst) {
  // Both parts are wrong here; the address is judged first and its error alone is reported.
  const auto both = V::validateRelayTarget("ftp://x", "nope");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().kind, Kind::invalidRelayURL);
  const auto code = V::validateRelayTarget("https://relay.example.com", "ab");
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().kind, Kind::invalidSessionCode);
  // Two spellings of one code must give equal targets, which holds because the target keeps the
  // normalized code.
  const auto a = V::validateRelayTarget("https://relay.example.com", "abc234");
  const auto b = V::validateRelayTarget("https://relay.example.com", "ABC-234");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().sessionCode, "ABC-234");
  EXPECT_EQ(a.value(), b.value());
}

TEST(ConnectionTargetValidator, ModesAndOptions) {
  EXPECT_EQ(rawValue(tls), "Pellimor TLS 1.3");
  EXPECT_EQ(rawValue(vnc), "VeNCrypt X509 (RFB)");
  EXPECT_EQ(shortName(tls), "Pellimor");
  EXPECT_EQ(shortName(vnc), "VeNCrypt");
  // A mode is found again from its full text with the letter case exact; anything else gives no
  // mode and no nearest match. A change to the text in rawValue must therefore be made in this
  // lookup too.
  EXPECT_EQ(directTransportMode("VeNCrypt X509 (RFB)"), vnc);
  EXPECT_EQ(directTransportMode("vencrypt x509 (rfb)"), std::nullopt);
  EXPECT_EQ(rawValue(ConnectionOption::code), "Connect with Code");
  EXPECT_EQ(rawValue(ConnectionOption::advanced), "Advanced");
}

}  // namespace
}  // namespace pellimor
