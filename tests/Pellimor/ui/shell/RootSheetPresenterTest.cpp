// The main window's sheet arbitration over two approval queues that behave
// as the models' do: resolving an entry promotes the next at once and tells
// the presenter, as the window's queue observers do.
#include "Pellimor/ui/shell/state/RootSheetPresenter.hpp"

#include "Pellimor/models/common/ConnectionApprovalQueue.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace pellimor {
namespace {

// Random ids keep challenges apart, because the fingerprint is the same each time: 8 fixed digits
// plus 56 zeros, 64 in all.
zanvo::PairingChallenge makeChallenge(const std::string& name) {
  zanvo::PairingChallenge challenge;
  challenge.id = boost::uuids::random_generator()();
  challenge.peerFingerprint = zanvo::DeviceFingerprint("3fa9c0d1" + std::string(56, '0'));
  challenge.peerDisplayName = name;
  challenge.verificationCode = "123 456";
  return challenge;
}

// A first-in-first-out queue that records every answer.
template <class T>
struct Queue {
  std::deque<T> entries;
  std::vector<std::pair<boost::uuids::uuid, bool>> answers;
  // Runs after a push, a drop or a matched resolve. Writing to entries directly skips it, which
  // one test uses to fill both queues unnoticed. It stays empty until the fixture sets it, hence
  // the checks before each call.
  std::function<void()> changed;

  // Hands out a copy of the front entry, so the value a caller holds survives the erase in resolve
  // or drop.
  std::optional<T> current() const {
    if (entries.empty()) return std::nullopt;
    return entries.front();
  }
  void push(T entry) {
    entries.push_back(std::move(entry));
    if (changed) changed();
  }
  // An id that is not queued changes nothing: no answer is recorded and nobody is told.
  void resolve(const boost::uuids::uuid& id, bool approved) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (approvalRequestID(*it) != id) continue;
      entries.erase(it);
      answers.emplace_back(id, approved);
      // Comes after the erase and the record, because the callback re-enters the presenter, which
      // reads current() and must find the next entry there. The return that follows matters too,
      // since the erase has invalidated the iterator.
      if (changed) changed();
      return;
    }
  }
  // Leaves without an answer from the window (time-out, withdrawal).
  void drop(const boost::uuids::uuid& id) {
    std::erase_if(entries, [&](const T& e) { return approvalRequestID(e) == id; });
    // Tells the presenter even when no entry matched, and leaves answers untouched, so a test can
    // tell a withdrawal from a refusal.
    if (changed) changed();
  }
};

class RootSheetPresenterTest : public ::testing::Test {
 protected:
  RootSheetPresenterTest() {
    RootSheetPresenter::Hooks hooks;
    hooks.viewerCurrent = [this] { return viewer.current(); };
    hooks.hostCurrent = [this] { return host.current(); };
    hooks.resolveViewer = [this](const boost::uuids::uuid& id, bool approved) { viewer.resolve(id, approved); };
    hooks.resolveHost = [this](const boost::uuids::uuid& id, bool approved) { host.resolve(id, approved); };
    // The hooks capture the fixture, not the presenter, which does not exist yet. This one reads
    // the presenter member only when a connection starts, long after the assignment below.
    hooks.connect = [this](const ManualConnectionTarget& target) {
      connected.push_back(target);
      sheetsAtConnect.push_back(presenter->presentedSheet().has_value());
    };
    presenter = std::make_unique<RootSheetPresenter>(std::move(hooks));
    // Set only once the presenter exists, because the callback dereferences it.
    viewer.changed = [this] { presenter->presentNextApproval(); };
    host.changed = [this] { presenter->presentNextApproval(); };
  }

  // What the window does once a closed dialog has gone.
  void closeFinishes() { presenter->sheetDidClose(); }
  // Reads "none" both when nothing was opened and while a closed sheet is still going away.
  // isDismissingSheet() tells the two apart.
  std::string presentedID() const { return presenter->presentedSheet() ? presenter->presentedSheet()->id() : "none"; }

