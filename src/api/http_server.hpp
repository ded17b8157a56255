// The control API's HTTP server: accepts TCP connections and serves each in
// a task of its own. A connection that opens with the HTTP/2 connection
// preface is served over HTTP/2 without TLS (h2c, prior knowledge); any
// other speaks HTTP/1.1 with keep-alive, and a WebSocket request whose
// route answers with a session is upgraded (RFC 6455).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/router.hpp"

namespace vesk::api {

// serve_http serves `acceptor` (bound and listening) with `router` until
// accepting fails for a reason that retrying cannot mend (the socket is
// closed or not listening); it then returns the error text. Failed
// connections and passing accept failures (a peer gone before the accept,
// descriptors exhausted) are handled inside. Cancelling it cancels every
// connection task and waits for them.
boost::asio::awaitable<std::string> serve_http(boost::asio::ip::tcp::acceptor acceptor,
                                               std::shared_ptr<const Router> router);

// serve_connection: one accepted connection, HTTP/1.1 or h2c; returns when
// the peer has gone or the connection failed.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

namespace detail {
// The h2c side, given the socket and the bytes already read (the preface).
boost::asio::awaitable<void> serve_h2c(boost::asio::ip::tcp::socket socket, std::string received,
                                       std::shared_ptr<const Router> router);
}  // namespace detail

}  // namespace vesk::api
