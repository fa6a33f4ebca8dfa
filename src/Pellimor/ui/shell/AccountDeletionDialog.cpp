/*
 * Runs the account deletion as dialogs over a content widget. present() opens the confirmation;
 * accepting it leads to startDeletion(), which blocks the content and spawns the coroutine
 * runDeletion(). That hands its outcome to finishDeletion(), which unblocks the content and opens
 * the alert. isDeleting_, disabled_ and the progress panel change together in setDeleting(), so a
 * start needs a matching end. The coroutine reaches back through a QPointer, as it can outlive
 * this object.
 */
#include "Pellimor/ui/shell/AccountDeletionDialog.hpp"

#include "Pellimor/models/account/CloudAccountDiagnostics.hpp"
#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/ui/shell/CloudAccountActions.hpp"
#include "Pellimor/ui/shell/CloudUIWidgets.hpp"
#include "ZanvoSupport/Task.hpp"

#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace pellimor {

using cloudui::qstr;

AccountDeletionDialog::AccountDeletionDialog(CloudAccountModel& account, QWidget* content, StopSessions stopSessions,
                                             OpenURL openURL, QObject* parent)
    : QObject(parent),
      account_(account),
      content_(content),
      stopSessions_(std::move(stopSessions)),
      openURL_(std::move(openURL)) {
  // An empty function is replaced here, so the button handler can call openURL_ without a check.
  if (!openURL_) openURL_ = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };

  // The panel covers the centre of the content; it is the content's child,
  // so it goes with it.
  auto* panel = new QFrame(content);
  panel->setObjectName(QStringLiteral("accountDeletionProgress"));
  panel->setFrameShape(QFrame::StyledPanel);
  panel->setAutoFillBackground(true);
  panel->setStyleSheet(QStringLiteral("#accountDeletionProgress { border-radius: 12px; border: 1px solid palette(mid); "
                                      "background: palette(window); }"));
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);
  layout->addWidget(cloudui::busyIndicator(panel));
  layout->addWidget(cloudui::plainLabel(accounttext::deleting, panel), 0, Qt::AlignHCenter);
  panel->hide();
  progress_ = panel;
  // The panel is in no layout, so the filter recentres it when the content changes size.
  content->installEventFilter(this);
}

AccountDeletionDialog::~AccountDeletionDialog() {
  // A deletion still running reports to nobody: the content works again.
  if (isDeleting_) setDeleting(false);
  // The panel and the dialogs belong to the content or its window, not to this object, so they are
  // released here; the QPointers are null if those parents went first.
  if (progress_) progress_->deleteLater();
  if (confirmation_) confirmation_->deleteLater();
  if (alert_) alert_->deleteLater();
}

// Builds a dialog without opening it. It deletes itself on close, which turns the callers'
// QPointers null. Each button closes it and only the cancel role rejects, so a `finished` code of
// Accepted means another choice was made.
QDialog* AccountDeletionDialog::makeDialog(const AccountDialogText& text, const char* objectName) {
  auto* dialog = new QDialog(content_ ? content_->window() : nullptr);
  dialog->setObjectName(QString::fromLatin1(objectName));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(qstr(text.title));

  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(20, 18, 20, 14);
  layout->setSpacing(10);
  auto* title = cloudui::plainLabel(text.title, dialog);
  title->setObjectName(QStringLiteral("accountDialogTitle"));
  cloudui::scaleFont(title, 1.15, QFont::Bold);
  layout->addWidget(title);
  auto* message = cloudui::plainLabel(text.message, dialog);
  message->setObjectName(QStringLiteral("accountDialogMessage"));
  message->setWordWrap(true);
  message->setMinimumWidth(320);
  message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(message);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addStretch(1);
  for (const AccountDialogButton& choice : text.buttons) {
    auto* button = new QPushButton(qstr(choice.title), dialog);
    button->setObjectName(QStringLiteral("accountDialogButton"));
    // Buttons in a QDialog are auto-default unless told otherwise, and Return could then press a
    // destructive one.
    button->setAutoDefault(false);
    switch (choice.role) {
      case AccountDialogButton::Role::destructive:
        button->setStyleSheet(QStringLiteral("QPushButton { color: #c62828; }"));
        // A destructive choice is never the one Return picks.
        QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::accept);
        break;
      case AccountDialogButton::Role::cancel:
        button->setDefault(true);
        QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::reject);
        break;
      case AccountDialogButton::Role::normal:
        QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::accept);
        break;
    }
    if (choice.action == AccountDialogButton::Action::manageAppleAccess) {
      // Comes on top of the role's accept or reject. Slots run in the order they were connected,
      // so the dialog has been answered before the page opens.
      QObject::connect(button, &QPushButton::clicked, this,
                       [this] { openURL_(QString::fromUtf8(accounttext::manageAppleAccessURL)); });
    }
    buttons->addWidget(button);
  }
  layout->addLayout(buttons);
  return dialog;
}

