#pragma once

#include "Pellimor/models/host/Pasteboard.hpp"

#include <QClipboard>
#include <QMetaObject>
#include <QPointer>

namespace pellimor {

/// The pasteboard over Qt's CLIPBOARD selection, on the GUI thread.
///
/// Qt has no change count; this one is bumped by every `dataChanged` that
/// another application caused, and once by each write of ours. Qt reports
/// our own writes too, and on X11 possibly only after the bridge recorded
/// the count: those reports, made while we own the selection, are not
/// counted, so our own text is never taken for a local copy.
class QtPasteboard : public Pasteboard {
 public:
  /// `clipboard`: QGuiApplication::clipboard(); must outlive nothing here.
  explicit QtPasteboard(QClipboard* clipboard);
  ~QtPasteboard() override;
  QtPasteboard(const QtPasteboard&) = delete;
  QtPasteboard& operator=(const QtPasteboard&) = delete;

  int64_t changeCount() override { return changeCount_; }
  std::optional<std::string> plainText() override;
  void writePlainText(const std::string& text) override;

 private:
  QPointer<QClipboard> clipboard_;
  QMetaObject::Connection connection_;
  int64_t changeCount_ = 0;
};

}  // namespace pellimor
