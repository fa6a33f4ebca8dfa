/*
 * Decides which single sheet the main window shows and answers pairing and host approvals through
 * the hooks. An approval enters through presentNextApproval, leaves through setPresentedSheet with
 * no value, and the next one waits until sheetDidClose reports that the dialog has gone. The
 * closing flag spans that gap, so callers must report each close or no further approval appears.
 */
#include "Pellimor/ui/shell/state/RootSheetPresenter.hpp"

#include "Pellimor/ui/shell/state/Overload.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <cctype>

namespace pellimor {

namespace {

// Boost prints a UUID in lower case. The cast to unsigned char is needed because toupper is
// undefined for negative char values.
std::string upperUUID(const boost::uuids::uuid& id) {
  std::string text = boost::uuids::to_string(id);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}


}  // namespace

std::string MacRootSheet::id() const {
  return std::visit(Overload{
                        [](const Connection& c) { return "connection-" + std::string(rawValue(c.option)); },
                        [](const Viewer& v) { return "viewer-" + upperUUID(v.challenge.id); },
                        [](const Host& h) { return "host-" + upperUUID(h.request.id()); },
                        [](const Downloads&) { return std::string("downloads"); },
                    },
                    value);
}

void RootSheetPresenter::assign(std::optional<MacRootSheet> sheet) {
  // Compares the whole sheet, not just its id, so assigning an equal sheet stays silent. The new
  // value is stored before onChange runs, so an observer already reads it.
  if (presentedSheet_ == sheet) return;
  presentedSheet_ = std::move(sheet);
  if (onChange) onChange();
}

void RootSheetPresenter::presentNextApproval() {
  if (presentedSheet_) {
    if (const auto* host = std::get_if<MacRootSheet::Host>(&presentedSheet_->value)) {
      const auto current = hooks_.hostCurrent();
      // The approval on screen was answered elsewhere or left its queue. It is only closed here;
      // its successor comes from the call in sheetDidClose.
      if (!current || current->id() != host->request.id()) setPresentedSheet(std::nullopt);
      return;
    }
    if (const auto* viewer = std::get_if<MacRootSheet::Viewer>(&presentedSheet_->value)) {
      const auto current = hooks_.viewerCurrent();
      if (!current || current->id != viewer->challenge.id) setPresentedSheet(std::nullopt);
      return;
    }
    // A connection or downloads sheet is never replaced by an approval.
    return;
  }
  if (isDismissingSheet_) return;
  // The viewer's challenge is asked for only when no host request waits, which gives host requests
  // their precedence.
  if (auto request = hooks_.hostCurrent()) {
    assign(MacRootSheet{MacRootSheet::Host{std::move(*request)}});
  } else if (auto challenge = hooks_.viewerCurrent()) {
    assign(MacRootSheet{MacRootSheet::Viewer{std::move(*challenge)}});
  }
}

void RootSheetPresenter::setPresentedSheet(std::optional<MacRootSheet> sheet) {
  if (!sheet) {
    // Refuse what is still waiting for this sheet's answer; an approval
    // that was answered or left its queue is not answered again.
    std::optional<MacRootSheet> closing = presentedSheet_;
    if (closing) {
      if (const auto* viewer = std::get_if<MacRootSheet::Viewer>(&closing->value)) {
        const auto current = hooks_.viewerCurrent();
        if (current && current->id == viewer->challenge.id) hooks_.resolveViewer(viewer->challenge.id, false);
      } else if (const auto* host = std::get_if<MacRootSheet::Host>(&closing->value)) {
        const auto current = hooks_.hostCurrent();
        if (current && current->id() == host->request.id()) hooks_.resolveHost(host->request.id(), false);
      }
    }
    // Set before assign, because onChange may lead back into presentNextApproval, which would
    // otherwise find no sheet and open the next one over the closing dialog.
    isDismissingSheet_ = true;
  }
  assign(std::move(sheet));
}

void RootSheetPresenter::present(MacRootSheet sheet) {
  assign(std::move(sheet));
}

void RootSheetPresenter::sheetDidClose() {
  // Cleared first, or presentNextApproval below would return at once. The confirmed target is
  // connected before the next approval is looked for.
  isDismissingSheet_ = false;
  startPendingConnection();
  presentNextApproval();
}

void RootSheetPresenter::approvePresented() {
  if (!presentedSheet_) return;
  // Copied: answering changes the queue, whose observer may change the sheet.
  const MacRootSheet sheet = *presentedSheet_;
  if (const auto* viewer = std::get_if<MacRootSheet::Viewer>(&sheet.value)) {
    hooks_.resolveViewer(viewer->challenge.id, true);
  } else if (const auto* host = std::get_if<MacRootSheet::Host>(&sheet.value)) {
    hooks_.resolveHost(host->request.id(), true);
  } else {
    return;
  }
  // Closing refuses an approval that is still current, so the resolve hook must have taken the
  // answered one out of its queue by the time it returns.
  setPresentedSheet(std::nullopt);
}

void RootSheetPresenter::startPendingConnection() {
  if (!pendingConnection_) return;
  const ManualConnectionTarget target = std::move(*pendingConnection_);
  // Moving out of an optional leaves it engaged, so it is reset here, before the hook runs; a
  // nested or later close cannot connect the same target twice.
  pendingConnection_.reset();
  if (hooks_.connect) hooks_.connect(target);
}

}  // namespace pellimor
