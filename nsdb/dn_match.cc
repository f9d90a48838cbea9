// SPDX-License-Identifier: MIT
#include "nsdb/dn_match.h"

#include <algorithm>
#include <vector>

#include "nsdb/ldap_walk.h"
#include "nsdb/uuid_key.h"

namespace fedfs::nsdb {
namespace {

// The DN's own parser rather than libldap's, which reports a failed
// allocation as a DN it cannot read: this one throws std::bad_alloc.

struct ava {
	std::string_view type;
	std::string value; // escapes decoded; a "#..." value as its hex text
	bool binary = false;
};

struct rdn {
	std::vector<ava> avas;
	std::size_t end; // just after its last byte that is not a space
};

int hex_digit(char c) noexcept
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = ascii_lower(c);
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool is_type_char(char c) noexcept
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '-' || c == '.' || c == '_';
}

bool is_separator(char c) noexcept { return c == ',' || c == ';' || c == '+'; }

class dn_reader {
public:
	explicit dn_reader(std::string_view text) : text_(text) {}

	// RDNs in the text's order, or false when the text is no DN.  The
	// string form of RFC 4514, read as leniently as RFC 2253 and RFC 1779
	// allow: spaces around the separators, ';' for ',', quoted values.
	bool read(std::vector<rdn> &out)
	{
		skip_spaces();
		if (at_end())
			return true;
		for (;;) {
			rdn r;
			for (;;) {
				ava a;
				if (!read_ava(a))
					return false;
				r.avas.push_back(std::move(a));
				if (at_end() || text_[at_] != '+')
					break;
				++at_;
			}
			r.end = value_end_;
			out.push_back(std::move(r));
			if (at_end())
				return true;
			if (text_[at_] != ',' && text_[at_] != ';')
				return false;
			++at_;
		}
	}

private:
	bool at_end() const noexcept { return at_ >= text_.size(); }
	void skip_spaces() noexcept
	{
		while (!at_end() && text_[at_] == ' ')
			++at_;
	}

	bool read_ava(ava &a)
	{
		skip_spaces();
		const std::size_t type_begin = at_;
		while (!at_end() && is_type_char(text_[at_]))
			++at_;
		a.type = text_.substr(type_begin, at_ - type_begin);
		skip_spaces();
		if (a.type.empty() || at_end() || text_[at_] != '=')
			return false;
		++at_;
		skip_spaces();
		if (!at_end() && text_[at_] == '#')
			return read_hex_value(a);
		if (!at_end() && text_[at_] == '"')
			return read_quoted_value(a);
		return read_string_value(a);
	}

	bool read_hex_value(ava &a)
	{
		a.binary = true;
		const std::size_t begin = ++at_;
		while (!at_end() && hex_digit(text_[at_]) >= 0)
			++at_;
		if (at_ == begin || (at_ - begin) % 2 != 0)
			return false;
		a.value.assign(text_.substr(begin, at_ - begin));
		for (char &c : a.value)
			c = ascii_lower(c);
		value_end_ = at_;
		skip_spaces();
		return at_end() || is_separator(text_[at_]);
	}

	bool read_quoted_value(ava &a)
	{
		++at_;
		while (!at_end() && text_[at_] != '"') {
			if (text_[at_] != '\\')
				a.value += text_[at_++];
			else if (!read_escape(a.value))
				return false;
		}
		if (at_end())
			return false;
		value_end_ = ++at_;
		skip_spaces();
		return at_end() || is_separator(text_[at_]);
	}

	// Up to an unescaped separator; unescaped trailing spaces are no part
	// of the value.
	bool read_string_value(ava &a)
	{
		std::size_t kept = 0; // the value's length up to its last significant byte
		value_end_ = at_;
		while (!at_end() && !is_separator(text_[at_])) {
			const char c = text_[at_];
			if (c == '\\') {
				if (!read_escape(a.value))
					return false;
				kept = a.value.size();
				value_end_ = at_;
				continue;
			}
			a.value += c;
			++at_;
			if (c != ' ') {
				kept = a.value.size();
				value_end_ = at_;
			}
		}
		a.value.resize(kept);
		return true;
	}

	// A backslash and the character it escapes, or two hex digits.
	bool read_escape(std::string &value)
	{
		++at_;
		if (at_end())
			return false;
		const int high = hex_digit(text_[at_]);
		if (high >= 0 && at_ + 1 < text_.size() && hex_digit(text_[at_ + 1]) >= 0) {
			value += static_cast<char>(high * 16 + hex_digit(text_[at_ + 1]));
			at_ += 2;
			return true;
		}
		value += text_[at_++];
		return true;
	}

	std::string_view text_;
	std::size_t at_ = 0;
	std::size_t value_end_ = 0; // of the value read last
};

// A value as caseIgnoreMatch compares it: no leading or trailing space,
// one space for each inner run, ASCII letters in lower case.
std::string folded(std::string_view value)
{
	std::string out;
	out.reserve(value.size());
	bool pending_space = false;
	for (char c : value) {
		if (c == ' ') {
			pending_space = !out.empty();
			continue;
		}
		if (pending_space)
			out += ' ';
		pending_space = false;
		out += ascii_lower(c);
	}
	return out;
}

bool same_ava(const ava &a, const ava &b)
{
	if (!same_attribute(a.type, b.type) || a.binary != b.binary)
		return false;
	return a.binary ? a.value == b.value : folded(a.value) == folded(b.value);
}

// The values of a multi-valued RDN in any order.
bool same_rdn(const rdn &a, const rdn &b)
{
	if (a.avas.size() != b.avas.size())
		return false;
	return std::all_of(a.avas.begin(), a.avas.end(), [&](const ava &x) {
		return std::any_of(b.avas.begin(), b.avas.end(),
				   [&](const ava &y) { return same_ava(x, y); });
	});
}

bool context_at(const std::vector<rdn> &dn, const std::vector<rdn> &context, std::size_t start)
{
	for (std::size_t i = 0; i < context.size(); ++i)
		if (!same_rdn(dn[start + i], context[i]))
			return false;
	return true;
}

} // namespace

std::optional<std::string> prefix_before_context(std::string_view dn, std::string_view context)
{
	std::vector<rdn> dn_rdns, context_rdns;
	if (!dn_reader(dn).read(dn_rdns) || !dn_reader(context).read(context_rdns) ||
	    context_rdns.size() > dn_rdns.size())
		return std::nullopt;
	const std::size_t last_place = dn_rdns.size() - context_rdns.size();
	std::optional<std::size_t> place;
	if (context_at(dn_rdns, context_rdns, last_place))
		place = last_place;
	for (std::size_t start = 0; !place && start < last_place; ++start)
		if (context_at(dn_rdns, context_rdns, start))
			place = start;
	if (!place)
		return std::nullopt;
	if (*place == 0)
		return std::string();
	return std::string(dn.substr(0, dn_rdns[*place - 1].end));
}

} // namespace fedfs::nsdb
