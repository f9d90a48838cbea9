// SPDX-License-Identifier: MIT
#include "platform/repository_error.h"
#include "platform/repository_vfs.h"

#include <cstdarg>
#include <cstdio>

namespace fedfs::platform {
namespace {

// Per thread and trivially destructible: nothing runs at thread or process
// exit.
constinit thread_local repository_error last_code = repository_error::none;
constinit thread_local char last_text[1024] = "no error";
// The standard text of last_code when that is the text recorded, else
// nullptr (last_text holds it): a read records not_found for every
// property it looks for and does not find, and most of those texts are
// never asked for.
constinit thread_local const char *last_standard = nullptr;

const char *standard_text(repository_error code) noexcept
{
	switch (code) {
	case repository_error::none:
		return "no error";
	case repository_error::not_found:
		return "entity not found";
	case repository_error::exists:
		return "entity already exists";
	case repository_error::deleted:
		return "entity has been deleted";
	case repository_error::invalid_argument:
		return "invalid argument";
	case repository_error::not_set:
		return "transaction not started";
	case repository_error::type_mismatch:
		return "property holds no value of the requested kind";
	case repository_error::access_denied:
		return "repository access denied";
	case repository_error::backend:
		return "repository database failure";
	case repository_error::no_memory:
		return "repository out of memory";
	}
	return "unknown repository failure";
}

} // namespace

repository_error last_error() noexcept { return last_code; }

const char *last_error_text() noexcept
{
	return last_standard != nullptr ? last_standard : last_text;
}

void set_repository_error(repository_error code) noexcept
{
	last_code = code;
	last_standard = standard_text(code);
}

void set_repository_error(repository_error code, const char *format, ...) noexcept
{
	last_code = code;
	last_standard = nullptr;
	va_list ap;
	va_start(ap, format);
	std::vsnprintf(last_text, sizeof last_text, format, ap);
	va_end(ap);
}

void record_sqlite_failure(sqlite3 *db, const char *what) noexcept
{
	// SQLite failed because a file beside the repository was refused:
	// the refusal, recorded then, says why.
	if (take_side_file_refusal())
		return;
	// Told apart so that a reader does not take exhausted memory for a
	// setting that is not there.
	bool no_memory = db == nullptr || sqlite3_errcode(db) == SQLITE_NOMEM;
	set_repository_error(no_memory ? repository_error::no_memory : repository_error::backend,
			     "repository database failure (%s): %s", what,
			     db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

bool execute(sqlite3 *db, const char *sql) noexcept
{
	if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
		return true;
	record_sqlite_failure(db, sql);
	return false;
}

} // namespace fedfs::platform
