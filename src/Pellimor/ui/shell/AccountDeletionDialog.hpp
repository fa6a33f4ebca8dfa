#pragma once

#include "Pellimor/ui/shell/state/AccountDeletionState.hpp"

#include <boost/asio/awaitable.hpp>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace pellimor {

class CloudAccountModel;

/// The whole of deleting the account as the person sees it, attached to the
/// main window's content: the confirmation "Delete Account?", the content
/// disabled under a "Deleting account…" panel while the deletion runs, and
/// the outcome alert. Before the account request goes out, both roles end
/// (`stopSessions`); they stay ended whatever the outcome. Every dialog is
/// window-modal, opened with `open()` and answered through `finished`; the
/// texts the service supplied are shown as plain text.
///
/// The account model and `content` must outlive the object; a deletion
/// still running when it goes applies its outcome to nothing.
class AccountDeletionDialog : public QObject {
  Q_OBJECT
 public:
  /// Ends the viewer's session and sharing; never fails.
  using StopSessions = std::function<boost::asio::awaitable<void>()>;
  using OpenURL = std::function<void(const QString& url)>;

  /// `openURL` opens "Manage Apple Access"'s page; none: the desktop's
  /// browser.
  AccountDeletionDialog(CloudAccountModel& account, QWidget* content, StopSessions stopSessions,
                        OpenURL openURL = {}, QObject* parent = nullptr);
  ~AccountDeletionDialog() override;

  /// Shows the confirmation; "Delete Account" starts the deletion, "Cancel"
  /// (or Esc) only closes it.
  void present();
  /// The sign-in provider says the person withdrew this application's
  /// access: both roles end and the account signs out, with nothing shown.
  void handleCredentialRevoked();

  bool isDeleting() const { return isDeleting_; }
  /// The outcome shown in the alert, until the alert is dismissed.
  const std::optional<AccountDeletionResult>& result() const { return result_; }
  QDialog* confirmationDialog() const { return confirmation_; }
  QDialog* alertDialog() const { return alert_; }
  QWidget* progressPanel() const { return progress_; }

 Q_SIGNALS:
  /// A deletion has ended and its alert is open.
  void deletionFinished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static boost::asio::awaitable<void> runDeletion(QPointer<AccountDeletionDialog> self, CloudAccountModel* account,
                                                  StopSessions stopSessions);
  void startDeletion();
  void finishDeletion(AccountDeletionResult result);
  void setDeleting(bool deleting);
  void placeProgress();
  QDialog* makeDialog(const AccountDialogText& text, const char* objectName);

  CloudAccountModel& account_;
  QPointer<QWidget> content_;
  StopSessions stopSessions_;
  OpenURL openURL_;
  bool isDeleting_ = false;
  std::optional<AccountDeletionResult> result_;
  QPointer<QDialog> confirmation_;
  QPointer<QDialog> alert_;
  QPointer<QWidget> progress_;
  /// What the running deletion disabled, to enable again at its end.
  std::vector<QPointer<QWidget>> disabled_;
};

}  // namespace pellimor
