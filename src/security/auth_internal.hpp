// The authentication manager's clock, replaceable so tests can move time without waiting.
#pragma once

#include <cstdint>

namespace qz {

using AuthClock = uint64_t (*)();

// Seconds since the Unix epoch, from the installed clock or the system's.
uint64_t auth_now() noexcept;
// Installs `clock` for every manager; null restores the system clock.
void set_auth_clock(AuthClock clock) noexcept;

}  // namespace qz
