// Two changes of the host's remote-input setting racing through the listener
// and its sessions: an older change held up on its way must never undo a
// newer one, neither in the sessions' state nor in what the viewers are told.
#include "HostTestSupport.hpp"

#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using namespace std::chrono_literals;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;
using C = ZanvoControlServerMessage;

/// The remote-input changes a viewer is told of until the display-list
/// marker that follows them.
std::vector<bool> remoteInputChangesUntilMarker(IoContextMainActor& loop, TestViewer& viewer) {
  std::vector<bool> told;
  for (;;) {
    const ZanvoControlServerMessage control = loop.run(viewer.nextControl(), 10s);
    if (std::holds_alternative<C::DisplaysUpdated>(control.value)) return told;
    if (const auto* changed = std::get_if<C::RemoteInputChanged>(&control.value)) told.push_back(changed->enabled);
  }
}

TEST(RemoteInputRace, AnOlderChangeHeldUpInOneSessionNeverOverridesTheNewerOne) {
  IoContextMainActor loop;
  TestHost host(loop);
  host.start();
  TestViewer first(loop, "First"), second(loop, "Second");
  host.trust(first.identity->fingerprint());
  host.trust(second.identity->fingerprint());
  for (TestViewer* viewer : {&first, &second}) {
    const std::size_t before = host.eventsOf<E::ClientConnected>().size();
    loop.run(viewer->join(host.port));
    ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == before + 1; }));
    // Told once after SetEncodings that input is on.
    const auto control = loop.run(viewer->nextControl(), 10s);
    ASSERT_EQ(std::get<C::RemoteInputChanged>(control.value).enabled, true);
  }

  // The host's person turns input off; the first session reporting the
  // change is held there (its event is slow to handle) while the person
  // turns input back on.
  bool holding = true;
  std::optional<boost::uuids::uuid> held;
  host.onEvent = [&](const ZanvoServerEvent& event) -> boost::asio::awaitable<void> {
    const auto* changed = event.as<E::ClientCapabilitiesChanged>();
    if (!changed || held) co_return;
    held = changed->info.id;
    while (holding) co_await sleepFor(5ms);
  };
  Task older = Task::start(loop.executor(), host.listener->setRemoteInputEnabled(false));
  ASSERT_TRUE(host.waitUntil([&] { return held.has_value(); }));
  loop.run(host.listener->setRemoteInputEnabled(true), 10s);
  holding = false;
  loop.run(older.wait(), 10s);
  host.onEvent = nullptr;

  EXPECT_TRUE(host.capabilitiesOfListener().remoteInput);
  const auto infos = loop.run(host.listener->activeClients(), 10s);
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& info : infos) EXPECT_TRUE(info.remoteInputAllowed) << info.name;
  // What each session reported last is what it now does.
  for (const auto& info : infos) {
    std::optional<bool> last;
    for (const auto& changed : host.eventsOf<E::ClientCapabilitiesChanged>())
      if (changed.info.id == info.id) last = changed.info.remoteInputAllowed;
    EXPECT_NE(last, std::optional<bool>(false)) << info.name;
  }

  // And the viewers: whatever they were told, the last word is "on".
  loop.run(host.listener->broadcastDisplays({{1, "Main", 1920, 1080, 0, 0, true, 1.0}}, 1), 10s);
  for (TestViewer* viewer : {&first, &second}) {
    const auto told = remoteInputChangesUntilMarker(loop, *viewer);
    if (!told.empty()) EXPECT_TRUE(told.back()) << viewer->name;
  }
}

}  // namespace
}  // namespace zanvo
