// The session view as a person uses it, over the real model with a scripted
// host: the HUD's controls per session, View Only, input only while allowed,
// pinches and Alt-scrolls within the pan limit, a resize that clamps, Fit to
// window, collapse and expand, the compact layout, the banner, Disconnect.
#include "SessionWindowFixture.hpp"

#include "Pellimor/ui/viewer/RemoteCanvasWidget.hpp"
#include "Pellimor/ui/viewer/SessionHUD.hpp"

#include <QLabel>
#include <QMenu>
#include <QTest>

namespace pellimor::testing {
namespace {

using Event = zanvo::ZanvoClientSessionEvent;

// Checks the session view from both ends, over the real model and a scripted session. Tests feed
// host events in with hostSends, click HUD controls, or call the canvas translator directly in
// place of mouse and trackpad input. After pump has let the model and widgets catch up, they read
// HUD children by object name, the viewport's transform and the calls the session recorded. Menus
// are compared as ordered lists of their entries' texts with separators left out, so both wording
// and order count.
QStringList actionTexts(const QMenu& menu) {
  QStringList out;
  for (const QAction* action : menu.actions()) {
    if (!action->isSeparator()) out << action->text();
  }
  return out;
}

class MacSessionViewTest : public SessionWindowFixture {
 protected:
  QWidget* hudChild(const char* name) { return view->hud().findChild<QWidget*>(QString::fromLatin1(name)); }
  // A child that does not exist counts as not shown, so the HUD is free to hide a control or to
  // leave it out.
  bool shown(const char* name) {
    QWidget* w = hudChild(name);
    return w && w->isVisibleTo(&view->hud());
  }
  QMenu& controlsMenu() { return *view->hud().findChild<QMenu*>(QStringLiteral("hudControlsMenu")); }
  // Measured afresh on each call, because the pan limit depends on the canvas size and a window
  // resize changes it.
  CanvasSize canvasSize() { return {double(view->canvas().width()), double(view->canvas().height())}; }
};

TEST_F(MacSessionViewTest, TheHUDShowsTheHostAndTheControlsThisSessionHas) {
  openSessionView();
  EXPECT_EQ(view->hud().findChild<QLabel*>(QStringLiteral("hudHostName"))->text(), QStringLiteral("Host"));
  EXPECT_FALSE(shown("hudViewOnly"));
  EXPECT_TRUE(shown("hudDisplays"));
  EXPECT_TRUE(shown("hudClipboard"));
  EXPECT_TRUE(shown("hudFiles"));
  EXPECT_FALSE(shown("hudFitToWindow"));
  EXPECT_EQ(view->hud().hudLayout(), HUDState::Layout::wide);
  EXPECT_EQ(actionTexts(controlsMenu()), (QStringList{QStringLiteral("Displays"), QStringLiteral("Video Quality"),
                                                      QStringLiteral("Send Clipboard"), QStringLiteral("Files\u2026"),
                                                      QStringLiteral("Details")}));
  button(view->hud(), QStringLiteral("hudFiles"))->click();
  EXPECT_EQ(filesShown, 1);

  // A display switch the host has not answered yet shows its progress.
  EXPECT_FALSE(shown("hudDisplaySwitchProgress"));
  lastSession().controlGate = std::make_shared<Gate>(loop.get_executor());
  // The gate is in place before the switch is requested, so the request is still pending when the
  // progress is checked.
  model->selectRemoteDisplay(2);
  pump();
  EXPECT_TRUE(shown("hudDisplaySwitchProgress"));

  // The host withdraws remote input: View Only, and the canvas drops input.
  hostSends(Event::RemoteInputChanged{false});
  EXPECT_TRUE(shown("hudViewOnly"));
  // View Only takes the callbacks away, so the translator has nowhere to deliver input, instead of
  // sending events on to be dropped later.
  EXPECT_FALSE(view->canvas().translator().onPointerEvent);
  EXPECT_FALSE(view->canvas().translator().onKeyEvent);
  hostSends(Event::RemoteInputChanged{true});
  EXPECT_FALSE(shown("hudViewOnly"));
  // Asserted rather than expected, because the next lines call the callbacks directly and an empty
  // one must not be called.
  ASSERT_TRUE(view->canvas().translator().onPointerEvent);
  view->canvas().translator().onPointerEvent(1, 10, 20);
  view->canvas().translator().onKeyEvent(true, 0x61);
  pump();
  // Exactly one call each shows that restoring the callbacks did not connect them twice.
  EXPECT_EQ(lastSession().callsStartingWith("pointer").size(), 1u);
  EXPECT_EQ(lastSession().callsStartingWith("key").size(), 1u);
}

TEST_F(MacSessionViewTest, ABareSessionOffersNeitherDisplaysVideoClipboardNorFiles) {
  zanvo::ServerCapabilities caps = defaultCapabilities();
  // One display is left rather than none: with nothing to switch to, the Displays control goes as
  // well.
  caps.displays.resize(1);
  caps.supportedVideoCodecs.clear();
  caps.clipboardPolicy = zanvo::ClipboardPolicy::off;
  caps.fileTransfer = zanvo::FileTransferPolicy::disabled;
  makeModel();
  openSessionView(caps);
  EXPECT_FALSE(shown("hudDisplays"));
  EXPECT_FALSE(shown("hudClipboard"));
  EXPECT_FALSE(shown("hudFiles"));
  // Details depends on none of the capabilities removed above, so it is the one entry that stays.
  EXPECT_EQ(actionTexts(controlsMenu()), QStringList{QStringLiteral("Details")});
}

TEST_F(MacSessionViewTest, DetailsAndTheWarningBannerFollowTheModel) {
  openSessionView();
  zanvo::SessionMetrics metrics;
  metrics.activeCodec = "H.264";
  metrics.desktopWidth = 1920;
  metrics.desktopHeight = 1080;
  metrics.lastFenceRTTMs = 12.5;
  hostSends(Event::MetricsUpdated{metrics});
  QMenu* details = view->hud().findChild<QMenu*>(QStringLiteral("hudDetailsMenu"));
  ASSERT_TRUE(details);
  // 12.5 ms has to read 13 ms. Formatting that rounds halves to the even number would give 12.
  EXPECT_EQ(actionTexts(*details), (QStringList{QStringLiteral("Video: H.264"),
                                                QStringLiteral("Resolution: 1920 \u00D7 1080"),
                                                QStringLiteral("Latency: 13 ms")}));

  hostSends(Event::ControlError{"display", "<b>Display</b> switch failed"});
  ASSERT_TRUE(shown("hudBanner"));
  auto* text = view->hud().findChild<QLabel*>(QStringLiteral("hudBannerText"));
  // The message comes from the host, so its tags must appear as text and not as formatting.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_TRUE(text->text().contains(QStringLiteral("<b>Display</b>")));
  button(view->hud(), QStringLiteral("Dismiss warning"))->click();
  pump();
  // The model's error has to go too, since the banner follows the model and not the click alone.
  EXPECT_FALSE(model->controlError());
  EXPECT_FALSE(shown("hudBanner"));
}

TEST_F(MacSessionViewTest, TheHUDsFiguresRedrawTheHUDButNotTheCanvas) {
  openSessionView();
  zanvo::FrameBuffer frame(1600, 900, 40, 40, 40);
  hostSends(Event::FramebufferUpdated{frame, {frame.bounds()}});
  RemoteCanvasView& canvas = view->canvas().view();
  // Both the upload and a first draw must have happened, or the draw count taken below would be no
  // baseline.
  ASSERT_TRUE(pumpUntil([&] { return view->canvas().presenter().lastUploadedRevision() > 0 && canvas.framesDrawn() > 0; }));
  // Draws still queued from the first frame finish here, so they are not mistaken for redraws
  // caused by the metrics.
  pump();
  const uint64_t drawn = canvas.framesDrawn();

  // Fresh figures many times a second, as the session reports them.
  QMenu* details = view->hud().findChild<QMenu*>(QStringLiteral("hudDetailsMenu"));
  ASSERT_TRUE(details);
  zanvo::SessionMetrics metrics;
  metrics.activeCodec = "ZRLE";
  metrics.desktopWidth = 1600;
  metrics.desktopHeight = 900;
  for (int rtt = 1; rtt <= 5; ++rtt) {
    metrics.lastFenceRTTMs = rtt;
    hostSends(Event::MetricsUpdated{metrics});
  }
  pump();
  // The last figure in the menu proves that the updates arrived, so an unchanged draw count cannot
  // mean that nothing happened.
  EXPECT_TRUE(actionTexts(*details).contains(QStringLiteral("Latency: 5 ms")));
  EXPECT_EQ(canvas.framesDrawn(), drawn);

  // A changed picture is drawn.
  zanvo::FrameBuffer next(1600, 900, 200, 40, 40);
  hostSends(Event::FramebufferUpdated{next, {next.bounds()}});
  // The counterpart of the check above: the counter does rise when the picture changes.
  EXPECT_TRUE(pumpUntil([&] { return canvas.framesDrawn() > drawn; }));
}

TEST_F(MacSessionViewTest, PinchesAndAltScrollsStayWithinThePanLimitAndAResizeClamps) {
  openSessionView();
  zanvo::FrameBuffer frame(1600, 900, 40, 40, 40);
  hostSends(Event::FramebufferUpdated{frame, {frame.bounds()}});
  auto& translator = view->canvas().translator();
  const CanvasSize content{1600, 900};

  // A pinch to 1.5 at the top left corner.
  translator.magnify(CanvasGesturePhase::began, 0.2, {10, 10});
  // Magnifications multiply: 1.2 from the first event times 1.25 here gives 1.5, where adding them
  // would give 1.45.
  translator.magnify(CanvasGesturePhase::changed, 0.25, {10, 10});
  // A magnification of 0 is a factor of 1, so ending the pinch leaves the scale at 1.5.
  translator.magnify(CanvasGesturePhase::ended, 0, {10, 10});
  pump();
  EXPECT_NEAR(view->viewport().effectiveScale(), 1.5, 1e-9);
  ASSERT_TRUE(shown("hudFitToWindow"));
  EXPECT_EQ(static_cast<QAbstractButton*>(hudChild("hudFitToWindow"))->text(), QStringLiteral("1.5\u00D7"));

  // Alt-scroll steps far beyond the limit: the pan stays inside it.
  for (int i = 0; i < 40; ++i) {
    // Forty steps of 400 make 16,000 on each axis, ten times the content's width of 1600, so an
    // unlimited pan would end far outside. The option modifier makes the scroll a local pan.
    translator.scroll({{300, 300}, 400, -400, true, CanvasGesturePhase::none, CanvasModifierFlags::option});
  }
  pump();
  const auto limit = ViewportTransform::panLimit(1.5, canvasSize(), content);
  const auto pan = view->viewport().clampedPan(canvasSize(), content);
  // The stored pan is compared, not the result of clampedPan, which would hide a stored value
  // beyond the limit. The 1e-9 allows for floating-point rounding.
  EXPECT_LE(std::abs(view->viewport().committedPan.width), limit.width + 1e-9);
  EXPECT_LE(std::abs(view->viewport().committedPan.height), limit.height + 1e-9);
  // A pan of zero would also pass the limit checks, so this shows that the picture moved.
  EXPECT_GT(std::abs(pan.width), 0) << "the Alt-scroll did not pan";
  EXPECT_TRUE(lastSession().callsStartingWith("pointer").empty()) << "an Alt-scroll reached the host";

  // A narrower window: the committed pan is clamped to the new, smaller limit.
  window->resize(700, 700);
  pump();
  const auto smaller = ViewportTransform::panLimit(1.5, canvasSize(), content);
  // The limit must really have shrunk, or the old pan would pass below without having been
  // clamped.
  EXPECT_LT(smaller.width, limit.width);
  EXPECT_LE(std::abs(view->viewport().committedPan.width), smaller.width + 1e-9);
  EXPECT_LE(std::abs(view->viewport().committedPan.height), smaller.height + 1e-9);

  // Fit to window: identity, and the button goes.
  static_cast<QAbstractButton*>(hudChild("hudFitToWindow"))->click();
  pump();
  // Comparing with a default transform covers scale and pan together.
  EXPECT_EQ(view->viewport(), ViewportTransform{});
  EXPECT_FALSE(shown("hudFitToWindow"));
}

TEST_F(MacSessionViewTest, CollapseExpandAndTheCompactLayout) {
  openSessionView();
  screenshot(*window, "session-view.png");
  button(view->hud(), QStringLiteral("Hide controls"))->click();
  pump();
  EXPECT_TRUE(view->isHUDCollapsed());
  EXPECT_TRUE(shown("hudPill"));
  EXPECT_FALSE(shown("hudCapsule"));
  EXPECT_EQ(hudChild("hudPill")->accessibleName(), QStringLiteral("Show controls for Host"));
  // Disconnect stays within reach while collapsed but drops its text, which returns on expanding.
  EXPECT_TRUE(static_cast<QAbstractButton*>(hudChild("hudDisconnect"))->text().isEmpty());
  screenshot(*window, "session-view-collapsed.png");
  static_cast<QAbstractButton*>(hudChild("hudPill"))->click();
  pump();
  EXPECT_FALSE(view->isHUDCollapsed());
  EXPECT_TRUE(shown("hudCapsule"));
  EXPECT_EQ(static_cast<QAbstractButton*>(hudChild("hudDisconnect"))->text(), QStringLiteral("Disconnect"));

  // A narrow window: status and the Controls menu only; every command stays there.
  window->resize(430, 500);
  pump();
  EXPECT_EQ(view->hud().hudLayout(), HUDState::Layout::compact);
  EXPECT_FALSE(shown("hudDisplays"));
  EXPECT_FALSE(shown("hudClipboard"));
  EXPECT_FALSE(shown("hudFiles"));
  EXPECT_TRUE(shown("hudControls"));
  // The same five entries as in the wide layout: the toolbar buttons go, their commands do not.
  EXPECT_EQ(actionTexts(controlsMenu()).size(), 5);
  screenshot(*window, "session-view-compact.png");
  window->resize(1100, 700);
  pump();
  EXPECT_EQ(view->hud().hudLayout(), HUDState::Layout::wide);
}

TEST_F(MacSessionViewTest, DisconnectEndsTheSessionAtOnce) {
  openSessionView();
  // Taken before the click, so the stop is counted on the session that was open at that moment.
  ScriptedViewerSession& session = lastSession();
  button(view->hud(), QStringLiteral("Disconnect"))->click();
  EXPECT_TRUE(pumpUntil([&] { return model->state() == ViewerConnectionState::disconnected(); }));
  EXPECT_TRUE(pumpUntil([&] { return session.stops == 1; }));
  // Not connected while still on screen: "Remote", View Only.
  EXPECT_EQ(view->hud().findChild<QLabel*>(QStringLiteral("hudHostName"))->text(), QStringLiteral("Remote"));
  EXPECT_TRUE(shown("hudViewOnly"));
  EXPECT_FALSE(view->canvas().translator().onPointerEvent);
}

TEST_F(MacSessionViewTest, ALongHostNameIsCutInTheMiddleWithTheWholeNameInItsHelp) {
  makeModel();
  model->connectToHost(ValidatedDirectTarget{DirectTransportMode::zanvoTLS, "host.test", 5901});
  // The connect has to run first, because the event below is delivered to the session it creates.
  settle();
  const std::string name = "A very long host name that goes on <i>and on</i> well past any sensible width";
  deliver(lastSession(), connectedEvent(defaultCapabilities(), name));
  window = std::make_unique<QWidget>();
  window->resize(1100, 700);
  // Built by hand because this test needs its own host name and an environment whose first member
  // is empty. The parent window owns the view, so the raw pointer is not deleted here.
  view = new MacSessionView(*model, {}, SessionViewEnvironment{{}, pasteboard, background.get_executor()},
                            window.get());
  view->resize(1100, 700);
  window->show();
  pump();
  auto* label = view->hud().findChild<QLabel*>(QStringLiteral("hudHostName"));
  EXPECT_TRUE(label->text().contains(QChar(0x2026)));
  // Measured in the label's own font, so the check is on the width in pixels and not on a number
  // of characters.
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), 280);
  // Qt renders tooltips that look like markup as rich text, so the name has to be escaped for its
  // tags to show literally.
  EXPECT_TRUE(label->toolTip().contains(QString::fromStdString(name).toHtmlEscaped()));
  EXPECT_FALSE(shown("hudFiles")) << "no files control without a way to show the sheet";
}

}  // namespace
}  // namespace pellimor::testing
