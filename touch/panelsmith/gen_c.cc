#include "identify.h"

namespace panelsmith {

// Generation C is not supported yet: its probe step fails and the probe goes on.
int ksl_k5350_probe(PanelContext&, SystemInfo*, const std::uint8_t*) { return 0; }

int load_generation_c_ops(PanelContext&, Operations&) { return 0; }

}  // namespace panelsmith
