// HostLookup: the resolver's lookup of one host name, as the outbounds that
// hold a resolver of their own (a DIRECT with its own DNS servers) call it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/outbound/dial_context.hpp"

namespace vesk::dns {

class HostLookup {
 public:
  virtual ~HostLookup() = default;

  // lookup: every address of `host` in the resolver's order; an empty list
  // when the name has none (an outcome, not an error); an I/O error when no
  // upstream gave a usable answer. Whatever it dials runs with `ctx`.
  // Cancellation throws boost::system::system_error (operation_aborted).
  virtual boost::asio::awaitable<std::expected<std::vector<common::IpAddr>, common::IoError>> lookup(
      common::DialContext& ctx, std::string host) = 0;
};

using HostLookupPtr = std::shared_ptr<HostLookup>;

}  // namespace vesk::dns
