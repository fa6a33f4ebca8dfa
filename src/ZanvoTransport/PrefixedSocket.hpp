#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace zanvo {

/// A TCP socket whose first reads return bytes that were received before it
/// was handed over: the surplus of a clear-text negotiation (VeNCrypt) that
/// already belongs to the TLS layer above. Used as the next layer of an
/// `asio::ssl::stream`.
class PrefixedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  PrefixedSocket(boost::asio::ip::tcp::socket socket, Bytes prefix)
      : socket_(std::move(socket)), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto initiation = [this](auto handler, const MutableBuffers& target) {
      if (prefix_.empty()) {
        socket_.async_read_some(target, std::move(handler));
        return;
      }
      const std::size_t n = boost::asio::buffer_copy(target, boost::asio::buffer(prefix_));
      prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(n));
      auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
      boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
    };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(initiation, token,
                                                                                             buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  Bytes prefix_;
};

}  // namespace zanvo
