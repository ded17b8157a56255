// The health probe: one HTTP(S) GET of a test URL through an outbound,
// timed from the start of the dial until the status line has passed its
// check, and recorded in the outbound's HealthState (the delay, or 0 on any
// failure). At most kProbePermits probes run their network part at once in
// the whole process, whoever started them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.hpp"
#include "common/outbound/outbound.hpp"
#include "common/short_text.hpp"
#include "proxy/group/probe_http.hpp"

namespace vesk::proxy {

inline constexpr std::size_t kProbePermits = 32;

// probe_semaphore: the process-wide limit, created on first use.
common::Semaphore& probe_semaphore();

struct ProbeOutcome {
  enum class Kind { Success, Timeout, Failure };
  Kind kind = Kind::Failure;
  // Success: 1..65535 milliseconds; 0 otherwise (what is recorded).
  std::uint16_t delay = 0;
  // Failure: the reason ("dial: ...", "unexpected status 204", ...).
  std::string failure;

  bool ok() const noexcept { return kind == Kind::Success; }
};

// ProbeOptions: what the caller may add to the TLS defaults. Empty for every
// caller of the running system; tests that serve HTTPS under their own CA
// pass that CA here.
struct ProbeOptions {
  std::vector<std::string> additional_roots;  // DER
};

// probe_test_roots: trust anchors (one DER certificate each) that tests add
// for test URLs served under a test CA. Only the test support library
// defines it (tests/support/probe_test_roots.cpp); the program has no
// definition, so the weak reference is null there and a probe trusts
// nothing but the built-in roots and ProbeOptions. No setting or API route
// reaches it.
[[gnu::weak]] std::vector<std::string> probe_test_roots();

// delay_millis: whole milliseconds of `elapsed`, capped at 65535 and at least 1.
std::uint16_t delay_millis(std::chrono::steady_clock::duration elapsed) noexcept;

// http_probe_exchange dials `url` through `outbound` (metadata of inbound
// Tunnel, so groups do not count it as use), wraps TLS for https, sends the
// GET and judges the status line. The failure text on error.
boost::asio::awaitable<std::expected<void, std::string>> http_probe_exchange(common::OutboundProxyPtr outbound,
                                                                             TestUrl url, ExpectedStatus expected,
                                                                             ProbeOptions options = {});

// url_delay_probe waits for a probe permit (outside the time-out and the
// delay), runs the exchange under `timeout`, logs, and records the outcome
// in outbound->health(). Without roots in `options` it takes
// probe_test_roots() when that is defined. A probe cancelled while it waits for its permit
// records nothing.
boost::asio::awaitable<ProbeOutcome> url_delay_probe(common::OutboundProxyPtr outbound, std::string test_url,
                                                     std::optional<std::string> expected_status,
                                                     std::chrono::steady_clock::duration timeout,
                                                     ProbeOptions options = {});

using MemberProbeResult = std::pair<std::string, ProbeOutcome>;

// member_probe_future: url_delay_probe of `member`, yielding its name beside
// the outcome.
boost::asio::awaitable<MemberProbeResult> member_probe_future(std::string name,
                                                              std::chrono::steady_clock::duration timeout,
                                                              common::OutboundProxyPtr member,
                                                              common::ShortText test_url,
                                                              std::optional<common::ShortText> expected_status);

using NamedMember = std::pair<std::string, common::OutboundProxyPtr>;

// probe_members probes every member, starting them in list order with at
// most `limit` in flight (the next starts when one ends), and returns the
// results in completion order. Cancelling it cancels the probes in flight.
boost::asio::awaitable<std::vector<MemberProbeResult>> probe_members(
    std::vector<NamedMember> members, common::ShortText test_url, std::optional<common::ShortText> expected_status,
    std::chrono::steady_clock::duration timeout, std::size_t limit);

}  // namespace vesk::proxy
