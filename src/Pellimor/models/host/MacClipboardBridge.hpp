#pragma once

#include "Pellimor/models/host/Pasteboard.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pellimor {

/// Connects the pasteboard to a session: reports new local text to a
/// callback, and writes text from the other side without reporting it back.
///
/// The pasteboard is polled by its change count (every 0.5 s unless told
/// otherwise). Text already there when polling starts is never reported;
/// several changes within one cycle are reported once; content that is not
/// text, or is empty text, is absorbed silently.
///
/// Confined to the main actor (the executor given at construction).
class MacClipboardBridge {
 public:
  MacClipboardBridge(boost::asio::any_io_executor mainActor, std::shared_ptr<Pasteboard> pasteboard,
                     std::chrono::steady_clock::duration pollInterval = std::chrono::milliseconds(500));
  ~MacClipboardBridge();
  MacClipboardBridge(const MacClipboardBridge&) = delete;
  MacClipboardBridge& operator=(const MacClipboardBridge&) = delete;

  /// Starts polling (replacing a poll already running); `onChange` receives
  /// each new text, never empty.
  void start(std::function<void(const std::string&)> onChange);
  /// Stops polling; safe when not polling.
  void stop();
  /// Puts `text` on the pasteboard; the next poll does not report it.
  void writeText(const std::string& text);

  bool isPolling() const { return pollTask_.isRunning(); }

 private:
  static boost::asio::awaitable<void> poll(std::weak_ptr<MacClipboardBridge*> bridge,
                                           std::function<void(const std::string&)> onChange,
                                           std::chrono::steady_clock::duration interval);
  void check(const std::function<void(const std::string&)>& onChange);

  boost::asio::any_io_executor mainActor_;
  std::shared_ptr<Pasteboard> pasteboard_;
  std::chrono::steady_clock::duration pollInterval_;
  std::shared_ptr<MacClipboardBridge*> alive_;
  zanvo::Task pollTask_;
  int64_t lastObservedChangeCount_;
};

}  // namespace pellimor
