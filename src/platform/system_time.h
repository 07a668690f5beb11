#pragma once
// Per-platform reading of the system clock behind `systemClock()`.
//
// Thread safety: may be called from any thread.

#include "platform/clock.h"

namespace tavrune::platform::detail {

// Current UTC time in 100-ns ticks since 1601-01-01 (0 if the clock cannot be read that far).
[[nodiscard]] SystemTime readSystemTime();

}  // namespace tavrune::platform::detail
