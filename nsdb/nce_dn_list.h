// SPDX-License-Identifier: MIT
// The DNs of the NCEs a resolution searches below, in their order.  The
// usual one or two are kept in place, so that a resolution whose NCEs come
// from the NCE cache allocates nothing for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fedfs::nsdb {

class nce_dn_list {
public:
	nce_dn_list() = default;
	nce_dn_list(const nce_dn_list &) = delete;
	nce_dn_list &operator=(const nce_dn_list &) = delete;

	// Appends a DN, cut at a NUL byte as a C string is.  Throws
	// std::bad_alloc.
	void push_back(std::string_view dn)
	{
		dn = dn.substr(0, dn.find('\0'));
		// Once one DN went to the heap, the later ones follow it there,
		// so that the order stays.
		if (more_.empty() && count_ < starts_.size() && dn.size() < text_.size() - used_) {
			dn.copy(text_.data() + used_, dn.size());
			text_[used_ + dn.size()] = '\0';
			starts_[count_++] = static_cast<std::uint16_t>(used_);
			used_ += dn.size() + 1;
			return;
		}
		more_.emplace_back(dn);
	}

	std::size_t size() const noexcept { return count_ + more_.size(); }

	// The i-th DN, with its terminator.
	const char *operator[](std::size_t i) const noexcept
	{
		return i < count_ ? text_.data() + starts_[i] : more_[i - count_].c_str();
	}

private:
	std::array<char, 256> text_;
	std::array<std::uint16_t, 4> starts_;
	std::size_t used_ = 0;
	std::size_t count_ = 0;
	std::vector<std::string> more_;
};

} // namespace fedfs::nsdb
