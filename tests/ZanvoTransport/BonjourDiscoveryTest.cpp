/*
 * Checks how TXT records and service sightings become a list of peers, first on hand-built values
 * and then against a running daemon. The pure tests pass literal records and sightings to the
 * codec and to peersFrom, so they need no network. The daemon tests share one sandbox for the
 * suite, advertise hosts in it and step the event stream through loop_ until a peer list satisfies
 * a predicate. The closing test points the system bus at a path that does not exist and expects an
 * event about it, then the end of the stream after stop.
 */
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/BonjourAdvertiser.hpp"
#include "ZanvoTransport/BonjourDiscovery.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "support/TestEnvironment.hpp"
#include "support/relay/AvahiSandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>

namespace zanvo {
namespace {

using namespace std::chrono_literals;

// Pins the order of the entries as well as their values, because they are read by index. A record
// without entries still parses: platform macOS, remote input allowed, fingerprint UNKNOWN, so a
// peer that publishes nothing keeps usable metadata.
TEST(BonjourTXTCodec, RecordsAndTheirDefaults) {
  auto record = BonjourTXTCodec::makeRecord(ZanvoPlatform::iOS, false, "12AB-34CD");
  ASSERT_EQ(record.entries().size(), 4u);
  EXPECT_EQ(record.entries()[0], (std::pair<std::string, std::string>("v", "1")));
  EXPECT_EQ(record.entries()[1].first, "plat");
  EXPECT_EQ(record.entries()[3].first, "fp");
  EXPECT_EQ(BonjourTXTCodec::parse(record), (BonjourPeerMetadata{ZanvoPlatform::iOS, false, "12AB-34CD"}));
  EXPECT_EQ(BonjourTXTCodec::parse(BonjourTXTRecord{}), (BonjourPeerMetadata{ZanvoPlatform::macOS, true, "UNKNOWN"}));

  struct Case {
    const char* plat;
    const char* input;
    ZanvoPlatform platform;
    bool remoteInput;
  };
  // Unknown platforms fall back to macOS, and the match is case-sensitive: "IOS" is not "ios". A
  // missing input entry counted as allowed above, but once the entry is present just "1" allows
  // it, so "0" and "yes" both give false.
  const Case cases[] = {{"macos", "1", ZanvoPlatform::macOS, true},
                        {"windows", "0", ZanvoPlatform::macOS, false},
                        {"IOS", "yes", ZanvoPlatform::macOS, false},
                        {"ios", "", ZanvoPlatform::iOS, false}};
  for (const auto& c : cases) {
    BonjourTXTRecord r;
    // Differs from the "1" that makeRecord writes, and the other entries must still be read: parse
    // does not turn a record away for its version.
    r.set("v", "9");
    r.set("plat", c.plat);
    r.set("input", c.input);
    auto m = BonjourTXTCodec::parse(r);
    EXPECT_EQ(m.platform, c.platform) << c.plat;
    EXPECT_EQ(m.remoteInput, c.remoteInput) << c.input;
  }
}

TEST(HostPortEndpoint, EndpointsAndJSON) {
  // Port 0 must end in a TransportError instead of producing an endpoint that cannot be dialled.
  EXPECT_THROW((void)HostPortEndpoint({"host", 0}).makeNWEndpoint(), TransportError);
  EXPECT_EQ(HostPortEndpoint({"mac.local", 5901}).makeNWEndpoint(),
            (NetworkEndpoint{NetworkEndpoint::HostPort{"mac.local", 5901}}));
  HostPortEndpoint endpoint{"10.0.0.2", 5900};
  const nlohmann::json json = endpoint;
  EXPECT_EQ(json, (nlohmann::json{{"host", "10.0.0.2"}, {"port", 5900}}));
  EXPECT_EQ(json.get<HostPortEndpoint>(), endpoint);
  // 70000 does not fit the 16 bits of a port. It has to be refused, since a plain narrowing would
  // quietly give 70000 - 65536 = 4464. The next line holds the same for an absent port: no default
  // is filled in.
  EXPECT_ANY_THROW((void)nlohmann::json({{"host", "h"}, {"port", 70000}}).get<HostPortEndpoint>());
  EXPECT_ANY_THROW((void)nlohmann::json({{"host", "h"}}).get<HostPortEndpoint>());
}

using Sighting = BonjourDiscovery::Sighting;

// A sighting of `name` on one interface and protocol; `address` empty: the
// resolve failed.
Sighting sighting(const std::string& name, int interface, int protocol, const std::string& address,
                  const std::string& fingerprint = "12AB-34CD") {
  // In these tables protocol 0 goes with IPv4 addresses and 1 with IPv6 ones. A failed resolve
  // keeps name and interface but has port 0 and no TXT entries, which is why a peer built from
  // such sightings alone gets an id ending in UNKNOWN.
  Sighting s;
  s.interfaceIndex = interface;
  s.protocol = protocol;
  s.endpoint = {name, "_pellimor._tcp", "local", interface, "", "", 0};
  if (!address.empty()) {
    s.endpoint.hostName = name + ".local";
    s.endpoint.address = address;
    s.endpoint.port = 5901;
    s.txt = BonjourTXTCodec::makeRecord(ZanvoPlatform::macOS, true, fingerprint);
  }
  return s;
}

// Each row lists sightings of one service, which must fold into one peer. Together the rows fix
// the ranking: a resolved sighting beats a failed one, then IPv4 beats routable IPv6, which beats
// link-local, and the lower interface index decides between equals. Several rows put the winner
// last, so taking the first arrival would not pass.
TEST(BonjourPeerMerge, OneServiceSeenOnSeveralInterfacesDialsItsBestAddress) {
  struct Case {
    const char* name;
    std::vector<Sighting> sightings;
    std::string address;  // of the one peer
    int interface;
    std::string id;
  };
  // The link-local rows probe the edges of the /10 prefix, whose mask on the first 16 bits is
  // ffc0: febf & ffc0 = fe80 is inside, fec0 & ffc0 = fec0 is outside. An address inside gets "%"
  // and the interface index appended, because it means something on that link alone; fe80::2a:1
  // seen on interface 3 becomes fe80::2a:1%3.
  const Case cases[] = {
      {"a failed resolve never wins over a resolved one",
       {sighting("mac", 1, 0, ""), sighting("mac", 2, 0, "192.168.1.5")}, "192.168.1.5", 2, "mac-12AB-34CD"},
      {"the same, in the other order",
       {sighting("mac", 3, 0, "192.168.1.5"), sighting("mac", 2, 1, "")}, "192.168.1.5", 3, "mac-12AB-34CD"},
      {"only failed resolves: still a peer, with the defaults",
       {sighting("mac", 2, 1, ""), sighting("mac", 1, 0, "")}, "", 1, "mac-UNKNOWN"},
      {"IPv4 before IPv6 on the same interface",
       {sighting("mac", 2, 1, "fe80::1"), sighting("mac", 2, 0, "10.0.0.7")}, "10.0.0.7", 2, "mac-12AB-34CD"},
      {"IPv4 before a routable IPv6 on a lower interface",
       {sighting("mac", 1, 1, "2001:db8::7"), sighting("mac", 4, 0, "10.0.0.7")}, "10.0.0.7", 4, "mac-12AB-34CD"},
      {"a routable IPv6 before a link-local one",
       {sighting("mac", 1, 1, "fe80::1"), sighting("mac", 3, 1, "2001:db8::7")}, "2001:db8::7", 3, "mac-12AB-34CD"},
      {"a link-local address carries the interface it was seen on",
       {sighting("mac", 1, 1, ""), sighting("mac", 3, 1, "fe80::2a:1")}, "fe80::2a:1%3", 3, "mac-12AB-34CD"},
      {"every fe80::/10 address is link-local",
       {sighting("mac", 5, 1, "febf::9")}, "febf::9%5", 5, "mac-12AB-34CD"},
      {"fec0:: is not link-local",
       {sighting("mac", 5, 1, "fec0::9")}, "fec0::9", 5, "mac-12AB-34CD"},
      {"equal sightings: the lowest interface",
       {sighting("mac", 7, 0, "10.0.0.9"), sighting("mac", 6, 0, "10.0.0.8")}, "10.0.0.8", 6, "mac-12AB-34CD"},
  };
  for (const auto& c : cases) {
    const auto peers = BonjourDiscovery::peersFrom(c.sightings);
    // An assertion that stops the test, because the lines below read peers[0] and would run past
    // an empty list.
    ASSERT_EQ(peers.size(), 1u) << c.name;
    const auto& endpoint = std::get<NetworkEndpoint::Service>(peers[0].endpoint.value);
    EXPECT_EQ(endpoint.address, c.address) << c.name;
    EXPECT_EQ(endpoint.interfaceIndex, c.interface) << c.name;
    EXPECT_EQ(peers[0].id, c.id) << c.name;
    EXPECT_EQ(endpoint.port, c.address.empty() ? 0 : 5901) << c.name;
  }
}

TEST(BonjourPeerMerge, SortsByNameWithoutRegardToCase) {
  // Byte order would put "Beta" before "alpha".
  const std::vector<Sighting> arrivals[] = {
      {sighting("Beta", 1, 0, "10.0.0.2"), sighting("alpha", 1, 0, "10.0.0.1")},
      {sighting("alpha", 1, 0, "10.0.0.1"), sighting("Beta", 1, 0, "10.0.0.2")},
  };
  // Both arrival orders must give the same list, so the result cannot lean on the order in which
  // sightings came in.
  for (const auto& sightings : arrivals) {
    const auto peers = BonjourDiscovery::peersFrom(sightings);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].name, "alpha");
    EXPECT_EQ(peers[1].name, "Beta");
  }
  // Names equal but for case are ordered by id.
  const auto peers = BonjourDiscovery::peersFrom(
      {sighting("mac", 1, 0, "10.0.0.1", "FFFF-0000"), sighting("MAC", 1, 0, "10.0.0.3", "1111-0000")});
  // Names that differ in case stay two peers. The id comparison is by bytes, where "M" (4D) sorts
  // before "m" (6D).
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "MAC-1111-0000");
  EXPECT_EQ(peers[1].id, "mac-FFFF-0000");
}

