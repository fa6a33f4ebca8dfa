/*
 * Builds a fixed frame of widgets once, then fills it from the browser state each time that state
 * reports a change. Notifications are gathered into one zero-delay timer that calls `render()`,
 * and the header, listing and conflict steps compare new state with what they last showed before
 * touching widgets. Clicks change the model, the browser state or `export_` rather than the
 * widgets, so their effect appears through the next render. A save runs from `export_`, which
 * holds the chosen download, to the file panel, then to a write on the background executor and
 * back to the main executor with the result.
 */
#include "Pellimor/ui/viewer/RemoteFilesSheet.hpp"

#include "Pellimor/ui/viewer/ViewerSymbols.hpp"

#include <boost/asio/post.hpp>

#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

namespace pellimor {

namespace {

using BrowserField = RemoteFileBrowserState::Field;
namespace Sheet = RemoteFilesSheetState;

const QColor red(0xE5, 0x39, 0x35);
const QColor green(0x2E, 0xA0, 0x4A);
// The same blue is written as #1E6FD9 in `rowButton` and as rgba(30, 111, 217) behind the staged
// downloads (0x1E is 30, 0x6F is 111, 0xD9 is 217). Change all three together.
const QColor accent(0x1E, 0x6F, 0xD9);
const QColor secondary(0x80, 0x80, 0x86);

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const char* text) { return QString::fromUtf8(text); }

QLabel* symbolLabel(std::string_view symbol, const QColor& tint, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(viewerSymbol(symbol, tint).pixmap(size, size));
  return label;
}

// The format is forced to plain text because a QLabel otherwise guesses, and a file name such as
// "<b>a</b>" would be drawn as bold text instead of being shown literally.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* objectName = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (objectName) label->setObjectName(QString::fromLatin1(objectName));
  return label;
}

// The accessible name is separate from the title because many rows share a title such as "Open",
// and only the longer name tells them apart. A style sheet replaces the native look, so the
// prominent variant has to give its own disabled colour too.
QPushButton* rowButton(const std::string& title, const std::string& accessibleName, bool prominent, QWidget* parent) {
  auto* button = new QPushButton(qs(title), parent);
  button->setAccessibleName(qs(accessibleName));
  button->setObjectName(QStringLiteral("rowButton"));
  button->setStyleSheet(prominent ? QStringLiteral("QPushButton { background-color: #1E6FD9; color: white; border: none;"
                                                   " border-radius: 5px; padding: 3px 10px; }"
                                                   "QPushButton:disabled { background-color: #9DB8DD; }")
                                  : QString());
  return button;
}

// Empties a layout but keeps it for refilling. `takeAt` hands the item over to the caller, and
// deleting an item leaves its widget alive, so both need releasing. Widgets go through
// `deleteLater`, which leaves them valid until control returns to the event loop. A nested layout
// is its own item, so it is emptied first and then freed by the same `delete`.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

// Centred icon, heading and optional text, used for the failed and the empty folder. The column
// must stay a QVBoxLayout: `renderListing` casts the panel's layout to that type to append the
// retry button.
QWidget* unavailablePanel(std::string_view symbol, const char* title, const QString& description, QWidget* parent,
                          const char* objectName) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(QString::fromLatin1(objectName));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 40, 24, 24);
  column->setSpacing(8);
  column->addWidget(symbolLabel(symbol, secondary, 40, panel), 0, Qt::AlignHCenter);
  auto* heading = plainLabel(qs(title), panel, "panelTitle");
  QFont font = heading->font();
  font.setBold(true);
  // Scales from the platform's own size, so a 10 point font gives a 13 point heading.
  font.setPointSizeF(font.pointSizeF() * 1.3);
  heading->setFont(font);
  column->addWidget(heading, 0, Qt::AlignHCenter);
  if (!description.isEmpty()) {
    auto* text = plainLabel(description, panel, "panelDescription");
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);
  }
  return panel;
}

}  // namespace

