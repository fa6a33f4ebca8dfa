#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>

#include <string>
#include <string_view>

class QToolButton;

namespace pellimor {

inline QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// A label that shows `text` as characters, never as markup: the only kind
/// of label for text a peer, the service or a file system supplied.
QLabel* plainLabel(std::string_view text, QWidget* parent = nullptr);

/// A label showing a symbol's icon at `size` pixels.
QLabel* symbolLabel(std::string_view symbol, int size, QWidget* parent = nullptr);

/// The dismissible banner of the main window: orange warning or red error.
class Banner : public QFrame {
  Q_OBJECT
 public:
  enum class Kind { warning, error };
  Banner(Kind kind, QWidget* parent = nullptr);
  void setMessage(std::string_view message);
  QString message() const;

 Q_SIGNALS:
  void dismissed();

 private:
  QLabel* message_;
  QToolButton* dismiss_;
};

}  // namespace pellimor