// The fingerprint tells hosts of one name apart. The two sightings with 0000-FFFF fold into one
// peer, which takes the IPv4 address; the failed one on interface 4 carries no fingerprint and
// must not add a third peer while resolved ones of that name exist.
TEST(BonjourPeerMerge, TwoHostsOfOneNameOnTwoNetworksStayTwoPeers) {
  const auto peers = BonjourDiscovery::peersFrom({sighting("mac", 2, 0, "10.0.0.1", "FFFF-0000"),
                                                   sighting("mac", 3, 0, "192.168.1.2", "0000-FFFF"),
                                                   sighting("mac", 3, 1, "fe80::5", "0000-FFFF"),
                                                   sighting("mac", 4, 0, "")});
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "mac-0000-FFFF");
  EXPECT_EQ(std::get<NetworkEndpoint::Service>(peers[0].endpoint.value).address, "192.168.1.2");
  EXPECT_EQ(peers[1].id, "mac-FFFF-0000");
  EXPECT_EQ(std::get<NetworkEndpoint::Service>(peers[1].endpoint.value).interfaceIndex, 2);
}

/// A real avahi-daemon on a private bus inside a network namespace.
class BonjourDiscoveryTest : public ::testing::Test {
 protected:
  // Starts the daemon once for all tests of the fixture. When a tool is missing, sandbox_ stays
  // null and SetUp turns that into a skip, so a machine without avahi does not report failures.
  static void SetUpTestSuite() {
    if (zanvo::testing::requireProgram("avahi-daemon", "avahi-daemon").empty() ||
        zanvo::testing::requireProgram("dbus-daemon", "dbus").empty() ||
        zanvo::testing::requireProgram("ip", "iproute2").empty()) {
      return;
    }
    sandbox_ = new zanvo::testing::AvahiSandbox();
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    // The null test has to come first, since the next line calls into the sandbox.
    if (sandbox_ == nullptr) GTEST_SKIP() << "avahi tools missing";
    if (!sandbox_->ready()) GTEST_SKIP() << sandbox_->problem();
  }

