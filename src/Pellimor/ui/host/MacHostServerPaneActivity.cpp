// The viewers and the activity log.
#include "Pellimor/ui/host/MacHostServerPane.hpp"

#include "Pellimor/ui/host/HostPaneWidgets.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>

#include <boost/uuid/uuid_io.hpp>

namespace pellimor {

// Makes only the empty box and its row layout. The title, the rows and the visibility come from
// renderViewers, which uses both pointers unchecked, so this has to run before it.
QGroupBox* MacHostServerPane::buildViewers(QWidget* parent) {
  viewersBox_ = new QGroupBox(parent);
  viewersBox_->setObjectName(QStringLiteral("viewersSection"));
  viewerRows_ = new QVBoxLayout(viewersBox_);
  viewerRows_->setSpacing(8);
  viewerRows_->setContentsMargins(12, 12, 12, 8);
  return viewersBox_;
}

// Turns the controller's client list into a section state and redraws from that. When the state
// equals the last one drawn nothing is touched, so the existing rows and their buttons stay in
// place across calls that bring no change.
void MacHostServerPane::renderViewers() {
  auto state = viewersSectionState(server_.activeClients());
  if (state == viewers_) return;
  viewers_ = state;
  viewersBox_->setVisible(state.shown);
  viewersBox_->setTitle(qs(state.title));
  // A handful of rows: they are made again whenever the list changes.
  clearRows(viewerRows_);
  if (state.rows.empty()) {
    auto* none = plainLabel("No viewers", viewersBox_, QStringLiteral("noViewers"));
    makeSecondary(none);
    none->setContentsMargins(0, 6, 0, 6);
    viewerRows_->addWidget(none);
    return;
  }
  for (const auto& row : state.rows) {
    auto* widget = new QWidget(viewersBox_);
    widget->setObjectName(QStringLiteral("viewerRow"));
    // The rows share one object name, so the viewer's id is kept as a property to tell them apart.
    widget->setProperty("viewerID", qs(boost::uuids::to_string(row.id)));
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 0, 0, 0);
    auto* name = plainLabel(row.name, widget, QStringLiteral("viewerName"));
    applyTextStyle(name, TextStyle::headline);
    name->setWordWrap(true);
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* badge = plainLabel(row.transportBadge, widget, QStringLiteral("transportBadge"));
    applyTextStyle(badge, TextStyle::caption2);
    QFont font = badge->font();
    font.setWeight(QFont::Medium);
    badge->setFont(font);
    badge->setStyleSheet(QStringLiteral("QLabel { background-color: rgba(48, 122, 240, 36); border-radius: 8px;"
                                        " padding: 2px 6px; }"));
    // The click handler copies the id, because row refers to an entry of the local state, which is
    // gone by the time the button can be clicked.
    auto* disconnect = new QPushButton(QStringLiteral("Disconnect"), widget);
    disconnect->setObjectName(QStringLiteral("disconnectButton"));
    disconnect->setStyleSheet(QStringLiteral("QPushButton { color: #D93025; }"));
    // The row goes when the controller drops the viewer, not at the click.
    QObject::connect(disconnect, &QPushButton::clicked, this,
                     [this, id = row.id] { run(server_.disconnectClient(id)); });
    line->addWidget(name, 0);
    line->addWidget(badge, 0, Qt::AlignVCenter);
    line->addStretch(1);
    line->addWidget(disconnect, 0, Qt::AlignVCenter);
    viewerRows_->addWidget(widget);
  }
}

// Builds a fixed pool of activityLogRowLimit hidden rows and connects two triggers of
// renderActivityLog: the group opening or closing, and the timer that activityLogChanged starts.
DisclosureGroup* MacHostServerPane::buildActivityLog(QWidget* parent) {
  activityLog_ = new DisclosureGroup(QStringLiteral("Activity Log"), parent);
  activityLog_->setObjectName(QStringLiteral("activityLogSection"));
  activityLog_->header()->setObjectName(QStringLiteral("activityLogDisclosure"));
  auto* box = new QGroupBox(QStringLiteral("Session Audit Log"), activityLog_);
  box->setObjectName(QStringLiteral("sessionAuditLog"));
  auto* column = new QVBoxLayout(box);
  column->setSpacing(4);
  column->setContentsMargins(12, 12, 12, 8);
  noEvents_ = plainLabel("No events", box, QStringLiteral("noEvents"));
  makeSecondary(noEvents_);
  column->addWidget(noEvents_);
  // The rows are made once and refilled, so a busy log costs a few text
  // changes per entry rather than new widgets.
  for (std::size_t i = 0; i < activityLogRowLimit; ++i) {
    auto* row = new QWidget(box);
    row->setObjectName(QStringLiteral("activityRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* time = plainLabel("", row, QStringLiteral("activityTime"));
    applyTextStyle(time, TextStyle::caption, false, true);
    makeSecondary(time);
    auto* message = plainLabel("", row, QStringLiteral("activityMessage"));
    applyTextStyle(message, TextStyle::caption);
    message->setWordWrap(true);
    line->addWidget(time, 0, Qt::AlignTop);
    line->addWidget(message, 1, Qt::AlignTop);
    row->hide();
    column->addWidget(row);
    // Stored from top to bottom, so entry i goes into pair i. Only the labels are kept;
    // renderActivityLog reaches the row through time->parentWidget(), so the time label has to
    // stay a direct child of the row.
    activityRows_.emplace_back(time, message);
  }
  activityLog_->contentLayout()->addWidget(box);
  // A closed log is drawn when it opens.
  activityLog_->onExpandedChanged = [this](bool) { renderActivityLog(); };
  activityTimer_ = new QTimer(this);
  activityTimer_->setSingleShot(true);
  QObject::connect(activityTimer_, &QTimer::timeout, this, [this] { renderActivityLog(); });
  return activityLog_;
}

// Limits how often an open log is redrawn. A change is drawn at once if a full interval has passed
// since the last draw; otherwise the timer covers the rest. With an interval of 500 and a draw 200
// ms ago, it starts for 300 ms. Changes that arrive while it runs need no action, because the
// redraw reads the log afresh.
void MacHostServerPane::activityLogChanged() {
  if (!activityLog_->isExpanded() || activityTimer_->isActive()) return;
  const auto interval = qint64(activityLogInterval.count());
  // The clock is invalid until the first draw. Counting that as a full interval makes the first
  // change draw immediately.
  const qint64 since = activityDrawn_.isValid() ? activityDrawn_.elapsed() : interval;
  if (since >= interval) {
    renderActivityLog();
  } else {
    activityTimer_->start(int(interval - since));
  }
}

void MacHostServerPane::renderActivityLog() {
  if (!activityLog_->isExpanded()) return;
  // This draw covers whatever a pending timer was going to show. The clock restarts even when the
  // rows turn out unchanged, so reading and comparing the log is held to the interval too.
  activityTimer_->stop();
  activityDrawn_.start();
  auto rows = activityLogRows(server_.auditLog());
  if (rows == activity_) return;
  noEvents_->setVisible(rows.empty());
  // With three entries, rows 0 to 2 are filled and the rest of the pool is hidden.
  for (std::size_t i = 0; i < activityRows_.size(); ++i) {
    auto [time, message] = activityRows_[i];
    const bool shown = i < rows.size();
    time->parentWidget()->setVisible(shown);
    if (!shown) continue;
    time->setText(qs(services_.timeOfDay(rows[i].timestamp)));
    message->setText(qs(rows[i].message));
  }
  activity_ = std::move(rows);
}

}  // namespace pellimor
