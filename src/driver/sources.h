// The structure sources of the structure loop, shared with the pipeline
// that reads, measures and writes the structures.
#pragma once

namespace korva {

// At the start of a path run the temporary structure file; otherwise the
// real source, and the %select search.
void select_source();

// Reads the next structure block into the run state (`refc`, `q0`, `eq`,
// `fixp`), numbers it and normalises it; false at the end of the
// structures. `ic` is the line of the central atom in a block (0: none).
bool read_structure(int ic);

}  // namespace korva
