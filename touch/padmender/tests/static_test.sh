#!/bin/sh
# padmender must be one statically linked program.
info=$(file -L "$BIN_DIR/padmender") || exit 1
echo "$info"
case "$info" in
  *"statically linked"*) exit 0 ;;
  *) exit 1 ;;
esac
