// SPDX-License-Identifier: MIT
// The clock in seconds that the result caches age their entries by.  Tests
// replace it to set the time without sleeping.
#pragma once

#include <ctime>

namespace fedfs::platform {

using clock_source = std::time_t (*)();

// Seconds from time(2), or from the installed source.
std::time_t current_time() noexcept;

// Installs a source (nullptr restores time(2)) and returns the previous one.
clock_source set_clock_source(clock_source source) noexcept;

} // namespace fedfs::platform
