/*
 * Builds the JSON object for one Metadata value by assigning its keys one after another, with
 * small helpers for optional addresses and for text lists.
 */
#include "common/metadata_json.hpp"

#include <nlohmann/json.hpp>

namespace vesk::common {
namespace {

nlohmann::ordered_json ip_or_null(const std::optional<IpAddr>& ip) {
  if (!ip) return nullptr;
  return ip->to_string();
}

nlohmann::ordered_json text_list(const std::vector<ShortText>& list) {
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  auto arr = nlohmann::ordered_json::array();
  for (const ShortText& t : list) arr.push_back(t.str());
  return arr;
}

}  // namespace

nlohmann::ordered_json metadata_to_json(const Metadata& m) {
  // ordered_json keeps insertion order, so moving an assignment below moves its key in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["network"] = fmt_network(m.network);
  j["type"] = serialised_inbound_type(m.type);
  j["sourceIP"] = ip_or_null(m.sourceIP);
  j["destinationIP"] = ip_or_null(m.destinationIP);
  j["sourcePort"] = m.sourcePort;
  j["destinationPort"] = m.destinationPort;
  j["host"] = m.host.str();
  j["dnsMode"] = fmt_dns_mode(m.dnsMode);
  j["process"] = m.process.str();
  j["processPath"] = m.processPath.str();
  // The test is for presence, so a uid of 0 is written as 0, not null.
  j["uid"] = m.uid ? nlohmann::ordered_json(*m.uid) : nlohmann::ordered_json(nullptr);
  if (m.dscp) j["dscp"] = *m.dscp;
  j["sourceGeoIP"] = text_list(m.sourceGeoIP);
  j["destinationGeoIP"] = text_list(m.destinationGeoIP);
  j["sniffHost"] = m.sniffHost.str();
  j["inboundName"] = m.inboundName.str();
  j["inboundPort"] = m.inboundPort;
  if (m.inboundUser) j["inboundUser"] = m.inboundUser->str();
  j["specialProxy"] = m.specialProxy.str();
  return j;
}

}  // namespace vesk::common
