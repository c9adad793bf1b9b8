// The reference polyhedra library: preparation of a reference slot from the
// built-in catalogue or from the custom reference file.
#pragma once

namespace korva {

// Fills slot `idw`: run mode (ish == 0) takes the number from `idl(idw)`,
// listing mode (ish > 0) takes catalogue number ish for slot 0.
void ideal_str(int ish);

}  // namespace korva
