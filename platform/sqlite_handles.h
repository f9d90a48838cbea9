// SPDX-License-Identifier: MIT
// Owning handles for SQLite, and statements prepared with their values
// bound as parameters (SQL text is never assembled from values).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "platform/c_handles.h"

namespace fedfs::platform {

inline void close_sqlite(sqlite3 *db) noexcept { sqlite3_close_v2(db); }
inline void finalize_statement(sqlite3_stmt *st) noexcept
{
	sqlite3_finalize(st);
}

using unique_sqlite = std::unique_ptr<sqlite3, c_release<close_sqlite>>;
using unique_stmt =
	std::unique_ptr<sqlite3_stmt, c_release<finalize_statement>>;

// Records an SQLite failure of db as the repository's last failure.
void record_sqlite_failure(sqlite3 *db, const char *what) noexcept;

inline bool bind_value(sqlite3_stmt *st, int index, std::string_view text)
{
	return sqlite3_bind_text64(st, index, text.data(), text.size(),
				   SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

inline bool bind_value(sqlite3_stmt *st, int index, std::int64_t number)
{
	return sqlite3_bind_int64(st, index, number) == SQLITE_OK;
}

// Prepares sql and binds args to its parameters ?1, ?2, ... in order.
// nullptr on failure, recorded as the last failure.
template <class... Args>
unique_stmt prepare(sqlite3 *db, const char *sql, const Args &...args)
{
	sqlite3_stmt *raw = nullptr;
	if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
		record_sqlite_failure(db, "prepare");
		return nullptr;
	}
	unique_stmt st(raw);
	int index = 0;
	bool bound = (bind_value(raw, ++index, args) && ...);
	if (!bound) {
		record_sqlite_failure(db, "bind");
		return nullptr;
	}
	return st;
}

// Text of a column as a string (empty for NULL).
inline std::string column_string(sqlite3_stmt *st, int column)
{
	const auto *text = sqlite3_column_text(st, column);
	if (text == nullptr)
		return {};
	return std::string(reinterpret_cast<const char *>(text),
			   static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

// Runs a statement without parameters or results (BEGIN, COMMIT, ...).
bool execute(sqlite3 *db, const char *sql) noexcept;

// Ends an open transaction without writing; keeps the recorded failure.
inline void rollback(sqlite3 *db) noexcept
{
	sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

} // namespace fedfs::platform
