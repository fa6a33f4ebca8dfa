/*
 * Shows the host's state in a small fixed-width column and turns its buttons into coroutines on
 * the viewer's main actor. A click changes no label itself, apart from the copy mark: the server
 * reports a new lifecycle or client list, the subscription calls render(), and render() rewrites
 * the widgets from one computed state. Quit goes through a shared coroutine that ends both roles
 * before it calls the callback. The start-up failure has a separate, static panel, which needs no
 * models.
 */
#include "Pellimor/ui/shell/MenuBarStatusPanel.hpp"

#include "Pellimor/ui/shell/ShellTasks.hpp"
#include "Pellimor/ui/shell/ShellWidgets.hpp"
#include "Pellimor/ui/common/SymbolIcon.hpp"
#include "Pellimor/ui/shell/state/ShellCommandsState.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

namespace pellimor {

namespace {

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

// The awaits run one after the other, so `quit` is not called until both have finished. The
// callback is copied into the coroutine frame, but the models are just pointed at and must outlive
// the run.
boost::asio::awaitable<void> stopBothRolesThenQuit(MacZanvoServerController* server, ViewerSessionModel* viewer,
                                                   std::function<void()> quit) {
  // Both awaited, whatever they find to stop.
  co_await server->stopSharing();
  co_await viewer->prepareForQuit();
  quit();
}

MenuBarStatusPanel::MenuBarStatusPanel(ViewerSessionModel& viewer, MacZanvoServerController& server,
                                       std::function<void()> quit, QWidget* parent)
    : QWidget(parent), viewer_(viewer), server_(server), quit_(std::move(quit)) {
  setObjectName(QStringLiteral("menuBarStatusPanel"));
  setFixedWidth(260);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  statusSymbol_ = new QLabel(this);
  statusSymbol_->setObjectName(QStringLiteral("statusSymbol"));
  statusSymbol_->setFixedSize(18, 18);
  header->addWidget(statusSymbol_);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("statusProgress"));
  // An empty range turns the bar into a busy indicator with no percentage.
  progress_->setRange(0, 0);
  progress_->setFixedSize(18, 6);
  progress_->setTextVisible(false);
  header->addWidget(progress_);
  title_ = plainLabel("", this);
  title_->setObjectName(QStringLiteral("statusTitle"));
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  header->addWidget(title_);
  header->addStretch(1);
  column->addLayout(header);

  auto* details = new QFormLayout;
  details->setVerticalSpacing(6);
  viewers_ = plainLabel("", this);
  viewers_->setObjectName(QStringLiteral("viewersCount"));
  viewers_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  details->addRow(plainLabel("Viewers", this), viewers_);
  fingerprint_ = new QToolButton(this);
  fingerprint_->setObjectName(QStringLiteral("fingerprintButton"));
  fingerprint_->setAutoRaise(true);
  fingerprint_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Right-to-left layout puts the copy icon after the text; a tool button otherwise leads with its
  // icon.
  fingerprint_->setLayoutDirection(Qt::RightToLeft);
  fingerprint_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  fingerprint_->setToolTip(QStringLiteral("Copy fingerprint"));
  connect(fingerprint_, &QToolButton::clicked, this, &MenuBarStatusPanel::copyFingerprint);
  details->addRow(plainLabel("Fingerprint", this), fingerprint_);
  column->addLayout(details);
  column->addWidget(separator(this));

  resume_ = new QPushButton(symbolIcon("play.circle"), QStringLiteral("Resume Sharing"), this);
  resume_->setObjectName(QStringLiteral("resumeSharing"));
  // Host actions too are started on the viewer's main actor, like the other tasks of this panel.
  connect(resume_, &QPushButton::clicked, this,
          [this] { startMainTask(viewer_.mainActor(), server_.resumeCapture()); });
  column->addWidget(resume_);
  stop_ = new QPushButton(symbolIcon("xmark.shield.fill"), QStringLiteral("Stop Sharing"), this);
  stop_->setObjectName(QStringLiteral("stopSharing"));
  stop_->setStyleSheet(QStringLiteral("QPushButton { background: #d70015; color: white; border-radius: 6px; padding: 5px; }"));
  connect(stop_, &QPushButton::clicked, this, [this] { startMainTask(viewer_.mainActor(), server_.stopSharing()); });
  column->addWidget(stop_);
  share_ = new QPushButton(symbolIcon("play.fill"), QStringLiteral("Share Nearby"), this);
  share_->setObjectName(QStringLiteral("shareNearby"));
  connect(share_, &QPushButton::clicked, this, [this] { startMainTask(viewer_.mainActor(), server_.startSharing()); });
  column->addWidget(share_);
  column->addWidget(separator(this));

