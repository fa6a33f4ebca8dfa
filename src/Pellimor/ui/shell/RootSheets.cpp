/*
 * Defines the modal sheets and the rule they share: a sheet never closes itself on the person's
 * request, it emits closeRequested and waits for closeFromPresenter(). The two approval sheets
 * copy their request's texts into labels and answer with signals alone. The connection sheet keeps
 * its input in a draft outside itself, reached through bindings. An edit reads the draft, changes
 * it, stores it and renders, and rendering validates the draft to enable Connect and fill the
 * footer. Submitting validates once more, hands over the result and then asks to be closed.
 */
#include "Pellimor/ui/shell/RootSheets.hpp"

#include "Pellimor/ui/shell/ShellWidgets.hpp"
#include "Pellimor/ui/common/SymbolIcon.hpp"
#include "Pellimor/ui/shell/state/SheetContentState.hpp"

#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellimor {

namespace {

// Returns a changed copy and leaves the widget's own font alone. Sizes are relative, so a 10 pt
// base with factor 1.5 gives 15 pt.
QFont scaledFont(const QWidget* widget, double factor, bool bold) {
  QFont font = widget->font();
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setBold(bold);
  return font;
}

QLabel* secondaryLabel(std::string_view text, QWidget* parent) {
  QLabel* label = plainLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: palette(mid);"));
  return label;
}

// The stretches at both ends centre the pair. The row has no parent yet; the caller's addLayout()
// takes ownership.
QHBoxLayout* buttonRow(QPushButton* cancel, QPushButton* confirm) {
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addStretch(1);
  row->addWidget(cancel);
  row->addWidget(confirm);
  row->addStretch(1);
  return row;
}

}  // namespace

// The body reads sheetID_ because the parameter has been moved from by then. Window modality
// blocks the parent window but leaves unrelated windows usable.
RootSheetDialog::RootSheetDialog(std::string sheetID, QWidget* parent) : QDialog(parent), sheetID_(std::move(sheetID)) {
  setWindowModality(Qt::WindowModal);
  setObjectName(qstr(sheetID_));
}

// The one way a sheet really closes. closing_ goes up before done(), so a close event or reject()
// arriving from then on is not turned into another request, and a second call does nothing.
void RootSheetDialog::closeFromPresenter() {
  if (closing_) return;
  closing_ = true;
  done(QDialog::Rejected);
}

// QDialog sends Escape here. Not calling the base class keeps the sheet open until the presenter
// has decided.
void RootSheetDialog::reject() {
  if (!closing_) Q_EMIT closeRequested();
}

