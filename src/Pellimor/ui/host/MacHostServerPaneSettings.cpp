// Screen & Control: the display, input and the advanced settings.
#include "Pellimor/ui/host/MacHostServerPane.hpp"

#include "Pellimor/ui/host/HostPaneWidgets.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

namespace pellimor {

namespace {

// Stores each policy's integer value as the item's data. The pickers' handlers cast that data back
// to the enum and selectData searches for it, so the order of the list can change without
// affecting what is stored.
template <class Policy>
void fillPolicies(QComboBox* picker, std::initializer_list<Policy> policies) {
  for (Policy policy : policies) picker->addItem(qs(zanvo::displayTitle(policy)), static_cast<int>(policy));
}

// If no item carries the value, findData returns -1 and the picker ends up with no selection. The
// blocker keeps this change from being announced as if it were a new choice.
void selectData(QComboBox* picker, int value) {
  const QSignalBlocker blocker(picker);
  picker->setCurrentIndex(picker->findData(value));
}

// Replaces the text only when it differs, so that a field being typed into
// keeps its cursor.
void setTextKeepingCursor(QLineEdit* field, const std::string& text) {
  // QLineEdit::setText moves the cursor to the end, which would disturb typing in the middle of
  // the text; equal text therefore returns early.
  const QString wanted = qs(text);
  if (field->text() == wanted) return;
  const QSignalBlocker blocker(field);
  field->setText(wanted);
}

QLineEdit* portField(QWidget* parent, const QString& objectName, int width) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(objectName);
  field->setPlaceholderText(QStringLiteral("Port"));
  field->setFixedWidth(width);
  QFont font = field->font();
  // The style hint lets Qt fall back to a fixed-width font where no family has the name set below.
  font.setStyleHint(QFont::Monospace);
  font.setFamily(QStringLiteral("monospace"));
  field->setFont(font);
  return field;
}

}  // namespace

