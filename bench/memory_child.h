// The child process of the memory benchmark: a fresh process that
// resolves every FSN of a list once, then reports its peak resident memory.
//
//   fedfs_bench --memory-child library|raw HOST PORT NCE FSN_FILE
//
// "library" resolves with nsdb_lookup_ext on one kept session, which fills
// the lookup cache; "raw" sends the same searches with ldap_search_ext_s and
// keeps nothing.  The report on standard output is one "name value" line
// each:
//
//   peak_kib    peak resident memory at the end (VmHWM)
//   resolved    resolutions that found the FSN's two FSLs
//   entries     lookup-cache entries alive at the end (0 for raw)
//   seconds     wall time of the resolutions
#pragma once

namespace fedfs::bench {

inline constexpr const char *memory_child_flag = "--memory-child";

// argv holds the arguments after the flag.  Returns the exit status.
int memory_child_main(int argc, char **argv);

} // namespace fedfs::bench
