#include "Pellimor/ui/shell/ShellTasks.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace pellimor {

void startMainTask(const boost::asio::any_io_executor& mainActor, boost::asio::awaitable<void> operation) {
  // The operations never throw towards their callers; a cancellation at
  // shutdown is the only way out, and nobody waits for it.
  boost::asio::co_spawn(mainActor, std::move(operation), [](std::exception_ptr) {});
}

}  // namespace pellimor
