#include "AccessibilityBus.hpp"

#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace pellimor::testing {

namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

std::string taken(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Signals the buses sent meanwhile: nothing here listens to them, but unread
// they pile up in the connection.
void drainEvents() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(accessible);
  if (set == nullptr) return false;
  const bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

// The string argument of a one-line `dbus-send --print-reply` answer.
std::optional<std::string> quotedReply(const std::string& reply) {
  const auto open = reply.find("string \"");
  if (open == std::string::npos) return std::nullopt;
  const auto begin = open + 8;
  const auto end = reply.find('"', begin);
  if (end == std::string::npos) return std::nullopt;
  return reply.substr(begin, end - begin);
}

}  // namespace

AccessibleElement::AccessibleElement(AtspiAccessible* accessible) : accessible_(accessible) {}

AccessibleElement::~AccessibleElement() {
  if (accessible_) g_object_unref(accessible_);
}

AccessibleElement::AccessibleElement(const AccessibleElement& other)
    : accessible_(static_cast<AtspiAccessible*>(g_object_ref(other.accessible_))) {}

AccessibleElement& AccessibleElement::operator=(AccessibleElement other) {
  std::swap(accessible_, other.accessible_);
  return *this;
}

std::string AccessibleElement::name() const { return taken(atspi_accessible_get_name(accessible_, nullptr)); }

std::string AccessibleElement::description() const {
  return taken(atspi_accessible_get_description(accessible_, nullptr));
}

std::string AccessibleElement::role() const { return taken(atspi_accessible_get_role_name(accessible_, nullptr)); }

pid_t AccessibleElement::processID() const {
  return static_cast<pid_t>(atspi_accessible_get_process_id(accessible_, nullptr));
}

bool AccessibleElement::showing() const { return hasState(accessible_, ATSPI_STATE_SHOWING); }

bool AccessibleElement::enabled() const { return hasState(accessible_, ATSPI_STATE_ENABLED); }

bool AccessibleElement::press() const {
  AtspiAction* action = atspi_accessible_get_action_iface(accessible_);
  if (action == nullptr) return false;
  GError* error = nullptr;
  const bool done = atspi_action_get_n_actions(action, nullptr) > 0 && atspi_action_do_action(action, 0, &error);
  if (error) g_error_free(error);
  g_object_unref(action);
  drainEvents();
  return done;
}

std::optional<AccessibleElement> AccessibleElement::find(
    const std::function<bool(const AccessibleElement&)>& matches) const {
  const gint count = atspi_accessible_get_child_count(accessible_, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible_, i, nullptr);
    if (child == nullptr) continue;
    AccessibleElement element(child);
    if (matches(element)) return element;
    if (auto below = element.find(matches)) return below;
  }
  return std::nullopt;
}

std::optional<AccessibleElement> AccessibleElement::find(const std::string& role, const std::string& name) const {
  return find([&](const AccessibleElement& e) { return e.role() == role && e.name() == name; });
}

AccessibilityBus::AccessibilityBus(const std::filesystem::path& folder) {
  const std::string daemon = zanvo::testing::requireProgram("dbus-daemon", "dbus");
  const std::string send = zanvo::testing::requireProgram("dbus-send", "dbus");
  if (daemon.empty() || send.empty()) {
    problem_ = "dbus-daemon or dbus-send is missing (package dbus)";
    return;
  }
  if (!std::filesystem::exists(kLauncher)) {
    problem_ = "the accessibility bus launcher is missing (package at-spi2-core)";
    return;
  }
  // A session bus of this test's own that starts no service on demand: no
  // keyring or other desktop service comes up behind the programs' backs.
  const auto config = folder / "session-bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (folder / "session-bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  sessionBus_ = std::make_unique<zanvo::testing::ChildProcess>(
      std::vector<std::string>{daemon, "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"},
      (folder / "session-bus.log").string(), true);
  const auto address = sessionBus_->readDisplayLine(std::chrono::seconds(20));
  if (!address || address->empty()) {
    problem_ = "the private session bus did not start (" + (folder / "session-bus.log").string() + ")";
    return;
  }
  sessionAddress_ = *address;
  // The launcher owns the accessibility bus (and so the registry the bus
  // starts); with no display it marks no X root window, and with a runtime
  // folder of its own its socket is this test's alone.
  launcher_ = std::make_unique<zanvo::testing::ChildProcess>(
      std::vector<std::string>{"/usr/bin/env", "-u", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_,
                               "XDG_RUNTIME_DIR=" + folder.string(), kLauncher, "--launch-immediately"},
      (folder / "at-spi-bus-launcher.log").string());
  std::optional<std::string> accessibilityAddress;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accessibilityAddress && std::chrono::steady_clock::now() < deadline) {
    auto reply = zanvo::testing::runProgram({send, "--bus=" + sessionAddress_, "--print-reply", "--dest=org.a11y.Bus",
                                             "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                            std::chrono::seconds(10));
    if (reply && reply->first == 0) accessibilityAddress = quotedReply(reply->second);
    if (!accessibilityAddress) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!accessibilityAddress) {
    problem_ = "the accessibility bus did not start (" + (folder / "at-spi-bus-launcher.log").string() + ")";
    return;
  }
  // The client finds the accessibility bus through the session bus, as Qt
  // does. (Qt registers nowhere when AT_SPI_BUS_ADDRESS names the bus, so
  // that variable stays unset for the programs that inherit this
  // environment.) A display's root window may name the bus of a desktop
  // session instead: the client looks only while no display is set.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousSessionAddress_ = previous;
  environmentSet_ = true;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress_.c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> previousDisplay = display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
  const int failed = atspi_init();
  if (previousDisplay) ::setenv("DISPLAY", previousDisplay->c_str(), 1);
  if (failed != 0) {
    problem_ = "the AT-SPI client could not connect";
    return;
  }
  connected_ = true;
}

AccessibilityBus::~AccessibilityBus() {
  if (connected_) {
    drainEvents();
    atspi_exit();
  }
  if (previousSessionAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousSessionAddress_->c_str(), 1);
  } else if (environmentSet_) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The launcher ends the accessibility bus it started, and the registry
  // ends with that bus.
  launcher_.reset();
  sessionBus_.reset();
}

std::vector<std::string> AccessibilityBus::programEnvironment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

std::optional<AccessibleElement> AccessibilityBus::application(pid_t pid) const {
  if (!connected_) return std::nullopt;
  drainEvents();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  // Nothing here follows the change events that keep a cache current: every
  // question goes to the program itself.
  atspi_accessible_clear_cache(desktop);
  std::optional<AccessibleElement> found;
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
      found.emplace(app);
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace pellimor::testing
