#pragma once
// The update action: identify the controller, check that the container fits it, decide what needs
// writing, write the configuration (with a recovery copy on generation A) and the firmware, and
// restart the controller; generation C takes a "KZF2" container and its own three passes.

#include <string>

#include "containers.h"
#include "panel_context.h"

namespace panelsmith {

// 0 failure, 1 written (or restarted), 2 nothing to write (no_force found everything current).
int ksl_update(PanelContext& ctx, const PanelOptions& options);
// 0 mismatch, 1 the container's firmware is newer (or the device's revision is 0xFFF), 2 the device's
// firmware is the same or newer.
int ksl_check_version(PanelContext& ctx, const PanelOptions& options, const SystemInfo& info, const KzfChunk& fw);
// Programs a chunk under a name; without a chunk, the container's chunk of `kind` (none: success).
int ksl_program_named_chunk(PanelContext& ctx, const char* name, std::uint32_t kind, std::uint32_t flags,
                            const KzfChunk* chunk);
// Erase, program and checksum passes of a "KZF2" container. 1 on success.
int ksl_program_kzf2(PanelContext& ctx, const Kzf2Image& image);

}  // namespace panelsmith
