#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pellimor {

/// Starts an operation of a model as a new task on the main actor, which
/// the view neither keeps nor cancels: the operations' own guards make a
/// repeated click harmless, and they report failures in their models.
void startMainTask(const boost::asio::any_io_executor& mainActor, boost::asio::awaitable<void> operation);

}  // namespace pellimor
