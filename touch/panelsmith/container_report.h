#pragma once
// Loading a "KSZF" container into the context, and the report of the kzf-info option.

#include <string>

#include "panel_context.h"

namespace panelsmith {

// Records the path and loads the container into the context; 0 (with a verbose line) when the file
// cannot be read.
int ksl_load_image(PanelContext& ctx, const std::string& path);
// Prints what the container file names in the options says about itself; 1 on success.
int ksl_kzf_info(PanelContext& ctx, const PanelOptions& options);

}  // namespace panelsmith
