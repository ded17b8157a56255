// build_hosts: the "hosts" map checked and turned into the resolver's
// HostsTable.
#pragma once

#include "config/raw_sections.hpp"
#include "dns/hosts.hpp"

namespace vesk::config {

// build_hosts takes the entries in file order. A one-string value is an
// address or an alias (trimmed; an alias contains ".", no "*" or "+", and is
// a valid DNS name after IDNA); a list holds addresses only, untrimmed.
// "*." keys become "+." and a "+." key also answers its base name. Fails
// for bad values, alias cycles and, in strict mode, for entries without
// values and keys that give no pattern (otherwise those are skipped with a
// warning, target vesk_config::dns_parser). No map: an empty table.
ConfigResult<dns::HostsTable> build_hosts(const RawMap<HostsValue>* hosts, bool strict);

}  // namespace vesk::config