  Queue<zanvo::PairingChallenge> viewer;
  Queue<MacIncomingConnectionRequest> host;
  std::vector<ManualConnectionTarget> connected;
  std::vector<bool> sheetsAtConnect;
  // Declared last so that it is destroyed first, while the queues and vectors its hooks reach are
  // still alive.
  std::unique_ptr<RootSheetPresenter> presenter;
};

TEST_F(RootSheetPresenterTest, AllowOnceOnTheFirstOfTwoOpensTheSecondAsANewSheet) {
  const auto first = makeChallenge("One");
  const auto second = makeChallenge("Two");
  host.push(MacIncomingConnectionRequest::pairing(first));
  host.push(MacIncomingConnectionRequest::pairing(second));
  const std::string firstID = presentedID();
  // The expected id comes from a sheet built from the same challenge, so this test does not depend
  // on how ids are spelled.
  EXPECT_EQ(firstID, MacRootSheet{MacRootSheet::Host{MacIncomingConnectionRequest::pairing(first)}}.id());

  presenter->approvePresented();
  // The answer has already promoted the second request and called presentNextApproval() from
  // inside resolve, yet no sheet may open before the close is reported.
  EXPECT_EQ(presentedID(), "none");
  EXPECT_TRUE(presenter->isDismissingSheet());
  // The second waits until the first sheet has gone.
  closeFinishes();
  EXPECT_NE(presentedID(), firstID);
  EXPECT_EQ(presentedID(), MacRootSheet{MacRootSheet::Host{MacIncomingConnectionRequest::pairing(second)}}.id());
  ASSERT_EQ(host.answers.size(), 1u);
  EXPECT_EQ(host.answers[0], std::make_pair(first.id, true));
}

TEST_F(RootSheetPresenterTest, HostRequestsGoBeforeViewerChallenges) {
  const auto challenge = makeChallenge("Host I join");
  // Both entries go in without a notification, so the presenter meets them together. With push,
  // the viewer challenge would be on screen before the host request arrived.
  viewer.entries.push_back(challenge);
  host.entries.push_back(MacIncomingConnectionRequest::vencrypt({boost::uuids::random_generator()(), "192.0.2.7:5555"}));
  presenter->presentNextApproval();
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with host-".
  EXPECT_EQ(presentedID().rfind("host-", 0), 0u);
  presenter->approvePresented();
  closeFinishes();
  EXPECT_EQ(presentedID().rfind("viewer-", 0), 0u);
  // An approval on screen stays whatever arrives in the other queue.
  host.push(MacIncomingConnectionRequest::pairing(makeChallenge("Later")));
  EXPECT_EQ(presentedID().rfind("viewer-", 0), 0u);
}

TEST_F(RootSheetPresenterTest, EscapeRefusesExactlyOnce) {
  const auto challenge = makeChallenge("Viewer");
  host.push(MacIncomingConnectionRequest::pairing(challenge));
  presenter->rejectPresented();
  // A second close while closing (Escape twice, the close button) answers nothing.
  presenter->setPresentedSheet(std::nullopt);
  closeFinishes();
  ASSERT_EQ(host.answers.size(), 1u);
  EXPECT_EQ(host.answers[0], std::make_pair(challenge.id, false));
  EXPECT_EQ(presentedID(), "none");
}

TEST_F(RootSheetPresenterTest, ATimeOutClosesTheSheetWithoutARefusal) {
  const auto first = makeChallenge("Gone");
  const auto next = makeChallenge("Next");
  viewer.push(first);
  viewer.push(next);
  // Removes the entry on screen, so the queue's current entry becomes "Next" and the open sheet no
  // longer matches it. The presenter must close it without calling resolveViewer.
  viewer.drop(first.id);
  EXPECT_EQ(presentedID(), "none");
  closeFinishes();
  EXPECT_TRUE(viewer.answers.empty());
  EXPECT_EQ(presentedID(), MacRootSheet{MacRootSheet::Viewer{next}}.id());
}