  /// Reads events until `accept` takes a peer list, within `limit`.
  std::vector<DiscoveredPeer> waitForPeers(BonjourEventStream& events,
                                           const std::function<bool(const std::vector<DiscoveredPeer>&)>& accept,
                                           std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = loop_.run(events.next(), limit);
      // An empty event means the stream has ended, so waiting longer is pointless. Other kinds of
      // event, and lists that accept turns down, are passed over: a list with one of two hosts may
      // well come before the full one.
      if (!event) break;
      if (auto* peers = std::get_if<BonjourDiscoveryEvent::Peers>(&event->value); peers && accept(peers->list)) {
        return peers->list;
      }
    }
    ADD_FAILURE() << "the expected peer list did not arrive";
    return {};
  }

  static zanvo::testing::AvahiSandbox* sandbox_;
  // Belongs to one test, unlike the sandbox: gtest builds a new fixture object for each test.
  IoContextMainActor loop_;
};

zanvo::testing::AvahiSandbox* BonjourDiscoveryTest::sandbox_ = nullptr;

TEST_F(BonjourDiscoveryTest, FindsSortsUpdatesAndLosesAdvertisedHosts) {
  BonjourAdvertiser beta("beta", 5901, BonjourTXTCodec::makeRecord(ZanvoPlatform::iOS, false, "12AB-34CD"));
  BonjourAdvertiser alpha("Alpha", 5902, BonjourTXTCodec::makeRecord(ZanvoPlatform::macOS, true, "99FF-0001"));
  beta.start();
  alpha.start();
  BonjourDiscovery discovery(loop_.executor());
  auto events = discovery.browseEvents();

  auto peers = waitForPeers(events, [](const auto& list) { return list.size() == 2; });
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].name, "Alpha");
  EXPECT_EQ(peers[1].name, "beta");
  EXPECT_EQ(peers[1].id, "beta-12AB-34CD");
  EXPECT_EQ(peers[1].platform, ZanvoPlatform::iOS);
  EXPECT_FALSE(peers[1].remoteInputSupported);
  EXPECT_EQ(peers[1].shortFingerprint, "12AB-34CD");
  const auto& service = std::get<NetworkEndpoint::Service>(peers[1].endpoint.value);
  EXPECT_EQ(service.type, "_pellimor._tcp");
  EXPECT_EQ(service.port, 5901);
  EXPECT_EQ(service.address, "127.0.0.1");

  // The fingerprint stays the same and remote input goes from false to true, so the update must
  // change the existing peer and not add another. The predicate checks the flag too, because a
  // list of two alone would also match the state before the update.
  beta.updateTXTRecord(BonjourTXTCodec::makeRecord(ZanvoPlatform::iOS, true, "12AB-34CD"));
  peers = waitForPeers(events, [](const auto& list) {
    return list.size() == 2 && list[1].name == "beta" && list[1].remoteInputSupported;
  });
  EXPECT_EQ(peers.size(), 2u);

  beta.stop();
  alpha.stop();
  peers = waitForPeers(events, [](const auto& list) { return list.empty(); });
  EXPECT_TRUE(peers.empty());
}