// Creates the parts that live as long as the sheet; rows, banner and panels are made later by the
// render methods. `browser_` must stay declared before `export_` in the class, since members are
// initialised in declaration order and `export_` is built from it.
RemoteFilesSheet::RemoteFilesSheet(ViewerSessionModel& viewer, boost::asio::any_io_executor background,
                                   QWidget* parent)
    : QDialog(parent),
      viewer_(viewer),
      browser_(viewer.fileBrowser()),
      background_(std::move(background)),
      export_(browser_),
      alive_(std::make_shared<RemoteFilesSheet*>(this)) {
  setObjectName(QStringLiteral("remoteFilesSheet"));
  setWindowModality(Qt::WindowModal);
  setMinimumSize(520, 420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Toolbar: Done, the title, Refresh, a spacer and Upload.
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 10, 12, 10);
  bar->setSpacing(6);
  auto* done = new QPushButton(QStringLiteral("Done"), this);
  done->setObjectName(QStringLiteral("filesDone"));
  QObject::connect(done, &QPushButton::clicked, this, &QDialog::accept);
  bar->addWidget(done);
  title_ = plainLabel(QString(), this, "filesTitle");
  QFont titleFont = title_->font();
  titleFont.setBold(true);
  title_->setFont(titleFont);
  title_->setAlignment(Qt::AlignCenter);
  bar->addWidget(title_, 1);
  refresh_ = new QPushButton(viewerSymbol("arrow.clockwise", secondary), QStringLiteral("Refresh"), this);
  refresh_->setObjectName(QStringLiteral("filesRefresh"));
  // The path is read when the button is clicked, not when the sheet is built, so Refresh reloads
  // whichever folder is confirmed at that moment.
  QObject::connect(refresh_, &QPushButton::clicked, this,
                   [this] { viewer_.listRemoteDirectory(browser_.confirmedPath(), std::nullopt); });
  bar->addWidget(refresh_);
  // A widget rather than layout spacing, because `render()` has to hide the gap together with the
  // Upload button.
  uploadSpacer_ = new QWidget(this);
  uploadSpacer_->setFixedWidth(8);
  bar->addWidget(uploadSpacer_);
  upload_ = new QPushButton(viewerSymbol("arrow.up.doc", secondary), QStringLiteral("Upload\u2026"), this);
  upload_->setObjectName(QStringLiteral("filesUpload"));
  QObject::connect(upload_, &QPushButton::clicked, this, [this] { openUploadPanel(); });
  bar->addWidget(upload_);
  column->addLayout(bar);
  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Plain);
  rule->setStyleSheet(QStringLiteral("color: rgba(128, 128, 128, 80);"));
  column->addWidget(rule);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("filesList"));
  // Lets the content take the width of the viewport, which the word-wrapped names and messages
  // need in order to wrap. The stretch at the end of the list keeps short listings at the top.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(0);

  header_ = new QWidget(content);
  headerLayout_ = new QVBoxLayout(header_);
  headerLayout_->setContentsMargins(0, 0, 0, 0);
  headerLayout_->setSpacing(0);
  list->addWidget(header_);

  // The transfer section, updated in place as progress arrives.
  transfer_ = new QWidget(content);
  transfer_->setObjectName(QStringLiteral("filesTransfer"));
  {
    auto* lines = new QVBoxLayout(transfer_);
    lines->setContentsMargins(12, 12, 12, 12);
    lines->setSpacing(6);
    transferStatus_ = plainLabel(QString(), transfer_, "filesTransferStatus");
    transferStatus_->setWordWrap(true);
    lines->addWidget(transferStatus_);
    auto* row = new QHBoxLayout;
    transferPercent_ = plainLabel(QString(), transfer_, "filesTransferPercent");
    row->addWidget(transferPercent_);
    row->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), transfer_);
    cancel->setObjectName(QStringLiteral("filesTransferCancel"));
    cancel->setAccessibleName(QStringLiteral("Cancel transfer"));
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { viewer_.cancelFileTransfer(); });
    row->addWidget(cancel);
    lines->addLayout(row);
    transferProgress_ = new QProgressBar(transfer_);
    transferProgress_->setObjectName(QStringLiteral("filesTransferProgress"));
    transferProgress_->setTextVisible(false);
    transferProgress_->setMaximumHeight(8);
    lines->addWidget(transferProgress_);
  }
  list->addWidget(transfer_);

  enclosing_ = new QPushButton(viewerSymbol("arrow.up", accent), qs(Sheet::enclosingFolder), content);
  enclosing_->setObjectName(QStringLiteral("filesEnclosingFolder"));
  enclosing_->setFlat(true);
  enclosing_->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 12px;"));
  // Goes up one level from the confirmed path: from "a/b" it lists "a", and from "a" it lists the
  // empty path, which is the top folder.
  QObject::connect(enclosing_, &QPushButton::clicked, this, [this] {
    viewer_.listRemoteDirectory(Sheet::enclosingPath(browser_.confirmedPath()), std::nullopt);
  });
  list->addWidget(enclosing_);

  listing_ = new QWidget(content);
  listing_->setObjectName(QStringLiteral("filesListing"));
  listingLayout_ = new QVBoxLayout(listing_);
  listingLayout_->setContentsMargins(0, 0, 0, 0);
  listingLayout_->setSpacing(0);
  list->addWidget(listing_);
  list->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);

  // Must come after all widgets exist, since a notification leads to `render()`, which uses them
  // without null checks. Timers here take `this` as context, so Qt drops a pending one if the
  // sheet is destroyed first.
  subscription_ = browser_.observers().subscribe([this](BrowserField field) {
    if (field == BrowserField::downloadsAwaitingExport) {
      // Taken before the redraw: a newly staged download prompts at once.
      QTimer::singleShot(0, this, [this] { autoPromptNewest(); });
    }
    scheduleRender();
  });
  // Called directly rather than scheduled, so the sheet already has its title, buttons and rows
  // before it is first shown.
  render();
}

