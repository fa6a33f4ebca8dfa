#pragma once

#include "ChildProcess.hpp"
#include "support/TestEnvironment.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

typedef struct _AtspiAccessible AtspiAccessible;

namespace pellimor::testing {

/// One element of another program's accessibility tree, as a screen reader
/// sees it: what it is called and shows, and its default action.
class AccessibleElement {
 public:
  /// Takes over one reference to `accessible`.
  explicit AccessibleElement(AtspiAccessible* accessible);
  ~AccessibleElement();
  AccessibleElement(const AccessibleElement& other);
  AccessibleElement& operator=(AccessibleElement other);

  std::string name() const;
  /// Qt's accessible description (where a Qt program puts an element's
  /// accessible value).
  std::string description() const;
  /// The role as AT-SPI names it ("push button", "label", "menu item", …).
  std::string role() const;
  pid_t processID() const;
  bool showing() const;
  bool enabled() const;
  /// Runs its first action (a button's press, a menu item's click), as an
  /// assistive technology would. False when it has none or the call failed.
  bool press() const;

  /// The first element below this one, depth first, that `matches`.
  std::optional<AccessibleElement> find(const std::function<bool(const AccessibleElement&)>& matches) const;
  /// The first element below this one with that role and name.
  std::optional<AccessibleElement> find(const std::string& role, const std::string& name) const;

 private:
  AtspiAccessible* accessible_;
};

/// A private session bus with an accessibility bus beside it, as a desktop
/// session has: Qt programs started with `programEnvironment()` expose their
/// windows on it, and this process reads and drives them through AT-SPI.
/// Only one per process (the AT-SPI client library connects once). Every
/// program it starts ends by its PID when it goes.
class AccessibilityBus {
 public:
  /// Starts the buses in `folder`; on failure `ready()` is false and
  /// `problem()` says why.
  explicit AccessibilityBus(const std::filesystem::path& folder);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  /// Environment entries for a Qt program whose windows this bus should see.
  std::vector<std::string> programEnvironment() const;

  /// The application that process `pid` registered, once it has.
  std::optional<AccessibleElement> application(pid_t pid) const;

 private:
  std::string sessionAddress_;
  std::optional<std::string> previousSessionAddress_;
  bool environmentSet_ = false;
  std::unique_ptr<zanvo::testing::ChildProcess> sessionBus_;
  std::unique_ptr<zanvo::testing::ChildProcess> launcher_;
  bool connected_ = false;
  std::string problem_;
};

}  // namespace pellimor::testing
