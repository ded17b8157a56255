// GET /dns/query: one name resolved through the system's own DNS and shown
// in the style of DNS-over-HTTPS JSON answers. A and AAAA go through the
// running resolver as connections do (hosts, cache, policy, fallback
// filter); every other type is one raw question to the upstream groups the
// resolver would pick, and the whole response is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "dns/message.hpp"

namespace vesk::api {

// DnsQueryParams: the query string.
struct DnsQueryParams {
  std::string name;
  std::optional<std::string> type;  // default "A"
};

// parse_query_type: the type of one of the 35 accepted names ("A", "AAAA",
// "ANAME", ... "TSIG", "ANY") or "*" (ANY), after ASCII upper-casing.
std::optional<dns::RecordType> parse_query_type(std::string_view text);

// DnsJsonRecord: one record of the answer document.
struct DnsJsonRecord {
  std::uint32_t ttl = 0;
  std::string data;
  std::string name;
  std::uint16_t type = 0;
};

// DnsQueryAnswer: the answer document. A new one says Status 0, RD and RA.
struct DnsQueryAnswer {
  std::uint16_t status = 0;
  bool tc = false;
  bool rd = true;
  bool ra = true;
  bool ad = false;
  bool cd = false;
  std::string question_name;  // as received
  std::uint16_t question_type = 0;
  std::vector<DnsJsonRecord> answer;
  std::vector<DnsJsonRecord> authority;
  std::vector<DnsJsonRecord> additional;
};

// json_record: the record's TTL, data text, fully qualified owner and type.
DnsJsonRecord json_record(const dns::Record& record);

// fill_from_response takes the response code, the flags TC, RD, RA, AD, CD
// and the three record sections of `response`.
void fill_from_response(DnsQueryAnswer& answer, const dns::Message& response);

// write_dns_query_answer appends the document, keys in byte order, the
// record sections only when not empty.
void write_dns_query_answer(std::string& out, const DnsQueryAnswer& answer);

// dns_query (GET /dns/query): 500 "DNS section is disabled" when the stored
// document has no "dns" section or "enable" is not true (before anything
// else); 400 "invalid query type"; A and AAAA: the addresses of that family
// (TTL 60, owner as received) through the resolver's lookup, and without
// any, Status 3 when the name does not exist, 2 when the lookup failed, 0
// when the name has no such address; other types: 500 "DNS query failed"
// for a name that is no DNS name or when every group tried failed. Answers
// 200 otherwise.
boost::asio::awaitable<ApiResponse> dns_query(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