TEST_F(BonjourDiscoveryTest, ASecondBrowseEndsTheFirstAndStopEndsTheSecond) {
  BonjourDiscovery discovery(loop_.executor());
  discovery.stop();  // nothing runs: harmless
  auto first = discovery.browseEvents();
  auto second = discovery.browseEvents();
  std::optional<BonjourDiscoveryEvent> event;
  // Reads whatever was queued until the first stream ends, which the second browse has to bring
  // about; otherwise this loop would keep waiting for events.
  do {
    event = loop_.run(first.next(), 5s);
  } while (event);
  BonjourAdvertiser host("gamma", 5903, BonjourTXTCodec::makeRecord(ZanvoPlatform::macOS, true, "ABCD-EF01"));
  host.start();
  auto peers = waitForPeers(second, [](const auto& list) { return list.size() == 1; });
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, "gamma-ABCD-EF01");
  discovery.stop();
  do {
    event = loop_.run(second.next(), 5s);
  } while (event);
}

// libdbus reads the system bus address once per process, so this test
// comes after those that use the private bus.
TEST(BonjourDiscoveryWithoutDaemon, ReportsInsteadOfHanging) {
  // The value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string saved = previous ? previous : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pellimor-bus", 1);
  IoContextMainActor loop;
  {
    BonjourDiscovery discovery(loop.executor());
    auto events = discovery.browseEvents();
    auto first = loop.run(events.next(), 5s);
    ASSERT_TRUE(first);
    // Either kind of event will do: the test asks for a report about the unreachable bus, not for
    // a particular verdict.
    const bool reported = std::holds_alternative<BonjourDiscoveryEvent::Waiting>(first->value) ||
                          std::holds_alternative<BonjourDiscoveryEvent::Failed>(first->value);
    EXPECT_TRUE(reported);
    discovery.stop();
    // After stop the stream ends (queued events first).
    for (int i = 0; i < 10; ++i) {
      if (!loop.run(events.next(), 5s)) break;
    }
    // Reading past the end must keep giving nothing. This also fails if ten reads were not enough
    // to reach the end.
    EXPECT_FALSE(loop.run(events.next(), 5s));
  }
  // A variable that was not set before is removed again, since an empty value is not the same as
  // none.
  if (previous) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace zanvo
