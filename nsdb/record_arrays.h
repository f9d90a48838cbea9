// SPDX-License-Identifier: MIT
// Owning helpers for the public record arrays (nce_entry, nsdb_entry): the
// release of a record and of an array, a growing array that hands out a
// malloc'ed C array, and the deep copy the result caches take in and out.
#pragma once

#include <array>
#include <cstdlib>
#include <memory>
#include <new>

#include "fedfs.h"
#include "platform/alloc_fault.h"
#include "platform/c_handles.h"

namespace fedfs::nsdb {

// The string fields of each record, in the order a deep copy fills them.
template <class Record>
struct record_fields;

template <>
struct record_fields<nce_entry> {
	static constexpr std::array<char *nce_entry::*, 3> members{
		&nce_entry::context, &nce_entry::prefix, &nce_entry::dn};
};

template <>
struct record_fields<nsdb_entry> {
	static constexpr std::array<char *nsdb_entry::*, 5> members{
		&nsdb_entry::host, &nsdb_entry::fsluuid, &nsdb_entry::path,
		&nsdb_entry::share, &nsdb_entry::annotations};
};

// Releases a record with its strings; NULL does nothing.
template <class Record>
void release_record(Record *record) noexcept
{
	if (record == nullptr)
		return;
	for (auto member : record_fields<Record>::members)
		std::free(record->*member);
	std::free(record);
}

// Releases the first count records of an array (none when count <= 0),
// then the array itself; NULL does nothing.
template <class Record>
void release_records(int count, Record **array) noexcept
{
	if (array == nullptr)
		return;
	for (int i = 0; i < count; ++i)
		release_record(array[i]);
	std::free(array);
}

template <class Record>
using unique_record = std::unique_ptr<Record, c_release<release_record<Record>>>;

// A zero-filled malloc'ed record; throws std::bad_alloc.
template <class Record>
unique_record<Record> new_record()
{
	return unique_record<Record>(calloc_array<Record>(1));
}

// Gives a field of a record its new malloc'ed text, releasing the old.
inline void replace_field(char *&field, char *text) noexcept
{
	std::free(field);
	field = text;
}

// Owns an array of count records handed over from C, e.g. by another
// function of the library, and releases it when it goes.
template <class Record>
class owned_records {
public:
	owned_records(int count, Record **array) noexcept : count_(count), array_(array) {}
	~owned_records() { release_records(count_, array_); }
	owned_records(const owned_records &) = delete;
	owned_records &operator=(const owned_records &) = delete;

	int count() const noexcept { return count_; }
	Record **get() const noexcept { return array_; }

private:
	int count_;
	Record **array_;
};

// A malloc'ed array of record pointers that grows one record at a time and
// owns what it holds until release() hands it out.  The array is always a
// valid allocation, also while it holds no record.
template <class Record>
class record_array {
public:
	explicit record_array(std::size_t capacity = 0)
		: slots_(calloc_array<Record *>(capacity)),
		  capacity_(capacity == 0 ? 1 : capacity)
	{
	}
	~record_array() { release_records(count_, slots_); }
	record_array(const record_array &) = delete;
	record_array &operator=(const record_array &) = delete;

	void push_back(unique_record<Record> record)
	{
		if (static_cast<std::size_t>(count_) == capacity_)
			grow();
		slots_[count_++] = record.release();
	}

	int count() const noexcept { return count_; }

	// Hands the array and its records to the caller.
	Record **release() noexcept
	{
		Record **out = slots_;
		slots_ = nullptr;
		count_ = 0;
		return out;
	}

private:
	void grow()
	{
		std::size_t larger = capacity_ * 2;
		void *p = platform::allocation_fails()
				  ? nullptr
				  : std::realloc(slots_, larger * sizeof(Record *));
		if (p == nullptr)
			throw std::bad_alloc();
		slots_ = static_cast<Record **>(p);
		capacity_ = larger;
	}

	Record **slots_;
	std::size_t capacity_;
	int count_ = 0;
};

// A deep copy of count records: a new zero-filled array of count pointers
// (a valid empty allocation when count <= 0) and a new record for each, each
// present field copied and each NULL field left NULL.  NULL when memory is
// exhausted or a record to copy is missing; nothing is left allocated then.
template <class Record>
Record **copy_records(int count, Record *const *records) noexcept
{
	if (count > 0 && records == nullptr)
		return nullptr;
	try {
		record_array<Record> copy(count > 0 ? static_cast<std::size_t>(count) : 0);
		for (int i = 0; i < count; ++i) {
			if (records[i] == nullptr)
				return nullptr;
			auto record = new_record<Record>();
			for (auto member : record_fields<Record>::members)
				record.get()->*member = dup_cstr_or_null(records[i]->*member);
			copy.push_back(std::move(record));
		}
		return copy.release();
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

} // namespace fedfs::nsdb