// Ends the subscription before any member is destroyed, so no notification can reach a
// half-destroyed sheet. `alive_` goes next with the members, and from then on a save still being
// written finds its weak pointer expired.
RemoteFilesSheet::~RemoteFilesSheet() { subscription_.reset(); }

// Runs on each show event, so showing the sheet again reloads the folder. With transfers disabled
// there is nothing to list, but a download staged before the sheet appeared can still prompt,
// which is why the second call is outside the condition.
void RemoteFilesSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (browser_.policy() != zanvo::FileTransferPolicy::disabled) {
    viewer_.listRemoteDirectory(browser_.confirmedPath(), std::nullopt);
  }
  autoPromptNewest();
}

// Several fields changing in one pass of the event loop cause one render, not one each. The flag
// is cleared before `render()`, so a change made during rendering schedules another pass instead
// of being lost.
void RemoteFilesSheet::scheduleRender() {
  if (renderScheduled_) return;
  renderScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    renderScheduled_ = false;
    render();
  });
}

// Safe to call at any time on the GUI thread, as it reads the whole state afresh and does not
// depend on which field changed. Visibility and enabled state are set separately: Refresh stays in
// place but greyed out while a folder loads, and is hidden when transfers are disabled.
void RemoteFilesSheet::render() {
  title_->setText(qs(Sheet::title(browser_.policy(), browser_.confirmedPath())));
  setWindowTitle(title_->text());
  const auto toolbar = Sheet::toolbar(browser_);
  refresh_->setVisible(toolbar.showRefresh);
  refresh_->setEnabled(toolbar.refreshEnabled);
  uploadSpacer_->setVisible(toolbar.showSpacer);
  upload_->setVisible(toolbar.showUpload);
  upload_->setEnabled(toolbar.uploadEnabled);
  enclosing_->setVisible(Sheet::showsEnclosingFolder(browser_));
  enclosing_->setEnabled(!browser_.isLoadingDirectory());
  renderHeader();
  renderTransfer();
  renderListing();
  renderConflict();
}