// Handles the window's own close button in the same way: the event is refused and passed on as a
// request, unless the presenter is already closing the sheet.
void RootSheetDialog::closeEvent(QCloseEvent* event) {
  if (closing_) {
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
  Q_EMIT closeRequested();
}

// Reads the challenge during construction and keeps no reference to it, so the caller may drop it
// afterwards. The verification code dominates the layout because comparing it on both devices is
// the person's task here.
PairingApprovalSheet::PairingApprovalSheet(std::string sheetID, const std::string& title,
                                           const zanvo::PairingChallenge& challenge, QWidget* parent)
    : RootSheetDialog(std::move(sheetID), parent) {
  setWindowTitle(qstr(title));
  setFixedWidth(420);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(28, 28, 28, 28);
  outer->setSpacing(24);
  auto* info = new QVBoxLayout;
  info->setSpacing(18);
  outer->addLayout(info);

  QLabel* shield = symbolLabel("lock.shield.fill", 42, this);
  shield->setObjectName(QStringLiteral("pairingShield"));
  info->addWidget(shield, 0, Qt::AlignHCenter);

  QLabel* heading = plainLabel(title, this);
  heading->setObjectName(QStringLiteral("pairingTitle"));
  heading->setFont(scaledFont(this, 1.5, true));
  heading->setAlignment(Qt::AlignCenter);
  heading->setWordWrap(true);
  info->addWidget(heading);

  QLabel* code = plainLabel(challenge.verificationCode, this);
  code->setObjectName(QStringLiteral("verificationCode"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Takes the size from the dialog's font rather than the fixed-width one, so the code scales with
  // the rest of the sheet: a 10 pt base gives 26 pt.
  mono.setPointSizeF(font().pointSizeF() * 2.6);
  mono.setBold(true);
  code->setFont(mono);
  // Keeps the code on one line, so that it can be compared at a glance.
  code->setWordWrap(false);
  code->setAlignment(Qt::AlignCenter);
  code->setStyleSheet(QStringLiteral("background: rgba(127,127,127,0.12); border-radius: 16px; padding: 12px 24px;"));
  code->setAccessibleName(QStringLiteral("Verification code"));
  // Gives assistive technology a spoken form of the code beside the plain label text.
  code->setAccessibleDescription(qstr(spokenVerificationCode(challenge.verificationCode)));
  info->addWidget(code, 0, Qt::AlignHCenter);

  QLabel* peer = plainLabel(challenge.peerDisplayName, this);
  peer->setObjectName(QStringLiteral("peerDisplayName"));
  peer->setFont(scaledFont(this, 1.1, true));
  peer->setAlignment(Qt::AlignCenter);
  peer->setWordWrap(true);
  info->addWidget(peer);

  info->addWidget(secondaryLabel("Match this code on both devices.", this));
  QLabel* expiry = secondaryLabel("Expires after 2 minutes.", this);
  expiry->setFont(scaledFont(this, 0.85, false));
  info->addWidget(expiry);

  auto* details = new QToolButton(this);
  details->setObjectName(QStringLiteral("pairingDetails"));
  details->setText(QStringLiteral("Details"));
  details->setCheckable(true);
  details->setAutoRaise(true);
  details->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  details->setArrowType(Qt::RightArrow);
  info->addWidget(details, 0, Qt::AlignLeft);
  const std::string shortCode = challenge.peerFingerprint.shortFingerprint();
  QLabel* fingerprint = plainLabel(shortCode, this);
  fingerprint->setObjectName(QStringLiteral("pairingFingerprint"));
  fingerprint->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fingerprint->setAccessibleName(qstr("Fingerprint, " + shortCode));
  fingerprint->setContentsMargins(0, 8, 0, 0);
  // Starts hidden to match the unchecked Details button; the toggle below keeps arrow and label
  // together.
  fingerprint->setVisible(false);
  info->addWidget(fingerprint);
  // Capturing the raw pointers is enough because both widgets are children of the sheet, which is
  // also the connection's context.
  connect(details, &QToolButton::toggled, this, [details, fingerprint](bool open) {
    details->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    fingerprint->setVisible(open);
  });

  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("pairingCancel"));
  cancel->setAutoDefault(false);
  auto* allow = new QPushButton(QStringLiteral("Allow"), this);
  allow->setObjectName(QStringLiteral("pairingAllow"));
  // Makes Allow the button that Enter presses. Cancel has autoDefault off, so it does not take
  // over that role when it gets the focus.
  allow->setDefault(true);
  outer->addLayout(buttonRow(cancel, allow));
  // Both buttons just emit signals; the sheet stays open until the presenter acts on them.
  connect(cancel, &QPushButton::clicked, this, &RootSheetDialog::closeRequested);
  connect(allow, &QPushButton::clicked, this, &PairingApprovalSheet::approveRequested);
}

// Differs from the pairing sheet in having no code to compare: the peer's endpoint is the one
// detail shown, selectable so that it can be copied.
VeNCryptApprovalSheet::VeNCryptApprovalSheet(std::string sheetID, const zanvo::VeNCryptApprovalRequest& request,
                                             QWidget* parent)
    : RootSheetDialog(std::move(sheetID), parent) {
  setWindowTitle(QStringLiteral("Allow Connection?"));
  setFixedWidth(420);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(28, 28, 28, 28);
  outer->setSpacing(18);
  auto* heading = new QHBoxLayout;
  heading->addStretch(1);
  heading->addWidget(symbolLabel("display", 24, this));
  QLabel* title = plainLabel("Allow Connection?", this);
  title->setObjectName(QStringLiteral("vencryptTitle"));
  title->setFont(scaledFont(this, 1.5, true));
  heading->addWidget(title);
  heading->addStretch(1);
  outer->addLayout(heading);
  outer->addWidget(secondaryLabel("This viewer is unverified. Allow only if expected.", this));
  auto* address = new QHBoxLayout;
  address->addWidget(plainLabel("Address", this));
  QLabel* endpoint = plainLabel(request.peerEndpoint, this);
  endpoint->setObjectName(QStringLiteral("vencryptAddress"));
  endpoint->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  endpoint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address->addWidget(endpoint, 1, Qt::AlignRight);
  outer->addLayout(address);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("vencryptCancel"));
  cancel->setAutoDefault(false);
  auto* allow = new QPushButton(QStringLiteral("Allow Once"), this);
  allow->setObjectName(QStringLiteral("vencryptAllow"));
  // With autoDefault off on both buttons and no default set, Enter allows nothing here, unlike in
  // the pairing sheet.
  allow->setAutoDefault(false);
  outer->addLayout(buttonRow(cancel, allow));
  connect(cancel, &QPushButton::clicked, this, &RootSheetDialog::closeRequested);
  connect(allow, &QPushButton::clicked, this, &VeNCryptApprovalSheet::approveRequested);
}

// Builds just the fields of the chosen option. The other methods test the field pointers to learn
// which exist, so a new field needs the same test there. The first values come from the outside
// draft, so input stored there earlier shows again.
ConnectionOptionsSheet::ConnectionOptionsSheet(std::string sheetID, ConnectionOption option, Bindings bindings,
                                               QWidget* parent)
    : RootSheetDialog(std::move(sheetID), parent), option_(option), bindings_(std::move(bindings)) {
  setWindowTitle(qstr(rawValue(option)));
  setFixedSize(480, 400);
  const ConnectionDraft draft = bindings_.draft();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 20);
  QLabel* title = plainLabel(rawValue(option), this);
  title->setFont(scaledFont(this, 1.3, true));
  outer->addWidget(title);
  auto* form = new QFormLayout;
  outer->addLayout(form);
  // Made before the branch because both options use it, each at a different place in the form. Its
  // text comes from render().
  footer_ = new QLabel(this);
  footer_->setObjectName(QStringLiteral("connectionFooter"));
  footer_->setTextFormat(Qt::PlainText);
  footer_->setWordWrap(true);

  if (option == ConnectionOption::code) {
    code_ = new QLineEdit(qstr(draft.code), this);
    code_->setObjectName(QStringLiteral("codeField"));
    code_->setPlaceholderText(QStringLiteral("ABC-234"));
    code_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    form->addRow(QStringLiteral("Code"), code_);
    form->addRow(footer_);
    disclosure_ = new QToolButton(this);
    disclosure_->setObjectName(QStringLiteral("relayDisclosure"));
    disclosure_->setText(QStringLiteral("Advanced"));
    disclosure_->setCheckable(true);
    disclosure_->setAutoRaise(true);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    form->addRow(disclosure_);
    relay_ = new QLineEdit(qstr(draft.relayURL), this);
    relay_->setObjectName(QStringLiteral("relayField"));
    auto* relayLabel = new QLabel(QStringLiteral("Relay Address"), this);
    form->addRow(relayLabel, relay_);
    // Label and field are hidden one by one, and the toggle below has to switch both, or half a
    // row would remain.
    relay_->setVisible(false);
    relayLabel->setVisible(false);
    connect(disclosure_, &QToolButton::toggled, this, [this, relayLabel](bool open) {
      disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
      relay_->setVisible(open);
      relayLabel->setVisible(open);
    });
    // textEdited reports typing but not setText(), so filling a field from code does not run
    // edited().
    connect(code_, &QLineEdit::textEdited, this, &ConnectionOptionsSheet::edited);
    connect(relay_, &QLineEdit::textEdited, this, &ConnectionOptionsSheet::edited);
  } else {
    protocol_ = new QComboBox(this);
    protocol_->setObjectName(QStringLiteral("protocolPicker"));
    // This order fixes the indexes: 0 is zanvoTLS and 1 is vencryptX509. The initial selection and
    // the activated handler both rely on it.
    for (auto mode : {DirectTransportMode::zanvoTLS, DirectTransportMode::vencryptX509}) {
      protocol_->addItem(qstr(shortName(mode)), qstr(rawValue(mode)));
    }
    protocol_->setCurrentIndex(draft.mode == DirectTransportMode::zanvoTLS ? 0 : 1);
    form->addRow(QStringLiteral("Protocol"), protocol_);
    address_ = new QLineEdit(qstr(draft.host), this);
    address_->setObjectName(QStringLiteral("addressField"));
    address_->setPlaceholderText(QStringLiteral("Host name or IP address"));
    form->addRow(QStringLiteral("Address"), address_);
    port_ = new QLineEdit(qstr(draft.port), this);
    port_->setObjectName(QStringLiteral("portField"));
    port_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    form->addRow(QStringLiteral("Port"), port_);
    form->addRow(footer_);
    clipboard_ = new QComboBox(this);
    clipboard_->setObjectName(QStringLiteral("clipboardPicker"));
    // Row numbers are cast to and from zanvo::ClipboardPolicy, so the rows must stay in the order
    // of that enum's values.
    clipboard_->addItem(QStringLiteral("Off"));
    clipboard_->addItem(QStringLiteral("Viewer to Host"));
    clipboard_->addItem(QStringLiteral("Two Way"));
    clipboard_->setCurrentIndex(static_cast<int>(bindings_.clipboardPolicy()));
    form->addRow(QStringLiteral("Clipboard Sync"), clipboard_);
    // Activated is the person's choice; setting the index above is not a change.
    connect(protocol_, &QComboBox::activated, this, [this](int index) {
      const auto mode = index == 0 ? DirectTransportMode::zanvoTLS : DirectTransportMode::vencryptX509;
      // Changing the protocol can change the port as well, so the field is refilled from the new
      // draft. That has to happen before the draft is moved into setDraft().
      ConnectionDraft next = draftWithMode(bindings_.draft(), mode);
      port_->setText(qstr(next.port));
      bindings_.setDraft(std::move(next));
      render();
    });
    connect(address_, &QLineEdit::textEdited, this, &ConnectionOptionsSheet::edited);
    connect(port_, &QLineEdit::textEdited, this, &ConnectionOptionsSheet::edited);
    connect(clipboard_, &QComboBox::activated, this, [this](int index) {
      bindings_.setClipboardPolicy(static_cast<zanvo::ClipboardPolicy>(index));
    });
  }
  outer->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("connectionCancel"));
  cancel->setAutoDefault(false);
  connect_ = new QPushButton(QStringLiteral("Connect"), this);
  connect_->setObjectName(QStringLiteral("connectionConnect"));
  // Enter is handled by keyPressEvent(), which treats it differently by field, so neither button
  // may claim it.
  connect_->setAutoDefault(false);
  buttons->addWidget(cancel);
  buttons->addWidget(connect_);
  outer->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &RootSheetDialog::closeRequested);
  connect(connect_, &QPushButton::clicked, this, &ConnectionOptionsSheet::submit);
  // Settles the Connect button and the footer for the starting draft, before the first edit.
  render();
}