// Creates the controls and connects them to server_, but sets no current values;
// renderScreenControl fills those in and needs the widgets made here. The doubled ampersand in the
// title shows as a single one, since Qt reads a lone one as a shortcut marker.
QGroupBox* MacHostServerPane::buildScreenControl(QWidget* parent) {
  auto* box = new QGroupBox(QStringLiteral("Screen && Control"), parent);
  box->setObjectName(QStringLiteral("screenControlSection"));
  auto* column = new QVBoxLayout(box);
  column->setSpacing(12);
  column->setContentsMargins(12, 4 + 8, 12, 4 + 4);

  displayRow_ = new QWidget(box);
  auto* display = new QHBoxLayout(displayRow_);
  display->setContentsMargins(0, 0, 0, 0);
  display->addWidget(plainLabel("Display", displayRow_));
  displayPicker_ = new QComboBox(displayRow_);
  displayPicker_->setObjectName(QStringLiteral("displayPicker"));
  displayPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // The activated signal comes only from a user's choice, so the index changes in
  // renderScreenControl never ask for a display switch. An item without data gives an invalid
  // QVariant and is ignored, rather than being read as display 0.
  QObject::connect(displayPicker_, &QComboBox::activated, this, [this](int index) {
    const QVariant id = displayPicker_->itemData(index);
    if (!id.isValid()) return;
    run(server_.selectDisplay(id.toUInt(), std::nullopt));
  });
  displayProgress_ = new QProgressBar(displayRow_);
  displayProgress_->setObjectName(QStringLiteral("displaySwitchProgress"));
  // An empty range makes Qt show a busy indicator instead of a percentage, since the progress of a
  // switch is not measured here.
  displayProgress_->setRange(0, 0);
  displayProgress_->setTextVisible(false);
  displayProgress_->setFixedSize(40, 8);
  auto* refresh = new QPushButton(QStringLiteral("Refresh"), displayRow_);
  refresh->setObjectName(QStringLiteral("refreshDisplaysButton"));
  QObject::connect(refresh, &QPushButton::clicked, this, [this] { run(server_.refreshDisplays()); });
  display->addWidget(displayPicker_);
  display->addWidget(displayProgress_);
  display->addWidget(refresh);
  display->addStretch(1);
  column->addWidget(displayRow_);

  allowControl_ = new QCheckBox(QStringLiteral("Allow Control"), box);
  allowControl_->setObjectName(QStringLiteral("allowControlToggle"));
  // Unlike clicked, toggled also fires when code calls setChecked. That is why renderScreenControl
  // blocks this box's signals, and those of the other two check boxes, while it sets them.
  QObject::connect(allowControl_, &QCheckBox::toggled, this, [this](bool on) { server_.setAllowRemoteInput(on); });
  column->addWidget(allowControl_);
  blockShortcuts_ = new QCheckBox(QStringLiteral("Block System Shortcuts"), box);
  blockShortcuts_->setObjectName(QStringLiteral("blockShortcutsToggle"));
  blockShortcuts_->setToolTip(QStringLiteral("Prevent remote viewers from using \u2318Space, \u2318Q, and \u2318\u2325Esc"));
  QObject::connect(blockShortcuts_, &QCheckBox::toggled, this,
                   [this](bool on) { server_.setBlockSystemEscapeShortcuts(on); });
  column->addWidget(blockShortcuts_);

  advanced_ = new DisclosureGroup(QStringLiteral("Advanced"), box);
  advanced_->setObjectName(QStringLiteral("advancedGroup"));
  advanced_->header()->setObjectName(QStringLiteral("advancedDisclosure"));
  // The advanced controls sit under this one widget, so a single setEnabled call in
  // renderScreenControl locks or unlocks them together.
  advancedContent_ = new QWidget(advanced_);
  auto* advanced = new QVBoxLayout(advancedContent_);
  advanced->setContentsMargins(0, 0, 0, 0);
  advanced->setSpacing(8);
  auto* lockNote = plainLabel("Stop sharing to change these settings.", advancedContent_);
  applyTextStyle(lockNote, TextStyle::caption);
  makeSecondary(lockNote);
  advanced->addWidget(lockNote);

  auto* ports = new QHBoxLayout;
  ports->addWidget(plainLabel("TLS Listen Port", advancedContent_));
  listenPort_ = portField(advancedContent_, QStringLiteral("listenPortField"), 84);
  // Each keystroke goes through portEdited, which stores the port only if the text yields one.
  QObject::connect(listenPort_, &QLineEdit::textEdited, this, [this] { portEdited(listenPort_, false); });
  // When editing ends, the field is rewritten from the stored port, so text that was not accepted
  // does not stay on show. This also catches up with changes that renderScreenControl held back
  // while the field had focus.
  QObject::connect(listenPort_, &QLineEdit::editingFinished, this,
                   [this] { listenPort_->setText(qs(portText(server_.settings().listenPort))); });
  ports->addWidget(listenPort_);
  vencryptPortRow_ = new QWidget(advancedContent_);
  auto* vencrypt = new QHBoxLayout(vencryptPortRow_);
  vencrypt->setContentsMargins(12, 0, 0, 0);
  vencrypt->addWidget(plainLabel("VeNCrypt Port", vencryptPortRow_));
  vencryptPort_ = portField(vencryptPortRow_, QStringLiteral("vencryptPortField"), 96);
  // The true flag makes portEdited compare with and store the VeNCrypt port. It has to match the
  // field passed, as nothing else ties the two together.
  QObject::connect(vencryptPort_, &QLineEdit::textEdited, this, [this] { portEdited(vencryptPort_, true); });
  QObject::connect(vencryptPort_, &QLineEdit::editingFinished, this,
                   [this] { vencryptPort_->setText(qs(portText(server_.settings().vencryptPort))); });
  vencrypt->addWidget(vencryptPort_);
  ports->addWidget(vencryptPortRow_);
  ports->addStretch(1);
  advanced->addLayout(ports);

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  relayAddress_ = new QLineEdit(advancedContent_);
  relayAddress_->setObjectName(QStringLiteral("relayAddressField"));
  // The text is handed over on each keystroke without a check here. The check shows up in the code
  // section, where renderShareCode passes the stored relayURLInput to relayURLValidationMessage.
  QObject::connect(relayAddress_, &QLineEdit::textEdited, this,
                   [this](const QString& text) { server_.setRelayURLInput(text.toStdString()); });
  form->addRow(QStringLiteral("Relay Address"), relayAddress_);
  clipboardPicker_ = new QComboBox(advancedContent_);
  clipboardPicker_->setObjectName(QStringLiteral("clipboardPicker"));
  using zanvo::ClipboardPolicy;
  fillPolicies(clipboardPicker_, {ClipboardPolicy::off, ClipboardPolicy::viewerToServer, ClipboardPolicy::bidirectional});
  QObject::connect(clipboardPicker_, &QComboBox::activated, this, [this](int index) {
    server_.setClipboardPolicy(static_cast<ClipboardPolicy>(clipboardPicker_->itemData(index).toInt()));
  });
  form->addRow(QStringLiteral("Clipboard Sync"), clipboardPicker_);
  advanced->addLayout(form);

  // Made without a label, because the title depends on the state and is set in
  // renderScreenControl.
  interopToggle_ = new QCheckBox(advancedContent_);
  interopToggle_->setObjectName(QStringLiteral("interopToggle"));
  interopToggle_->setToolTip(QStringLiteral("Approve each incoming VeNCrypt viewer on this Mac."));
  QObject::connect(interopToggle_, &QCheckBox::toggled, this,
                   [this](bool on) { server_.setEnableVeNCryptInterop(on); });
  advanced->addWidget(interopToggle_);

  auto* files = new QFormLayout;
  fileTransferPicker_ = new QComboBox(advancedContent_);
  fileTransferPicker_->setObjectName(QStringLiteral("fileTransferPicker"));
  using zanvo::FileTransferPolicy;
  fillPolicies(fileTransferPicker_,
               {FileTransferPolicy::disabled, FileTransferPolicy::downloadOnly, FileTransferPolicy::readWrite});
  QObject::connect(fileTransferPicker_, &QComboBox::activated, this, [this](int index) {
    server_.setFileTransferPolicy(static_cast<FileTransferPolicy>(fileTransferPicker_->itemData(index).toInt()));
  });
  files->addRow(QStringLiteral("File Transfer"), fileTransferPicker_);
  advanced->addLayout(files);

  folderRow_ = new QWidget(advancedContent_);
  auto* folder = new QHBoxLayout(folderRow_);
  folder->setContentsMargins(0, 0, 0, 0);
  folderPath_ = new MiddleElidedLabel(folderRow_);
  folderPath_->setObjectName(QStringLiteral("sharedFolderPath"));
  applyTextStyle(folderPath_, TextStyle::caption, false, true);
  makeSecondary(folderPath_);
  // Ignoring the label's preferred width keeps a long folder path from widening the pane. The
  // label takes the width left beside the button and shortens the path in the middle.
  folderPath_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* choose = new QPushButton(QStringLiteral("Choose Folder\u2026"), folderRow_);
  choose->setObjectName(QStringLiteral("chooseFolderButton"));
  QObject::connect(choose, &QPushButton::clicked, this, [this] { server_.chooseSharedFolder(); });
  folder->addWidget(folderPath_, 1);
  folder->addWidget(choose);
  advanced->addWidget(folderRow_);
  advanced_->contentLayout()->addWidget(advancedContent_);
  column->addWidget(advanced_);
  return box;
}

