// SPDX-License-Identifier: MIT
// Leaks outside this project, for LeakSanitizer builds of the command:
// Cyrus SASL's DIGEST-MD5 plugin (2.1.28) keeps the prompts it made when a
// SASL bind gives up at its interaction, as the library's second bind does
// on a server that refuses anonymous binds.  The function is only read by
// LeakSanitizer; other builds never call it.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
	return "leak:libdigestmd5.so\n";
}
