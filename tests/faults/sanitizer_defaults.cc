// SPDX-License-Identifier: MIT
// Under AddressSanitizer, a fault program aborts on the first error even
// when ASAN_OPTIONS does not say so.  The sweep tells a crash inside
// libldap (which some of its failed allocations cause, and which the sweep
// skips) from a fault of ours by the child's signal; with ASan's default
// exit status of 1 instead, every such run would read as a death of the
// sweep.  ASAN_OPTIONS still overrides these defaults.
#if defined(__SANITIZE_ADDRESS__)
#define FEDFS_FAULTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FEDFS_FAULTS_UNDER_ASAN 1
#endif
#endif

#ifdef FEDFS_FAULTS_UNDER_ASAN
extern "C" const char *__asan_default_options()
{
	return "abort_on_error=1:detect_leaks=1";
}
#endif
