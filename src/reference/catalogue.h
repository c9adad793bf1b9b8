// Internals of the reference polyhedra library: the catalogue of built-in
// shapes, the work parameters of ideal_str, the builders and the coordinate
// tables. Layers are numbered l = -1 (bottom), 0 (middle), +1 (top) and are
// stored at index l + 1; every other index keeps the program's numbering.
// The work storage of the library (the work parameters below and the point
// arrays of the builders) is touched by the main thread only, which prepares
// every slot and lists the catalogue; the worker threads only read filled
// slots.
#pragma once

namespace korva::reflib {

inline constexpr double DEG = 0.017453292519943295;  // degrees to radians

// Where a catalogue shape takes its coordinates from.
enum class Src { layers, ringcap, inline_, table };

// Test-mode rescaling of a shape: op '/' divides, '*' multiplies by f, ' ' none.
struct TestScale {
  char op;
  double f;
};

// One catalogue shape. `par` holds, by source: layers: NLS(-1), NLS(0),
// NLS(+1), IR1(-1), IR1(0); ring-and-cap: IJH(1..5); inline: the inline
// shape number 1..8; stored table: the table number 1..27.
struct Shape {
  int nl;
  int k;
  const char* code;
  const char* sim;
  const char* desc;
  Src src;
  int par[5];
  bool caps;         // layers: caps on both outer layers
  int trunc;         // layers: truncation after the layer builder (-1, 0, +1)
  int gone[3][2];    // layers: vertices (l, j) left out; j = 0 ends the list
  TestScale ts;
};

inline constexpr int NSHAPES = 92;
extern const Shape catalogue[NSHAPES];

// The catalogue shape K for nl vertices, or nullptr. `nl_held` tells whether
// the catalogue has shapes for nl at all.
const Shape* find_shape(int nl, int k, bool& nl_held);

// Work parameters of ideal_str, reset at every call.
struct Work {
  bool GEN;           // a builder produces the coordinates
  bool JOH;           // the ring-and-cap builder instead of the layer builder
  int TRUNC;          // 0, or -1 / +1: the two cuts of the truncation builder
  int CODE;           // stored table 1..27, 0 none
  int NLS[3];         // vertices per layer
  int IR1[3];         // turn per layer in half steps
  bool CFT[3];        // cap vertex beyond the layer
  int MLG[3][61];     // times vertex j of layer l is written
  int IJH[6];         // ring-and-cap: ring size, second ring, upper cap, lower cap, turn
  double PM[4];       // centre left by the builders
};

extern Work work;

// Puts the work parameters back to their reset values.
void reset_work();

// Catalogue selection for slot idw: texts, coordinate source, inline
// coordinates. Sets found_ideal / nl_found false for a shape not held.
const Shape* select_shape(int k);

// Builders: write their points into rows 1.. of slot idw and return the count.
int layer_builder();
int ringcap_builder();
int truncation_builder(int n);

// Functions of the layer builder over the first vertex of layer l.
double dstx(int l);
double dxp2(int l);
double dlp2(int l1, int l2);

// Writes rows 1..nl + 1 of slot idw from inline shape i (1..8) / stored table k.
void fill_inline(int i);
void fill_stored(int k);

// A stored table held as data: its rows (vertices, then the centre).
struct StoredTable {
  const double (*rows)[3];
  int n;
};

// Stored table k; tables 25 and 27 are made by rule and have no rows here.
StoredTable stored_table(int k);

// Inline shapes held as numbers.
extern const double in_spy_5[6][3];
extern const float in_coc_7[8][3];
extern const float in_ctpr_7[8][3];
extern const float in_tdd_8[9][3];
extern const double in_jgbf_8[9][3];
extern const double in_jtctpr_9[10][3];

// Steps 1-5 of the slot preparation: texts, coordinates and the test-mode
// rescaling of slot idw for catalogue number K (0: the custom reference file).
// Returns the catalogue shape, or nullptr for a custom or missing shape.
const Shape* fill_slot(int K);

// The custom reader: the next reference entry of unit 52 into slot idw.
void read_custom();

// Rebuilds dcr(idw) as the listing line for catalogue number K.
void listing_line(int K);

// The geometry check of a filled slot.
bool valid_slot();

}  // namespace korva::reflib