// Collects what the section depends on into one input, derives the state from it and redraws only
// if that differs from the last state drawn. Changes made by the user come back through here as
// well, so each setter below must avoid sending its value to server_ again.
void MacHostServerPane::renderScreenControl() {
  ScreenControlInput input;
  input.availableDisplays = server_.availableDisplays();
  input.activeDisplayID = server_.activeDisplayID();
  input.requestedDisplayID = server_.requestedDisplayID();
  input.settings = server_.settings();
  input.isRemoteAccessEnabled = server_.isRemoteAccessEnabled();
  input.lifecycle = server_.lifecycle();
  const auto state = screenControlState(input);
  if (state == screenControl_) return;
  // Has to be worked out before screenControl_ is overwritten; afterwards the new list would be
  // compared with itself and the picker would never be refilled. On the first draw there is no
  // earlier state, which counts as a change.
  const bool displaysChanged = !screenControl_ || screenControl_->displays != state.displays;
  screenControl_ = state;

  displayRow_->setVisible(state.showsDisplayRow);
  if (displaysChanged) {
    const QSignalBlocker blocker(displayPicker_);
    displayPicker_->clear();
    for (const auto& entry : state.displays) displayPicker_->addItem(qs(entry.title), entry.displayID);
  }
  {
    const QSignalBlocker blocker(displayPicker_);
    // The selection is set even when the list is unchanged, because the chosen display can change
    // by itself. For displays with ids 1 and 5, a selected 5 gives index 1; no selection, or an id
    // not in the list, gives -1 and an empty picker.
    displayPicker_->setCurrentIndex(state.selectedDisplay ? displayPicker_->findData(*state.selectedDisplay) : -1);
  }
  displayProgress_->setVisible(state.showsSwitchProgress);
  {
    // Without these blockers, setChecked would fire toggled and write the values just read from
    // server_ straight back to it.
    const QSignalBlocker blockAllow(allowControl_);
    const QSignalBlocker blockShortcuts(blockShortcuts_);
    const QSignalBlocker blockInterop(interopToggle_);
    allowControl_->setChecked(state.allowControl);
    blockShortcuts_->setChecked(state.blockSystemShortcuts);
    interopToggle_->setChecked(state.vencryptInterop);
  }
  // The whole group, header included, is locked while sharing; its first
  // line says why.
  advancedContent_->setEnabled(state.advancedEnabled);
  // A port field with focus is left alone, since a half-typed number may differ from the stored
  // port and would be replaced under the user's hands.
  if (!listenPort_->hasFocus()) setTextKeepingCursor(listenPort_, state.listenPortText);
  if (!vencryptPort_->hasFocus()) setTextKeepingCursor(vencryptPort_, state.vencryptPortText);
  vencryptPortRow_->setVisible(state.showsVeNCryptPort);
  // There is no focus test here: the handler passes on the text exactly as typed, so while the
  // stored text matches it this call changes nothing.
  setTextKeepingCursor(relayAddress_, state.relayAddress);
  // In Qt a child of a disabled widget stays disabled whatever is set on it, so this takes effect
  // only while advancedContent_ is enabled.
  relayAddress_->setEnabled(state.relayAddressEnabled);
  selectData(clipboardPicker_, static_cast<int>(state.clipboardPolicy));
  interopToggle_->setText(qs(state.interopToggleTitle));
  selectData(fileTransferPicker_, static_cast<int>(state.fileTransferPolicy));
  folderRow_->setVisible(state.showsFolderRow);
  folderPath_->setFullText(qs(state.folderPath));
}

// Gives portToStore the typed text and the port now stored, and writes only if it returns a value.
// Otherwise the setting keeps its old port and the field keeps the typed text until editing ends,
// when the stored port is put back.
void MacHostServerPane::portEdited(QLineEdit* field, bool vencrypt) {
  const auto& settings = server_.settings();
  const auto value = portToStore(field->text().toStdString(), vencrypt ? settings.vencryptPort : settings.listenPort);
  if (!value) return;
  if (vencrypt) {
    server_.setVencryptPort(*value);
  } else {
    server_.setListenPort(*value);
  }
}

}  // namespace pellimor
