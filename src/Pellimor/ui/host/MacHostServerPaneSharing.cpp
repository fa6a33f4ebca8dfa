// Remote Access and one-time codes.
#include "Pellimor/ui/host/MacHostServerPane.hpp"

#include "Pellimor/ui/host/HostPaneWidgets.hpp"
#include "Pellimor/ui/host/HostSymbols.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>

namespace pellimor {

// Lays out the status line, the note and one button that serves both to enable and to stop. Texts,
// icon and button state are left to renderRemoteAccess.
QGroupBox* MacHostServerPane::buildRemoteAccess(QWidget* parent) {
  auto* box = new QGroupBox(QStringLiteral("Remote Access"), parent);
  box->setObjectName(QStringLiteral("remoteAccessSection"));
  auto* column = new QVBoxLayout(box);
  column->setSpacing(8);
  column->setContentsMargins(12, 4 + 8, 12, 4 + 4);
  auto* status = new QHBoxLayout;
  status->setSpacing(6);
  remoteStatusIcon_ = new QLabel(box);
  remoteStatusIcon_->setObjectName(QStringLiteral("remoteAccessStatusIcon"));
  remoteStatusText_ = plainLabel("", box, QStringLiteral("remoteAccessStatus"));
  status->addWidget(remoteStatusIcon_);
  status->addWidget(remoteStatusText_);
  status->addStretch(1);
  column->addLayout(status);
  remoteNote_ = plainLabel("", box, QStringLiteral("remoteAccessNote"));
  remoteNote_->setWordWrap(true);
  makeSecondary(remoteNote_);
  column->addWidget(remoteNote_);
  remoteButton_ = new QPushButton(box);
  remoteButton_->setObjectName(QStringLiteral("remoteAccessButton"));
  // The click looks at the controller's present state rather than the state last drawn, so the
  // action fits even if the button's title is out of date. Enabling goes through an optional
  // callback; when none is set the click does nothing.
  QObject::connect(remoteButton_, &QPushButton::clicked, this, [this] {
    if (server_.isRemoteAccessEnabled()) {
      // Remote access ends with all sharing: the stop withdraws the listing.
      run(server_.stopSharing());
    } else if (services_.enableRemoteAccess) {
      services_.enableRemoteAccess();
    }
  });
  column->addWidget(remoteButton_, 0, Qt::AlignLeft);
  return box;
}

// Redraws the section when the derived state differs from the last one drawn. Only the on case
// shows the status text; in the other cases it is hidden and the icon is given an empty symbol
// name, which leaves the note and the button to explain the situation.
void MacHostServerPane::renderRemoteAccess() {
  const auto state = remoteAccessState(remoteAccessInput());
  if (state == remoteAccess_) return;
  remoteAccess_ = state;
  const bool on = state.shown == RemoteAccessState::Case::on;
  remoteStatusText_->setVisible(on);
  remoteStatusText_->setText(qs(state.statusText));
  if (on) {
    setSymbol(remoteStatusIcon_, state.statusSymbol, state.statusSymbol == "checkmark.circle.fill" ? HostTone::green
                                                                                                   : HostTone::secondary);
  } else {
    setSymbol(remoteStatusIcon_, "", HostTone::secondary);
  }
  remoteNote_->setText(qs(state.note));
  applyTextStyle(remoteNote_, on ? TextStyle::callout : TextStyle::body);
  // An empty title is how the state says there is nothing to press, so the button is hidden
  // instead of being shown blank.
  remoteButton_->setVisible(!state.buttonTitle.empty());
  remoteButton_->setText(qs(state.buttonTitle));
  remoteButton_->setEnabled(state.buttonEnabled);
  // "Enable" is the prominent action; "Stop" reads as destructive.
  remoteButton_->setDefault(state.shown == RemoteAccessState::Case::offerEnable);
  // The same button is reused for both actions, so the red colour has to be cleared again with an
  // empty style sheet once access is off.
  remoteButton_->setStyleSheet(on ? QStringLiteral("QPushButton { color: #D93025; }") : QString());
}

// Unlike buildActivityLog, this keeps no pointer to the group and connects no handler to its
// expansion. renderShareCode updates the widgets inside whether the group is open or closed.
DisclosureGroup* MacHostServerPane::buildShareCode(QWidget* parent) {
  auto* group = new DisclosureGroup(QStringLiteral("Share with a Code"), parent);
  group->setObjectName(QStringLiteral("shareCodeSection"));
  group->header()->setObjectName(QStringLiteral("shareCodeDisclosure"));
  auto* box = new QGroupBox(group);
  auto* column = new QVBoxLayout(box);
  column->setSpacing(10);
  column->setContentsMargins(12, 4 + 6, 12, 4 + 4);
  auto* intro = plainLabel("Share a code for one-time access.", box);
  applyTextStyle(intro, TextStyle::callout);
  makeSecondary(intro);
  column->addWidget(intro);

  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  auto* codePanel = roundedPanel(box, QStringLiteral("codeBox"), QColor(0x30, 0x7A, 0xF0, 36), 8);
  // Kept so that renderShareCode can hide the code and its copy button together when there is no
  // code.
  codeBox_ = codePanel;
  auto* code = new QHBoxLayout(codePanel);
  code->setContentsMargins(12, 4, 12, 4);
  code->setSpacing(6);
  codeText_ = plainLabel("", codePanel, QStringLiteral("codeText"));
  applyTextStyle(codeText_, TextStyle::title3, true, true);
  codeText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  copyCodeButton_ = new QToolButton(codePanel);
  copyCodeButton_->setObjectName(QStringLiteral("copyCodeButton"));
  copyCodeButton_->setAutoRaise(true);
  copyCodeButton_->setToolTip(QStringLiteral("Copy code"));
  // The code is not captured here; copyCode asks the controller for it at the click, so a code
  // created later is the one copied.
  QObject::connect(copyCodeButton_, &QToolButton::clicked, this, [this] { copyCode(); });
  // No share control: the system has no share sheet; Copy is the way out.
  code->addWidget(codeText_);
  code->addWidget(copyCodeButton_);
  row->addWidget(codePanel);
  createCodeButton_ = new QPushButton(QStringLiteral("Create Code"), box);
  createCodeButton_->setObjectName(QStringLiteral("createCodeButton"));
  QObject::connect(createCodeButton_, &QPushButton::clicked, this, [this] { run(server_.createRelayCode()); });
  row->addWidget(createCodeButton_);
  row->addStretch(1);
  column->addLayout(row);

  auto* status = new QHBoxLayout;
  status->setSpacing(4);
  codeStatusIcon_ = new QLabel(box);
  codeStatusIcon_->setObjectName(QStringLiteral("codeStatusIcon"));
  codeStatusText_ = plainLabel("", box, QStringLiteral("codeStatus"));
  codeStatusText_->setWordWrap(true);
  applyTextStyle(codeStatusText_, TextStyle::caption);
  status->addWidget(codeStatusIcon_);
  status->addWidget(codeStatusText_, 1);
  column->addLayout(status);
  group->contentLayout()->addWidget(box);
  return group;
}

// Derives the code, the status line and the state of the create button from the controller, then
// redraws if something visible changed. The status line holds one alternative at a time: a
// validation message, an invitation status, or neither, which hides the line.
void MacHostServerPane::renderShareCode() {
  const auto state = shareCodeState(server_.shareableRelayCode(),
                                    MacZanvoServerController::relayURLValidationMessage(server_.settings().relayURLInput),
                                    server_.activeRelayInvitation(), server_.lifecycle(), services_.timeOfDay);
  // The copy feedback is not part of the state, so it is compared alongside it. With the state
  // alone, the change from the copy symbol to the checkmark and back would look like no change and
  // be skipped.
  const std::pair drawn{state, copyFeedback_.isShowing()};
  if (drawn == shareCode_) return;
  shareCode_ = drawn;
  codeBox_->setVisible(state.code.has_value());
  codeText_->setText(qs(state.code.value_or("")));
  const bool copied = copyFeedback_.isShowing();
  // The accessible name below changes together with the icon, so that the feedback is not given by
  // the picture alone.
  copyCodeButton_->setIcon(QIcon(tintedSymbol(copied ? "checkmark" : "doc.on.doc",
                                              toneColor(HostTone::tint, palette()), 14, devicePixelRatioF())));
  copyCodeButton_->setAccessibleName(copied ? QStringLiteral("Code copied") : QStringLiteral("Copy code"));
  createCodeButton_->setEnabled(state.createEnabled);
  if (const auto* invalid = std::get_if<ShareCodeState::ValidationMessage>(&state.statusLine)) {
    setSymbol(codeStatusIcon_, "", HostTone::red);
    codeStatusText_->setText(qs(invalid->text));
    QPalette palette = codeStatusText_->palette();
    // The local palette hides the method of the same name, so the pane's own palette has to be
    // reached through this->. The tone is resolved against the pane because the label's palette
    // may still carry the colour of an earlier status.
    palette.setColor(QPalette::WindowText, toneColor(HostTone::red, this->palette()));
    codeStatusText_->setPalette(palette);
    codeStatusText_->show();
  } else if (const auto* status = std::get_if<RelayInvitationStatusView>(&state.statusLine)) {
    setSymbol(codeStatusIcon_, status->symbol, status->tone, 12);
    codeStatusText_->setText(qs(status->text));
    QPalette palette = codeStatusText_->palette();
    // The colour is set on each status, which also replaces the red left behind by a validation
    // message.
    palette.setColor(QPalette::WindowText, toneColor(status->tone, this->palette()));
    codeStatusText_->setPalette(palette);
    // Set again for each status because the same label serves them all and only some ask for
    // monospaced digits, which keep the text from shifting as numbers change.
    applyTextStyle(codeStatusText_, TextStyle::caption, false, status->monospacedDigits);
    codeStatusText_->show();
  } else {
    setSymbol(codeStatusIcon_, "", HostTone::secondary);
    codeStatusText_->clear();
    codeStatusText_->hide();
  }
}

// Without a code or a pasteboard this returns early, so the feedback is started only after the
// text has been handed to the pasteboard.
void MacHostServerPane::copyCode() {
  const auto code = server_.shareableRelayCode();
  if (!code || !services_.pasteboard) return;
  services_.pasteboard->writePlainText(*code);
  copyFeedback_.copied();
}

}  // namespace pellimor
