/*
 * Answers the two permission questions by asking an X server which extensions it offers. Each
 * question goes through connection(), which opens the display on demand and keeps it for later
 * questions. The granted answers are simply whether the matching list of missing parts is empty.
 */
#include "Pellimor/platform/x11/X11PermissionProbe.hpp"

namespace pellimor {

X11PermissionProbe::X11PermissionProbe(std::string displayName) : displayName_(std::move(displayName)) {}

X11PermissionProbe::~X11PermissionProbe() = default;

// Returns null when the display cannot be opened. A broken connection is dropped first, so every
// call is also a fresh attempt.
X11Display* X11PermissionProbe::connection() {
  if (display_ && display_->isBroken()) display_.reset();
  if (!display_) {
    try {
      display_ = X11Display::open(displayName_);
    } catch (const X11Error&) {
      return nullptr;
    }
  }
  return display_.get();
}

bool X11PermissionProbe::hasExtension(const char* name) {
  auto* display = connection();
  if (!display) return false;
  try {
    int opcode = 0, event = 0, error = 0;
    // The connection is checked again after the query because it may be lost during the call, and
    // the result then means nothing.
    return XQueryExtension(display->get(), name, &opcode, &event, &error) == True && !display->isBroken();
  } catch (const X11Error&) {
    return false;
  }
}

std::string X11PermissionProbe::missingScreenCaptureParts() {
  if (!connection()) return "the X display cannot be opened";
  std::string missing;
  for (const char* name : {"MIT-SHM", "DAMAGE", "RANDR"}) {
    if (hasExtension(name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

std::string X11PermissionProbe::missingInputParts() {
  if (!connection()) return "the X display cannot be opened";
  return hasExtension("XTEST") ? std::string() : std::string("XTEST");
}

bool X11PermissionProbe::screenRecordingGranted() { return missingScreenCaptureParts().empty(); }

bool X11PermissionProbe::accessibilityTrusted() { return missingInputParts().empty(); }

}  // namespace pellimor
