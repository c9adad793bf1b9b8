#pragma once

namespace korva {

// Builds the topology label `tpl` and the point labels `ep`, `eq` (without
// element symbols) and `ef` from `nl`, `mt`, `m` and `ilbl`.
void get_topology();

}  // namespace korva
