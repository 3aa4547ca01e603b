/*
 * Prints the identifiers held in a firmware container, trying the KZF2 reader first and otherwise
 * loading the file into ctx.image, reading its chunks and freeing it.
 */
#include "container_report.h"

#include <cstring>

namespace panelsmith {

int ksl_load_image(PanelContext& ctx, const std::string& path) {
  // Any path the system takes: a longer one cut short would name another file or none.
  ctx.image_path = path;
  // An opener set in ctx.ops takes precedence over image_open.
  ctx.image = ctx.ops.image_open ? ctx.ops.image_open(path) : image_open(path);
  if (!ctx.image) {
    ctx.layer().verbose_print("Parse input file error");
    return 0;
  }
  return 1;
}

int ksl_kzf_info(PanelContext& ctx, const PanelOptions& options) {
  i2cdiscovery::Layer& layer = ctx.layer();
  Kzf2Image kzf2;
  // A file that reads as KZF2 ends here with 1, even if it has no INFO chunk, and ctx.image is
  // left untouched.
  if (kzf2_read(options.file_path, &kzf2)) {
    for (const Kzf2Chunk& chunk : kzf2_chunks(kzf2)) {
      if (std::strcmp(chunk.fourcc, "INFO") != 0) continue;
      // Going byte by byte needs no terminating zero, and a percent sign in the data is not taken
      // as a format.
      for (std::uint8_t c : chunk.data) layer.print("%c", c);
      layer.print("\n");
    }
    return 1;
  }
  if (!ksl_load_image(ctx, options.file_path)) return 0;
  KzfChunk chunk;
  if (image_get_chunk(ctx.image.get(), kChunkFirmware, &chunk)) layer.print("FW id: 0x%08x\n", chunk.version);
  if (image_get_chunk(ctx.image.get(), kChunkConfig, &chunk)) {
    // Without the valid flag the stored version is ignored and 0x0 is printed.
    layer.print("Config id: 0x%x\n", (chunk.attributes & kAttrConfigIdValid) ? chunk.version : 0);
  }
  // A failed free returns 0 even though the ids are already printed.
  if (!image_free(ctx.image)) {
    layer.verbose_print("Close input file error");
    return 0;
  }
  return 1;
}

}  // namespace panelsmith
