#pragma once

#include "Pellimor/ui/host/HostStatusViewState.hpp"

#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

class QAction;
class QLayout;
class QToolBar;

namespace pellimor {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

/// The text styles of the panes, relative to the application's font.
enum class TextStyle { body, callout, caption, caption2, headline, title2, title3 };
void applyTextStyle(QWidget* widget, TextStyle style, bool semibold = false, bool monospaced = false);

/// A label that never interprets its text: text that a peer, the service or
/// the file system supplied is shown as it is.
QLabel* plainLabel(const std::string& text, QWidget* parent, const QString& objectName = {});
/// Greys a label out as the panes' secondary style.
void makeSecondary(QLabel* label);
/// Sets a label's picture to `symbol` in `tone` (empty symbol: no picture).
void setSymbol(QLabel* label, std::string_view symbol, HostTone tone, int size = 16);

/// A titled group that opens and closes its content: the header is a
/// disclosure arrow with the title; it starts closed.
class DisclosureGroup : public QWidget {
 public:
  DisclosureGroup(const QString& title, QWidget* parent);
  QVBoxLayout* contentLayout() const { return contentLayout_; }
  QToolButton* header() const { return header_; }
  bool isExpanded() const { return header_->isChecked(); }
  void setExpanded(bool expanded);
  /// Told after every open or close.
  std::function<void(bool)> onExpandedChanged;

 private:
  QToolButton* header_;
  QWidget* content_;
  QVBoxLayout* contentLayout_;
};

/// One line of text cut in the middle when it does not fit ("/home/…/Shared").
class MiddleElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void setFullText(const QString& text);
  const QString& fullText() const { return fullText_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString fullText_;
};

/// A pane's toolbar: its title at the leading end, then a "Refresh" action
/// (returned) at the trailing end.
QToolBar* paneToolbar(QWidget* parent, const QString& objectName, const std::string& title, QAction** refresh);

/// Takes every row out of `rows` and deletes it once control is back in the
/// event loop (a row's own button may be what is being clicked).
void clearRows(QLayout* rows);

/// A rounded panel filled with `fill` (the status header, banners, code box).
QFrame* roundedPanel(QWidget* parent, const QString& objectName, const QColor& fill, int radius);

}  // namespace pellimor