void AccountDeletionDialog::present() {
  // Set until the closed confirmation is destroyed, so a second request while it is open does
  // nothing.
  if (confirmation_) return;
  confirmation_ = makeDialog(accountDeletionConfirmation(), "accountDeletionConfirmation");
  connect(confirmation_, &QDialog::finished, this, [this](int code) {
    if (code == QDialog::Accepted) startDeletion();
  });
  confirmation_->open();
}

void AccountDeletionDialog::startDeletion() {
  setDeleting(true);
  // The coroutine gets the model's address and a copy of stopSessions_, so it needs nothing from
  // this object until it ends.
  startCloudTask(account_.mainActor(), runDeletion(QPointer(this), &account_, stopSessions_));
}

// Static, so that no implicit `this` is used after a wait; `self` is tested at the end because the
// object may have gone meanwhile.
boost::asio::awaitable<void> AccountDeletionDialog::runDeletion(QPointer<AccountDeletionDialog> self,
                                                                CloudAccountModel* account,
                                                                StopSessions stopSessions) {
  // Both roles end before the account request goes out, whatever its outcome.
  if (stopSessions) co_await stopSessions();
  std::optional<AccountDeletionResult> result;
  try {
    result = AccountDeletionResult::deleted(co_await account->deleteAccount());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // A cancellation is not an outcome to show, so it is passed on, and the completion handler in
    // startCloudTask() drops it.
    if (zanvo::Task::isCancellation(failure)) throw;
    result = AccountDeletionResult::failed(describeFailure(failure));
  }
  if (self) self->finishDeletion(std::move(*result));
}

void AccountDeletionDialog::finishDeletion(AccountDeletionResult result) {
  setDeleting(false);
  result_ = std::move(result);
  if (alert_) alert_->close();
  alert_ = makeDialog(accountDeletionAlert(*result_), "accountDeletionAlert");
  connect(alert_, &QDialog::finished, this, [this] { result_.reset(); });
  alert_->open();
  // open() returns at once, so listeners find alertDialog() set and the content enabled again.
  Q_EMIT deletionFinished();
}

void AccountDeletionDialog::handleCredentialRevoked() {
  StopSessions stop = stopSessions_;
  CloudAccountModel* account = &account_;
  // The lambda captures nothing on purpose: captures live in the closure, which is gone after this
  // statement, while parameters are kept in the coroutine's own frame.
  startCloudTask(account_.mainActor(),
                 [](StopSessions stop, CloudAccountModel* account) -> boost::asio::awaitable<void> {
                   if (stop) co_await stop();
                   co_await account->signOut();
                 }(std::move(stop), account));
}

void AccountDeletionDialog::setDeleting(bool deleting) {
  isDeleting_ = deleting;
  if (!content_) return;
  // Everything in the content stops reacting but the panel above it, which
  // would read as disabled too were the content itself disabled.
  if (deleting) {
    // Direct children are enough, as disabling a widget disables its descendants. A child that was
    // already disabled is not recorded, so the end of the deletion does not enable it by mistake.
    for (QWidget* child : content_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (child == progress_ || !child->isEnabled()) continue;
      child->setEnabled(false);
      disabled_.push_back(child);
    }
  } else {
    for (const QPointer<QWidget>& child : disabled_) {
      if (child) child->setEnabled(true);
    }
    disabled_.clear();
  }
  if (!progress_) return;
  progress_->setVisible(deleting);
  if (deleting) {
    placeProgress();
    // Children added to the content after the panel would otherwise lie above it.
    progress_->raise();
  }
}

void AccountDeletionDialog::placeProgress() {
  if (!content_ || !progress_) return;
  // At least 220 wide: a hint of 150 by 90 becomes 220 by 90, and in a content of 800 by 600 the
  // panel is moved to (290, 255).
  const QSize size = progress_->sizeHint().expandedTo(QSize(220, 0));
  progress_->resize(size);
  progress_->move((content_->width() - size.width()) / 2, (content_->height() - size.height()) / 2);
}

bool AccountDeletionDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && event->type() == QEvent::Resize && isDeleting_) placeProgress();
  return QObject::eventFilter(watched, event);
}

}  // namespace pellimor
