#pragma once

#include "Pellimor/models/account/ConnectionTargetValidator.hpp"
#include "ZanvoIdentity/PairingChallenge.hpp"
#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"
#include "ZanvoTransport/host/VeNCryptApprovalRequest.hpp"

#include <QDialog>

#include <functional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace pellimor {

/// A window-modal sheet of the main window. It never closes itself: Escape
/// and the window's close button ask for the close (`closeRequested`), which
/// the presenter answers with `closeFromPresenter()`. Opened with `open()`.
class RootSheetDialog : public QDialog {
  Q_OBJECT
 public:
  RootSheetDialog(std::string sheetID, QWidget* parent);
  const std::string& sheetID() const { return sheetID_; }
  void closeFromPresenter();
  void reject() override;

 Q_SIGNALS:
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string sheetID_;
  bool closing_ = false;
};

/// The six-digit verification of a first contact, for either role: Allow
/// (Return) reports `approveRequested`, Cancel (Escape) asks for the close,
/// which refuses; the presenter closes the sheet.
class PairingApprovalSheet : public RootSheetDialog {
  Q_OBJECT
 public:
  PairingApprovalSheet(std::string sheetID, const std::string& title, const zanvo::PairingChallenge& challenge,
                       QWidget* parent);

 Q_SIGNALS:
  void approveRequested();
};

/// A standard VNC viewer waiting on this host: "Allow Once" or Cancel.
class VeNCryptApprovalSheet : public RootSheetDialog {
  Q_OBJECT
 public:
  VeNCryptApprovalSheet(std::string sheetID, const zanvo::VeNCryptApprovalRequest& request, QWidget* parent);

 Q_SIGNALS:
  void approveRequested();
};

/// The hand-typed target: a one-time code (with the relay address behind
/// "Advanced") or a host and port. Edits the root window's draft through
/// the two functions, validates it on every change and calls `onConnect`
/// with the target before it asks to close. Starts no connection itself.
class ConnectionOptionsSheet : public RootSheetDialog {
  Q_OBJECT
 public:
  struct Bindings {
    std::function<ConnectionDraft()> draft;
    std::function<void(ConnectionDraft)> setDraft;
    std::function<zanvo::ClipboardPolicy()> clipboardPolicy;
    std::function<void(zanvo::ClipboardPolicy)> setClipboardPolicy;
    std::function<void(const ManualConnectionTarget&)> onConnect;
  };
  ConnectionOptionsSheet(std::string sheetID, ConnectionOption option, Bindings bindings, QWidget* parent);

  /// Runs the submit step: on a valid draft, `onConnect` then the close.
  void submit();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void edited();
  void render();

  ConnectionOption option_;
  Bindings bindings_;
  QLineEdit* code_ = nullptr;
  QLineEdit* relay_ = nullptr;
  QToolButton* disclosure_ = nullptr;
  QComboBox* protocol_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* port_ = nullptr;
  QComboBox* clipboard_ = nullptr;
  QLabel* footer_ = nullptr;
  QPushButton* connect_ = nullptr;
};

}  // namespace pellimor
