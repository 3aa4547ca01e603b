#pragma once
// The touch tools' opens of paths that someone else could have prepared: the project's checked open.

#include "checked_open/checked_open.h"

namespace touch {

using checked_open::create_regular_file;
using checked_open::open_checked;
using checked_open::PathKind;

}  // namespace touch
