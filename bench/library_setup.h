// The library's settings and log for a benchmark run.
#pragma once

namespace fedfs::bench {

// Stores the settings of both NSDBs in the repository (FEDFS_REPOSITORY)
// and sends the library's log to standard error.  False when a setting
// cannot be written.
bool prepare_library();

// Shows the first few lines the library logs on standard error.
void send_library_log_to_stderr();

// How many lines the library has logged so far.
long library_log_lines();

} // namespace fedfs::bench
