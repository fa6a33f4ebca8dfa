#pragma once

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zanvo {

/// Bounds the connections of one listening port that have not finished
/// admission (TCP accepted, not yet a session), so that idle or stalled
/// connections cannot use up the host's descriptors and memory or keep
/// genuine viewers out:
/// - one source (`addressGroup`) holds at most `perSource` at once; a further
///   one is refused;
/// - below `startDropping` in all, every newcomer is taken;
/// - from there on, each newcomer costs one connection with a probability
///   rising linearly from `dropRateAtStart` to 1 at `hardLimit`, so that the
///   total never passes `hardLimit`. The connection that goes is, where one
///   can be spared, an older one of a source that holds more than the
///   newcomer's and either holds two or more or has kept this one waiting
///   past `displaceableAfter`; otherwise it is the newcomer.
/// A flood therefore makes room for newcomers from other sources instead of
/// keeping them out: a source's extra connections give way at once, and its
/// only one once it has stalled long enough that no honest handshake would
/// still be running. The owner says which connections may be ended (not one
/// whose approval is on screen, nor one whose TLS is up). A value; its owner
/// serialises access.
class PendingAdmissionLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t perSource = 4;
  static constexpr std::size_t startDropping = 10;
  static constexpr double dropRateAtStart = 0.3;
  static constexpr std::size_t hardLimit = 64;
  static constexpr std::chrono::seconds displaceableAfter{2};

  enum class Verdict {
    admitted,
    /// The newcomer's source holds `perSource` already.
    sourceBusy,
    /// Dropped at random between `startDropping` and `hardLimit`.
    dropped,
    /// `hardLimit` is reached and nothing can be spared.
    full,
  };
  struct Decision {
    Verdict verdict = Verdict::admitted;
    /// When admitted: the connection to end to make room, if any.
    std::optional<boost::uuids::uuid> displaced;
  };

  /// The probability that a newcomer costs a connection with `pending`
  /// connections waiting: 0 below `startDropping`, 1 from `hardLimit` on.
  static double dropProbability(std::size_t pending);

  /// Decides about a newcomer from `source` at `now`; `draw` is uniform in
  /// [0, 1) and `mayEnd` tells whether a held connection may be ended.
  /// Changes nothing: `enter` the newcomer and `leave` the displaced one
  /// when acting on it.
  Decision consider(const std::string& source, Clock::time_point now, double draw,
                    const std::function<bool(const boost::uuids::uuid&)>& mayEnd) const;

  void enter(const boost::uuids::uuid& id, const std::string& source, Clock::time_point now);
  /// Forgets `id`; nothing when it is not held.
  void leave(const boost::uuids::uuid& id);
  void clear();

  std::size_t pending() const { return held_.size(); }
  std::size_t heldBy(const std::string& source) const;

 private:
  struct Held {
    std::string source;
    Clock::time_point since;
  };
  std::map<boost::uuids::uuid, Held> held_;
  std::map<std::string, std::size_t, std::less<>> countBySource_;
};

}  // namespace zanvo