void RemoteFilesSheet::renderHeader() {
  auto banner = Sheet::banner(browser_);
  auto staged = Sheet::stagedRows(browser_);
  // Rebuilding is skipped when nothing visible changed, so progress ticks don't replace a button
  // while the user is pressing it. `headerRendered_` makes the first call go through even though
  // the remembered values start out empty.
  if (headerRendered_ && banner == shownBanner_ && staged == shownStaged_) return;
  headerRendered_ = true;
  shownBanner_ = banner;
  shownStaged_ = staged;
  clearLayout(headerLayout_);

  if (banner) {
    const bool error = banner->kind == FilesBanner::Kind::error;
    const QColor colour = error ? red : green;
    auto* row = new QFrame(header_);
    row->setObjectName(QStringLiteral("filesBanner"));
    // An alpha of 26 out of 255 gives a tint of about 10 percent. The selector names the frame
    // because QLabel derives from QFrame, and a bare QFrame rule would tint the icon and text
    // again on top of it.
    row->setStyleSheet(QStringLiteral("QFrame#filesBanner { background-color: rgba(%1, %2, %3, 26); }")
                           .arg(colour.red())
                           .arg(colour.green())
                           .arg(colour.blue()));
    auto* items = new QHBoxLayout(row);
    items->setContentsMargins(12, 10, 12, 10);
    items->setSpacing(8);
    items->addWidget(
        symbolLabel(error ? "exclamationmark.triangle.fill" : "checkmark.shield.fill", colour, 16, row));
    auto* text = plainLabel(qs(banner->text), row, "filesBannerText");
    text->setWordWrap(true);
    items->addWidget(text, 1);
    auto* dismiss = new QPushButton(viewerSymbol("xmark", secondary), QString(), row);
    dismiss->setObjectName(QStringLiteral("filesBannerDismiss"));
    dismiss->setAccessibleName(QStringLiteral("Dismiss"));
    dismiss->setFlat(true);
    QObject::connect(dismiss, &QPushButton::clicked, this, [this] { browser_.clearMessages(); });
    items->addWidget(dismiss);
    headerLayout_->addWidget(row);
  }

  for (const auto& shown : staged) {
    auto* row = new QFrame(header_);
    row->setObjectName(QStringLiteral("stagedDownload"));
    row->setStyleSheet(QStringLiteral("QFrame#stagedDownload { background-color: rgba(30, 111, 217, 20);"
                                      " border-bottom: 1px solid rgba(128, 128, 128, 60); }"));
    auto* items = new QHBoxLayout(row);
    items->setContentsMargins(12, 12, 12, 12);
    items->setSpacing(10);
    items->addWidget(symbolLabel("arrow.down.doc.fill", accent, 22, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = plainLabel(QString(), row, "stagedName");
    QFont semibold = name->font();
    semibold.setBold(true);
    name->setFont(semibold);
    // Measured after the bold font is set, since bold text is wider. Cutting in the middle at 300
    // pixels keeps both the start of the name and its extension readable.
    name->setText(name->fontMetrics().elidedText(qs(shown.displayName), Qt::ElideMiddle, 300));
    // The paragraph tag makes Qt treat the tooltip as rich text, which wraps long names. That is
    // also why the name has to be escaped, or any markup in it would be interpreted.
    name->setToolTip(QStringLiteral("<p>%1</p>").arg(qs(shown.displayName).toHtmlEscaped()));
    texts->addWidget(name);
    auto* size = plainLabel(qs(shown.sizeLine), row, "stagedSize");
    size->setStyleSheet(QStringLiteral("color: gray;"));
    texts->addWidget(size);
    items->addLayout(texts, 1);
    const boost::uuids::uuid id = shown.transferID;
    auto* save = rowButton("Save\u2026", shown.saveAccessibleName, true, row);
    // The button keeps only the id and looks the download up when clicked, because the list may
    // have changed since the row was drawn; if it is gone, the click does nothing. Returning
    // straight from the loop matters, as the call may alter the list being walked.
    QObject::connect(save, &QPushButton::clicked, this, [this, id] {
      for (const auto& download : browser_.downloadsAwaitingExport()) {
        if (download.transferID == id) return beginExport(download);
      }
    });
    items->addWidget(save);
    auto* discard = rowButton("Discard", shown.discardAccessibleName, false, row);
    QObject::connect(discard, &QPushButton::clicked, this, [this, id] {
      for (const auto& download : browser_.downloadsAwaitingExport()) {
        if (download.transferID == id) return export_.discardStagedDownload(download);
      }
    });
    items->addWidget(discard);
    headerLayout_->addWidget(row);
  }
}

// Updates the same widgets in place, unlike the header and listing, so the Cancel button survives
// frequent progress changes. Without a section the whole block is hidden and its old texts are
// left as they were.
void RemoteFilesSheet::renderTransfer() {
  const auto section = Sheet::transferSection(browser_);
  transfer_->setVisible(section.has_value());
  if (!section) return;
  transferStatus_->setText(qs(section->statusText));
  transferPercent_->setVisible(section->percentText.has_value());
  transferPercent_->setText(qs(section->percentText.value_or("")));
  // The bar counts in thousandths for smoother movement than whole percents: 3 of 8 bytes is a
  // fraction of 0.375 and a value of 375.
  if (section->determinate) {
    transferProgress_->setRange(0, 1000);
    transferProgress_->setValue(int(section->fraction * 1000));
    transferProgress_->setAccessibleName(QStringLiteral("Transfer progress"));
  } else {
    // A range from 0 to 0 is Qt's busy indicator, used while the size of the work isn't yet known.
    // The next determinate update restores the real range.
    transferProgress_->setRange(0, 0);
    transferProgress_->setAccessibleName(QStringLiteral("Preparing transfer"));
  }
}

void RemoteFilesSheet::renderListing() {
  auto shown = Sheet::listing(browser_);
  // `shownListing_` starts empty and so differs from any state, which makes the first call build
  // the list. Later calls rebuild only on a visible difference, which keeps the rows, and any
  // press on them, undisturbed.
  if (shownListing_ == shown) return;
  shownListing_ = shown;
  clearLayout(listingLayout_);
  using Kind = FilesListingState::Kind;
  switch (shown.kind) {
    case Kind::loading: {
      auto* row = new QWidget(listing_);
      row->setObjectName(QStringLiteral("filesLoading"));
      auto* items = new QHBoxLayout(row);
      items->setContentsMargins(12, 24, 12, 24);
      items->setSpacing(10);
      items->addStretch(1);
      auto* spinner = new QProgressBar(row);
      spinner->setRange(0, 0);
      spinner->setMaximumSize(60, 8);
      spinner->setTextVisible(false);
      items->addWidget(spinner);
      auto* text = plainLabel(qs(Sheet::loadingText), row);
      text->setStyleSheet(QStringLiteral("color: gray;"));
      items->addWidget(text);
      items->addStretch(1);
      listingLayout_->addWidget(row);
      break;
    }
    case Kind::failed: {
      auto* panel = unavailablePanel("exclamationmark.folder", Sheet::failedTitle, qs(shown.failureMessage), listing_,
                                     "filesFailed");
      auto* retry = rowButton(Sheet::tryAgain, Sheet::tryAgain, true, panel);
      retry->setObjectName(QStringLiteral("filesTryAgain"));
      QObject::connect(retry, &QPushButton::clicked, this,
                       [this] { viewer_.listRemoteDirectory(browser_.confirmedPath(), std::nullopt); });
      // Relies on `unavailablePanel` using a QVBoxLayout; the cast isn't checked at run time.
      static_cast<QVBoxLayout*>(panel->layout())->addWidget(retry, 0, Qt::AlignHCenter);
      listingLayout_->addWidget(panel);
      break;
    }
    case Kind::empty:
      listingLayout_->addWidget(unavailablePanel("folder", Sheet::emptyTitle, QString(), listing_, "filesEmpty"));
      break;
    case Kind::listing: {
      for (std::size_t i = 0; i < shown.rows.size(); ++i) {
        const auto& rowState = shown.rows[i];
        auto* row = new QFrame(listing_);
        row->setObjectName(QStringLiteral("filesEntry"));
        row->setStyleSheet(QStringLiteral("QFrame#filesEntry { border-bottom: 1px solid rgba(128, 128, 128, 50); }"));
        auto* items = new QHBoxLayout(row);
        items->setContentsMargins(12, 7, 12, 7);
        items->setSpacing(10);
        items->addWidget(rowState.isDirectory ? symbolLabel("folder.fill", accent, 18, row)
                                              : symbolLabel("doc.fill", secondary, 18, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = plainLabel(qs(rowState.displayName), row, "entryName");
        name->setWordWrap(true);
        texts->addWidget(name);
        if (rowState.sizeLine) {
          auto* size = plainLabel(qs(*rowState.sizeLine), row, "entrySize");
          size->setStyleSheet(QStringLiteral("color: gray;"));
          texts->addWidget(size);
        }
        items->addLayout(texts, 1);
        auto* button = rowButton(rowState.buttonTitle, rowState.buttonAccessibleName, !rowState.isDirectory, row);
        button->setEnabled(rowState.buttonEnabled);
        // Copied out of the row because `shown` is local to this call, while the click handler
        // runs long after it has returned.
        const bool directory = rowState.isDirectory;
        const std::string path = rowState.relativePath;
        // A folder is opened by its path alone, but a download needs the full entry, so that is
        // looked up by path in the current entries. If a newer listing no longer has it, the click
        // is ignored.
        QObject::connect(button, &QPushButton::clicked, this, [this, directory, path] {
          if (directory) return viewer_.listRemoteDirectory(path, std::nullopt);
          for (const auto& entry : browser_.entries()) {
            if (entry.relativePath == path) return viewer_.downloadFile(entry);
          }
        });
        items->addWidget(button);
        listingLayout_->addWidget(row);
      }
      if (shown.showLoadMore) {
        auto* more = new QPushButton(shown.loadMoreSpinning ? QStringLiteral("\u2026") : qs(Sheet::loadMore), listing_);
        more->setObjectName(QStringLiteral("filesLoadMore"));
        more->setFlat(true);
        more->setEnabled(shown.loadMoreEnabled);
        if (shown.loadMoreSpinning) {
          auto* spinner = new QProgressBar(more);
          spinner->setRange(0, 0);
          spinner->setTextVisible(false);
          auto* centred = new QHBoxLayout(more);
          centred->addStretch(1);
          spinner->setMaximumSize(60, 8);
          centred->addWidget(spinner);
          centred->addStretch(1);
          // The text is cleared so that it isn't drawn behind the busy bar, which sits in a layout
          // inside the button.
          more->setText(QString());
        }
        QObject::connect(more, &QPushButton::clicked, this, [this] { viewer_.loadMoreRemoteEntries(); });
        listingLayout_->addWidget(more);
      }
      break;
    }
  }
}

// Keeps at most one current box in step with the pending conflict. `conflictDialog` returns
// nothing exactly when no conflict is pending, so `conflict` can be dereferenced once that check
// has passed.
void RemoteFilesSheet::renderConflict() {
  const auto dialog = Sheet::conflictDialog(browser_);
  const auto& conflict = browser_.pendingUploadConflict();
  if (!dialog) {
    shownConflictID_.reset();
    // Closing emits `finished`, whose handler finds no pending conflict and therefore changes
    // nothing.
    if (conflictDialog_) conflictDialog_->close();
    return;
  }
  // Both tests are needed: the id alone would still match after the user closed the box, while the
  // pointer alone would keep a box that belongs to an older conflict.
  if (conflictDialog_ && shownConflictID_ == conflict->id) return;
  if (conflictDialog_) {
    // Replaced by a newer conflict: this one's answer no longer applies.
    conflictDialog_->disconnect(this);
    conflictDialog_->close();
  }
  shownConflictID_ = conflict->id;
  auto* box = new QMessageBox(this);
  box->setObjectName(QStringLiteral("filesConflictDialog"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(qs(dialog->title));
  box->setTextFormat(Qt::PlainText);
  box->setText(qs(dialog->title));
  box->setInformativeText(qs(dialog->message));
  QPushButton* replace = box->addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
  replace->setObjectName(QStringLiteral("conflictReplace"));
  QPushButton* keepBoth = box->addButton(QStringLiteral("Keep Both"), QMessageBox::AcceptRole);
  keepBoth->setObjectName(QStringLiteral("conflictKeepBoth"));
  QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("conflictCancel"));
  const boost::uuids::uuid id = conflict->id;
  // The id ties the answer to the conflict the box was opened for. The conflict is copied before
  // `startUpload`, since `pending` refers into browser state that the call may change. Cancel
  // needs no branch here, as the `finished` handler deals with it.
  QObject::connect(box, &QMessageBox::buttonClicked, this, [this, id, replace, keepBoth](QAbstractButton* button) {
    const auto& pending = browser_.pendingUploadConflict();
    if (!pending || pending->id != id) return;
    if (button == replace || button == keepBoth) {
      const auto conflict = *pending;
      viewer_.startUpload(conflict.fileURL, conflict.remoteRelativePath,
                          button == replace ? zanvo::UploadConflictPolicy::replace
                                            : zanvo::UploadConflictPolicy::keepBoth);
    }
  });
  // Covers each way of closing, including Escape and the window's close button. A conflict still
  // pending under this id is dismissed; without that, the next render would open the box again.
  QObject::connect(box, &QDialog::finished, this, [this, id] {
    const auto& pending = browser_.pendingUploadConflict();
    if (pending && pending->id == id) browser_.dismissUploadConflict();
  });
  conflictDialog_ = box;
  box->open();
}

// The last element of the list is taken as the newest. `export_` decides whether it deserves a
// prompt and, when it answers yes, already holds what the save panel needs.
void RemoteFilesSheet::autoPromptNewest() {
  const auto& list = browser_.downloadsAwaitingExport();
  const std::optional<zanvo::CompletedFileDownload> newest =
      list.empty() ? std::nullopt : std::optional<zanvo::CompletedFileDownload>(list.back());
  if (export_.autoPromptExportIfNeeded(newest)) openSavePanel();
}

// One export at a time: while the exporter is showing, another Save click is dropped. `export_`
// must be given the download first, because `openSavePanel` reads the file name and document from
// it.
void RemoteFilesSheet::beginExport(const zanvo::CompletedFileDownload& download) {
  if (export_.showDownloadExporter()) return;
  export_.beginExport(download);
  openSavePanel();
}

void RemoteFilesSheet::openSavePanel() {
  auto* panel = new QFileDialog(this, QStringLiteral("Save"));
  panel->setObjectName(QStringLiteral("filesSavePanel"));
  // The panel deletes itself on closing, and `savePanel_`, a QPointer, then becomes null by
  // itself.
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setOption(QFileDialog::DontUseNativeDialog);
  panel->setAcceptMode(QFileDialog::AcceptSave);
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
  panel->selectFile(qs(export_.exportFilename()));
  savePanel_ = panel;
  // Shared by the two handlers below, which outlive this call. It lets `finished` tell a cancelled
  // panel from one where a file was chosen and the write will report the result.
  auto chosen = std::make_shared<bool>(false);
  QObject::connect(panel, &QFileDialog::fileSelected, this, [this, chosen](const QString& file) {
    *chosen = true;
    const auto document = export_.exportDocument();
    if (!document) return;
    // The worker gets copies and no `this`, because the sheet may be destroyed during the write.
    // The weak pointer is locked only back on the main executor, and the browser pointer is
    // likewise used only there.
    std::weak_ptr<RemoteFilesSheet*> alive = alive_;
    RemoteFileBrowserState* browser = &browser_;
    const auto main = viewer_.mainActor();
    const std::filesystem::path destination = file.toStdString();
    // The copy may be large: written off the GUI thread, its result applied back on it.
    boost::asio::post(background_, [alive, browser, main, document = *document, destination] {
      // Starts as a success and is overwritten if writing throws. The filesystem error is caught
      // first because it derives from `std::exception`; its code gives just the reason, whereas
      // `what()` may add the paths. Catching here also keeps exceptions from leaving the posted
      // task.
      ExportResult result{ExportResult::Saved{destination}};
      try {
        document.writeTo(destination);
      } catch (const std::filesystem::filesystem_error& e) {
        result = {ExportResult::Failed{e.code().message()}};
      } catch (const std::exception& e) {
        result = {ExportResult::Failed{e.what()}};
      }
      boost::asio::post(main, [alive, browser, document, result] {
        if (auto sheet = alive.lock()) return (*sheet)->finishExport(result);
        // The sheet closed while writing: the outcome still reaches the browser.
        if (const auto* failed = std::get_if<ExportResult::Failed>(&result.value)) {
          // Does by hand what the sheet would have arranged through `export_`: a failure becomes
          // the browser's error message, and a success marks the download as exported by its id.
          browser->setErrorMessage(std::string(StagedDownloadExport::saveFailedPrefix) + failed->description);
        } else {
          browser->markDownloadExported(document.transferID);
        }
      });
    });
  });
  // Reports a cancel only when no file was chosen; otherwise a cancel would reach `export_` while
  // the write is still under way.
  QObject::connect(panel, &QDialog::finished, this, [this, chosen] {
    if (!*chosen) finishExport({ExportResult::Cancelled{}});
  });
  panel->open();
}

void RemoteFilesSheet::finishExport(ExportResult result) { export_.handleExportResult(result); }

// Nothing here waits for the upload. Its progress, its errors and a name conflict are picked up
// from the browser state by later renders.
void RemoteFilesSheet::openUploadPanel() {
  auto* panel = new QFileDialog(this, QStringLiteral("Upload"));
  panel->setObjectName(QStringLiteral("filesUploadPanel"));
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setOption(QFileDialog::DontUseNativeDialog);
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  panel->setFileMode(QFileDialog::ExistingFile);
  uploadPanel_ = panel;
  QObject::connect(panel, &QFileDialog::fileSelected, this,
                   [this](const QString& file) { viewer_.uploadFile(file.toStdString(), std::nullopt); });
  panel->open();
}

}  // namespace pellimor
