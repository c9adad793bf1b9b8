// The run driver: program start, header, options, problem definition, the
// structure loop and the report files.
#pragma once

#include <string_view>

#include "state/cominfo.h"

namespace korva {

// The whole program; returns the exit status.
int csm_korva(int argc, char** argv);

// Blanks a final four-character extension `ext` of a file name (case
// significant; a name shorter than four characters is looked at in its
// first four columns). Returns whether it was there.
bool drop_extension(FileName& name, std::string_view ext);

// Sets the run defaults that precede the header of the input file.
void set_defaults();

// Applies the option word in `opt` (an option line, or "+N" for the listing).
void options();

// Lists the catalogue shapes for n vertices (0: every count) on standard output.
void listing(int n);

// The structure loop, from the choice of the structure source to the last
// structure; `metal` is the position of the central atom among the atom
// lines of a structure block (0: none).
void main_loop(int metal);

}  // namespace korva
