#pragma once
// padforge: identifies a touchpad controller behind a hidraw node and runs the command words given
// after the node path: register reads and writes, versions, CRCs, the report descriptor, sensor
// frames, resets and firmware updates.

#include <cstdio>

#include "clock.h"
#include "hidraw_io.h"

namespace lumetra {

inline constexpr const char* kToolName = "Lumetra Touchpad Utility";
inline constexpr const char* kToolVersion = "v0.0.6";

// The whole program; `main` builds the real hidraw and clock and calls this. Exit status 0 when no
// node path is given or the node cannot be opened, 1 once the commands ran. `passLimit` ends the
// endless commands after that many passes (0: never); only tests set it.
int run(int argc, char** argv, touch::HidrawIo& io, touch::Clock& clock, std::FILE* out = stdout,
        std::FILE* err = stderr, int passLimit = 0);

}  // namespace lumetra