// Starts from the stored draft and overwrites the parts that have a field here, so values
// belonging to the other option survive. In the code sheet, for instance, host and port pass
// through unchanged.
void ConnectionOptionsSheet::edited() {
  ConnectionDraft draft = bindings_.draft();
  if (code_) draft.code = code_->text().toStdString();
  if (relay_) draft.relayURL = relay_->text().toStdString();
  if (address_) draft.host = address_->text().toStdString();
  if (port_) draft.port = port_->text().toStdString();
  bindings_.setDraft(std::move(draft));
  render();
}

// Takes one copy of the draft for validation, footer and port hint, so the three agree. It stores
// nothing and can be called at any time after construction.
void ConnectionOptionsSheet::render() {
  const ConnectionDraft draft = bindings_.draft();
  const auto result = connectionSheetValidation(option_, draft);
  connect_->setEnabled(result.ok());
  const auto footer = connectionSheetFooter(option_, draft);
  // Without a footer the label is hidden and its old text stays unseen until the next one replaces
  // it.
  footer_->setVisible(footer.has_value());
  if (footer) {
    footer_->setText(qstr(footer->text));
    footer_->setStyleSheet(footer->isError ? QStringLiteral("color: #d70015;") : QStringLiteral("color: palette(mid);"));
  }
  // An empty port field shows the mode's default as a hint; the hint is not text and does not
  // enter the draft.
  if (port_) port_->setPlaceholderText(QString::number(defaultPort(draft.mode)));
}

// Validates again although Connect is disabled for a bad draft, because Enter gets here without
// going through the button.
void ConnectionOptionsSheet::submit() {
  const auto result = connectionSheetValidation(option_, bindings_.draft());
  if (!result.ok()) return;
  // The validated value is handed over before closing is requested, since the sheet may be closed
  // in response to that signal. It does not wait to learn how the connection attempt ends.
  bindings_.onConnect(result.value());
  Q_EMIT closeRequested();
}

// Gives Enter a meaning by field: from the address it moves to the port, in the relay field it
// does nothing, and elsewhere, such as in the code or port field, it submits. Other keys go to the
// base class, which keeps Escape working.
void ConnectionOptionsSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (address_ && address_->hasFocus()) {
      // port_ needs no test of its own because it is created in the same branch as address_.
      port_->setFocus(Qt::OtherFocusReason);
    } else if (!(relay_ && relay_->hasFocus())) {
      submit();
    }
    // Accepted even when nothing was done, so that Enter in the relay field travels no further.
    event->accept();
    return;
  }
  RootSheetDialog::keyPressEvent(event);
}

}  // namespace pellimor