TEST_F(RootSheetPresenterTest, ApprovalsWaitBehindTheConnectionSheet) {
  presenter->present({MacRootSheet::Connection{ConnectionOption::advanced}});
  EXPECT_EQ(presentedID(), "connection-Advanced");
  host.push(MacIncomingConnectionRequest::pairing(makeChallenge("Waiting")));
  viewer.push(makeChallenge("Also waiting"));
  EXPECT_EQ(presentedID(), "connection-Advanced");
  presenter->setPresentedSheet(std::nullopt);
  // The host request is at the front of its queue, but it was never on screen, so closing the
  // connection sheet must not count as its refusal.
  EXPECT_TRUE(host.answers.empty());
  presenter->presentNextApproval();
  EXPECT_EQ(presentedID(), "none") << "nothing opens while the sheet is closing";
  closeFinishes();
  EXPECT_EQ(presentedID().rfind("host-", 0), 0u);
}

TEST_F(RootSheetPresenterTest, ACodeConnectsOnlyAfterItsSheetHasClosed) {
  presenter->present({MacRootSheet::Connection{ConnectionOption::code}});
  const auto target = ConnectionTargetValidator::validateRelayTarget("https://relay.example.com", "abc234");
  ASSERT_TRUE(target.ok());
  // Stored before the close, because the end of that close is what starts the connection.
  presenter->setPendingConnection(target.value());
  presenter->setPresentedSheet(std::nullopt);
  EXPECT_TRUE(connected.empty());
  closeFinishes();
  ASSERT_EQ(connected.size(), 1u);
  // The validator has turned "abc234" into upper case with a dash after the third character.
  EXPECT_EQ(std::get<ValidatedRelayTarget>(connected[0]).sessionCode, "ABC-234");
  // One connect call was made, and presentedSheet() was already empty when it ran.
  EXPECT_EQ(sheetsAtConnect, std::vector<bool>{false});
  // Started once.
  presenter->present({MacRootSheet::Downloads{}});
  // A second open and close with no new target. The count stays at 1, so the pending target was
  // used up by the first close.
  presenter->setPresentedSheet(std::nullopt);
  closeFinishes();
  EXPECT_EQ(connected.size(), 1u);
}

TEST_F(RootSheetPresenterTest, AMenuEntryReplacingAnApprovalDoesNotRefuseIt) {
  const auto challenge = makeChallenge("Kept");
  viewer.push(challenge);
  presenter->present({MacRootSheet::Connection{ConnectionOption::code}});
  closeFinishes();  // the approval sheet's dialog went away
  EXPECT_EQ(presentedID(), "connection-Connect with Code");
  presenter->setPresentedSheet(std::nullopt);
  closeFinishes();
  EXPECT_TRUE(viewer.answers.empty());
  // The challenge was never answered, so it is still at the front of its queue and its sheet comes
  // back under the same id.
  EXPECT_EQ(presentedID(), MacRootSheet{MacRootSheet::Viewer{challenge}}.id());
}

TEST(MacRootSheet, IdentifiersUseUpperCaseUUIDs) {
  zanvo::PairingChallenge challenge;
  // Fixed bytes allow a literal comparison. Boost prints UUIDs in lower case, so the capitals in
  // the expected id have to come from the sheet's own formatting.
  challenge.id = boost::uuids::uuid{{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45,
                                     0x67, 0x89}};
  EXPECT_EQ((MacRootSheet{MacRootSheet::Viewer{challenge}}).id(), "viewer-ABCDEF01-2345-6789-ABCD-EF0123456789");
  EXPECT_EQ((MacRootSheet{MacRootSheet::Downloads{}}).id(), "downloads");
  EXPECT_EQ((MacRootSheet{MacRootSheet::Connection{ConnectionOption::code}}).id(), "connection-Connect with Code");
}

}  // namespace
}  // namespace pellimor
