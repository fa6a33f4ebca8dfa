/*
 * Keeps the held connections by id next to a running count per source, and decides from both
 * whether a newcomer gets in and which held connection makes room. The decision leaves the books
 * as they are, so the owner has to enter and leave accordingly before it asks about the next
 * newcomer; otherwise both are judged against the same total.
 */
#include "ZanvoTransport/host/PendingAdmissionLimit.hpp"

namespace zanvo {

double PendingAdmissionLimit::dropProbability(std::size_t pending) {
  if (pending < startDropping) return 0;
  if (pending >= hardLimit) return 1;
  // Reached only with 10 to 63 pending, where the span is 54: 37 pending give 0.3 + 0.7 * 27 / 54
  // = 0.65.
  const double span = static_cast<double>(hardLimit - startDropping);
  return dropRateAtStart + (1 - dropRateAtStart) * static_cast<double>(pending - startDropping) / span;
}

std::size_t PendingAdmissionLimit::heldBy(const std::string& source) const {
  const auto found = countBySource_.find(source);
  return found == countBySource_.end() ? 0 : found->second;
}

PendingAdmissionLimit::Decision PendingAdmissionLimit::consider(
    const std::string& source, Clock::time_point now, double draw,
    const std::function<bool(const boost::uuids::uuid&)>& mayEnd) const {
  const std::size_t held = heldBy(source);
  if (held >= perSource) return {Verdict::sourceBusy, std::nullopt};
  if (draw >= dropProbability(held_.size())) return {Verdict::admitted, std::nullopt};
  // One connection goes. The busiest source that holds more than the
  // newcomer's gives up its oldest one that may be spared.
  std::optional<boost::uuids::uuid> victim;
  std::size_t victimCount = 0;
  Clock::time_point victimSince;
  for (const auto& [id, entry] : held_) {
    const std::size_t count = heldBy(entry.source);
    if (count <= held) continue;
    // A count of 1 gets this far only when the newcomer's source holds none, as the count must
    // exceed `held`.
    if (count < 2 && now - entry.since < displaceableAfter) continue;
    const bool better = !victim || count > victimCount || (count == victimCount && entry.since < victimSince);
    if (!better || (mayEnd && !mayEnd(id))) continue;
    victim = id;
    victimCount = count;
    victimSince = entry.since;
  }
  if (victim) return {Verdict::admitted, victim};
  return {held_.size() >= hardLimit ? Verdict::full : Verdict::dropped, std::nullopt};
}

void PendingAdmissionLimit::enter(const boost::uuids::uuid& id, const std::string& source, Clock::time_point now) {
  // A repeated id must not raise the count, since `leave` lowers it only once.
  if (!held_.emplace(id, Held{source, now}).second) return;
  ++countBySource_[source];
}

void PendingAdmissionLimit::leave(const boost::uuids::uuid& id) {
  const auto found = held_.find(id);
  if (found == held_.end()) return;
  const auto count = countBySource_.find(found->second.source);
  // Counts that reach zero are erased, so the map holds no sources without a connection.
  if (count != countBySource_.end() && --count->second == 0) countBySource_.erase(count);
  held_.erase(found);
}

void PendingAdmissionLimit::clear() {
  held_.clear();
  countBySource_.clear();
}

}  // namespace zanvo
