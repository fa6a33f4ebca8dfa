#pragma once
// Finding what a person sees in the account screens' widgets.
#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace pellimor::testing {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

/// The children of `root` named `name` that are on screen now.
template <class T = QWidget>
std::vector<T*> visibleChildren(const QWidget& root, const char* name) {
  std::vector<T*> out;
  for (T* child : root.findChildren<T*>(QString::fromLatin1(name))) {
    if (child->isVisibleTo(&root)) out.push_back(child);
  }
  return out;
}

/// The one visible child of that name, or null.
template <class T = QWidget>
T* visibleChild(const QWidget& root, const char* name) {
  auto found = visibleChildren<T>(root, name);
  return found.size() == 1 ? found.front() : nullptr;
}

/// The visible button whose text is `text`, or null.
inline QAbstractButton* buttonTitled(const QWidget& root, const QString& text) {
  for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(&root) && button->text() == text) return button;
  }
  return nullptr;
}

}  // namespace pellimor::testing