  auto* quitButton = new QPushButton(qstr(quitTitle()), this);
  quitButton->setObjectName(QStringLiteral("quitButton"));
  quitButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  connect(quitButton, &QPushButton::clicked, this, [this] {
    startMainTask(viewer_.mainActor(), stopBothRolesThenQuit(&server_, &viewer_, quit_));
  });
  column->addWidget(quitButton);

  // Lifecycle and client count are the server fields the panel displays, so changes to others are
  // skipped. The viewer's identity is not observed here; render() reads it afresh on each run.
  subscription_ = server_.observers().subscribe([this](MacZanvoServerController::Field field) {
    if (field == MacZanvoServerController::Field::lifecycle || field == MacZanvoServerController::Field::activeClients) {
      render();
    }
  });
  // Fills the labels, which were created empty, and settles which buttons show.
  render();
}

// Sets the panel as a whole from one state value, so callers need not know what changed. The one
// input kept in the panel itself is copied_.
void MenuBarStatusPanel::render() {
  const auto state = menuBarStatusState(server_.lifecycle(), server_.activeClients().size(),
                                        viewer_.identity() ? viewer_.identity()->fingerprint().shortFingerprint() : std::string(),
                                        copied_);
  // The bar and the symbol share one place in the header, so exactly one of them is visible.
  progress_->setVisible(state.isProgress);
  statusSymbol_->setVisible(!state.isProgress);
  statusSymbol_->setPixmap(symbolIcon(state.statusSymbol).pixmap(18, 18));
  // The symbol's name and the tint are also kept as dynamic properties, since neither can be read
  // back from a pixmap.
  statusSymbol_->setProperty("symbol", qstr(state.statusSymbol));
  const char* tint = state.tint == MenuBarStatusState::Tint::green    ? "green"
                     : state.tint == MenuBarStatusState::Tint::orange ? "orange"
                                                                     : "secondary";
  statusSymbol_->setProperty("tint", QString::fromLatin1(tint));
  title_->setText(qstr(state.title));
  viewers_->setText(qstr(state.viewersText));
  fingerprint_->setText(qstr(state.fingerprintText));
  fingerprint_->setIcon(symbolIcon(state.copySymbol));
  fingerprint_->setProperty("symbol", qstr(state.copySymbol));
  resume_->setVisible(state.showsResume);
  stop_->setVisible(state.showsStop);
  // Share and Stop exclude each other by the same flag, while Resume has its own and can stand
  // beside either.
  share_->setVisible(!state.showsStop);
  share_->setEnabled(state.shareEnabled);
}

// Copies the text as the button shows it, so the clipboard matches what the person sees.
void MenuBarStatusPanel::copyFingerprint() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(fingerprint_->text());
  // Clicks at 0 and 1000 ms: the mark goes at 1500 ms, half a second after the second click, and
  // the timer ending at 2500 ms finds it already cleared. The timers are bound to `this` and lapse
  // if the panel is destroyed.
  copied_ = true;
  render();
  // Two copies in a row: the first timer to end clears the mark.
  QTimer::singleShot(copiedMilliseconds, this, [this] {
    copied_ = false;
    render();
  });
}

// The text is set once with no subscription, as a failed start has no server to observe.
QWidget* startupFailurePanel(const std::optional<std::string>& failure, QWidget* parent) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(QStringLiteral("startupFailurePanel"));
  auto* layout = new QVBoxLayout(panel);
  QLabel* text = plainLabel(startupFailureState(failure).trayText, panel);
  text->setObjectName(QStringLiteral("startupFailureText"));
  text->setWordWrap(true);
  layout->addWidget(text);
  return panel;
}

}  // namespace pellimor
