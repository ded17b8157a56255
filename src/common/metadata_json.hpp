// The control API's JSON form of Metadata. Kept apart from metadata.hpp so
// that only the API and its tests pull in the JSON library.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/metadata.hpp"

namespace vesk::common {

// metadata_to_json: the object the control API writes under "metadata":
// keys in field order; "type" uses the serialised names ("Http", "Https");
// absent addresses and uid are null; "dscp" and "inboundUser" are left out
// when absent; the internal marks are never written. Texts are copied as
// they are: a caller dumping the object must handle bytes that are not
// UTF-8 (nlohmann's dump throws on them by default).
nlohmann::ordered_json metadata_to_json(const Metadata& m);

}  // namespace vesk::common
