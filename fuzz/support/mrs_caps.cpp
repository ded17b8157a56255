// Linked into the fuzz targets that can reach the ".mrs" reader: smaller
// caps keep each input quick.
#include "rules/mrs_reader.hpp"

namespace {
const bool caps_lowered = (vesk::rules::set_mrs_cap_shift(8), true);
}
