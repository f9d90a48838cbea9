// SPDX-License-Identifier: MIT
#include "tests/support/hostile_nsdb.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include <strings.h>
#include <lber.h>
#include <ldap.h>
#include <poll.h>
#include <unistd.h>

#include "tests/support/ber_wire.h"

namespace fedfs::test {
namespace {

constexpr std::string_view paged_results_oid = LDAP_CONTROL_PAGEDRESULTS;

// What the answers of one connection are written into, sent in large
// pieces; once the peer is gone every write is dropped.
class answer_stream {
public:
	answer_stream(int fd, int stop) : fd_(fd), stop_(stop) {}
	~answer_stream() { flush(); }

	bool alive() const { return alive_; }

	// Appends one message made by fill(ber), an open BerElement.
	template <class Fill>
	void message(Fill &&fill)
	{
		if (!alive_)
			return;
		BerElement *ber = ber_alloc_t(LBER_USE_DER);
		if (ber == nullptr)
			throw std::bad_alloc();
		fill(ber);
		berval *flat = nullptr;
		if (ber_flatten(ber, &flat) == 0) {
			buffer_.insert(buffer_.end(), flat->bv_val, flat->bv_val + flat->bv_len);
			ber_bvfree(flat);
		}
		ber_free(ber, 1);
		if (buffer_.size() >= (256u << 10))
			flush();
	}

	void flush()
	{
		if (alive_ && !buffer_.empty())
			alive_ = send_all(fd_, stop_, buffer_.data(), buffer_.size());
		buffer_.clear();
	}

private:
	int fd_;
	int stop_;
	bool alive_ = true;
	std::vector<char> buffer_;
};

struct attribute {
	std::string type;
	std::vector<std::string> values;
};

void write_entry(answer_stream &out, ber_int_t id, const std::string &dn,
		 const std::vector<attribute> &attributes)
{
	out.message([&](BerElement *ber) {
		ber_printf(ber, "{it{s{", id, LDAP_RES_SEARCH_ENTRY, dn.c_str());
		for (const attribute &a : attributes) {
			ber_printf(ber, "{s[", a.type.c_str());
			for (const std::string &v : a.values)
				ber_printf(ber, "o", v.data(), static_cast<ber_len_t>(v.size()));
			ber_printf(ber, "]}");
		}
		ber_printf(ber, "}}}");
	});
}

// A search's end; with a paging cookie when cookie is not NULL (an empty
// one ends the paging).
void write_done(answer_stream &out, ber_int_t id, const std::string *cookie)
{
	berval value{0, nullptr};
	BerElement *control = nullptr;
	if (cookie != nullptr) {
		control = ber_alloc_t(LBER_USE_DER);
		berval c{cookie->size(), const_cast<char *>(cookie->data())};
		ber_printf(control, "{iO}", 0, &c);
		ber_flatten2(control, &value, 0);
	}
	out.message([&](BerElement *ber) {
		ber_printf(ber, "{it{ess}", id, LDAP_RES_SEARCH_RESULT, LDAP_SUCCESS, "", "");
		if (cookie != nullptr)
			ber_printf(ber, "t{{sO}}", LDAP_TAG_CONTROLS, paged_results_oid.data(), &value);
		ber_printf(ber, "}");
	});
	if (control != nullptr)
		ber_free(control, 1);
}

std::string numbered_uuid(long i, int kind)
{
	char text[40];
	std::snprintf(text, sizeof text, "%08lx-%04x-4000-8000-%012lx",
		      static_cast<unsigned long>(i), kind, static_cast<unsigned long>(i));
	return text;
}

// The parts of a search request that choose its answer.
struct search_asked {
	std::string base;
	int scope = 0;
	std::string filter_value; // of an equality filter, else ""
	std::vector<std::string> attrs;
};

bool read_search(BerElement *ber, search_asked &s)
{
	berval base{0, nullptr};
	ber_int_t scope = 0, deref = 0, size = 0, time = 0;
	int types_only = 0;
	if (ber_scanf(ber, "{miiiib", &base, &scope, &deref, &size, &time, &types_only) ==
	    LBER_ERROR)
		return false;
	s.base.assign(base.bv_val, base.bv_len);
	s.scope = scope;
	ber_len_t length = 0;
	if (ber_peek_tag(ber, &length) == LDAP_FILTER_EQUALITY) {
		berval type{0, nullptr}, value{0, nullptr};
		if (ber_scanf(ber, "{mm}", &type, &value) == LBER_ERROR)
			return false;
		s.filter_value.assign(value.bv_val, value.bv_len);
	} else if (ber_scanf(ber, "x") == LBER_ERROR) {
		return false;
	}
	char **attrs = nullptr;
	if (ber_scanf(ber, "{v}", &attrs) == LBER_ERROR)
		return false;
	for (char **a = attrs; a != nullptr && *a != nullptr; ++a)
		s.attrs.emplace_back(*a);
	ber_memvfree(reinterpret_cast<void **>(attrs));
	return true;
}

} // namespace

hostile_nsdb::hostile_nsdb(hostile_answers answers) : answers_(std::move(answers))
{
	port_ = listener_.port();
	thread_ = std::thread([this] { serve(); });
}

hostile_nsdb::~hostile_nsdb()
{
	listener_.stop();
	thread_.join();
	for (std::thread &t : connections_)
		t.join();
}

void hostile_nsdb::serve()
{
	for (int connection; (connection = listener_.next_connection()) >= 0;) {
		std::lock_guard guard(lock_);
		connections_.emplace_back([this, connection] {
			answer(connection);
			close(connection);
		});
	}
}

void hostile_nsdb::answer(int connection)
{
	const hostile_answers &a = answers_;
	answer_stream out(connection, listener_.stop_fd());
	std::vector<unsigned char> message;
	long page = 0;
	while (out.alive() && read_ldap_message(connection, listener_.stop_fd(), message)) {
		berval bytes{message.size(), reinterpret_cast<char *>(message.data())};
		BerElement *ber = ber_init(&bytes);
		if (ber == nullptr)
			return;
		ber_int_t id = 0;
		ber_len_t length = 0;
		ber_tag_t op = LBER_ERROR;
		if (ber_scanf(ber, "{i", &id) != LBER_ERROR)
			op = ber_peek_tag(ber, &length);
		search_asked s;
		const bool search = op == LDAP_REQ_SEARCH && read_search(ber, s);
		ber_free(ber, 1);
		if (op == LDAP_REQ_UNBIND || op == LBER_ERROR)
			return;
		if (op == LDAP_REQ_BIND || op == LDAP_REQ_EXTENDED) {
			const ber_tag_t reply = op == LDAP_REQ_BIND ? LDAP_RES_BIND : LDAP_RES_EXTENDED;
			out.message([&](BerElement *b) {
				ber_printf(b, "{it{ess}}", id, reply, LDAP_SUCCESS, "", "");
			});
			out.flush();
			continue;
		}
		if (!search)
			continue; // an abandon, say: nothing to answer
		++searches_;
		if (a.search_delay_ms > 0) {
			pollfd stop{listener_.stop_fd(), POLLIN, 0};
			if (poll(&stop, 1, a.search_delay_ms) != 0)
				return;
		}
		const std::string &context = a.naming_contexts.front();
		const std::string nce = "ou=fedfs," + context;
		if (s.scope == LDAP_SCOPE_BASE && s.base.empty()) {
			// The root entry's attributes asked for, as a server answers.
			std::vector<attribute> root;
			for (const std::string &asked : s.attrs)
				if (strcasecmp(asked.c_str(), "namingContexts") == 0)
					root.push_back({"namingContexts", a.naming_contexts});
				else if (strcasecmp(asked.c_str(), "supportedControl") == 0 && a.paged)
					root.push_back(
						{"supportedControl", {std::string(paged_results_oid)}});
			write_entry(out, id, "", root);
			write_done(out, id, nullptr);
		} else if (s.scope == LDAP_SCOPE_BASE) {
			attribute dns{"fedfsNceDN", {"ou=fedfs," + s.base}};
			for (int i = 1; i < a.nce_values; ++i)
				dns.values.push_back("ou=fedfs-" + std::to_string(i) + "," + s.base);
			write_entry(out, id, s.base,
				    {{"objectClass", {"fedfsNsdbContainerInfo"}}, dns});
			write_done(out, id, nullptr);
		} else if (s.attrs.size() == 1 && s.attrs[0] == "fedfsFsnUuid") {
			// A page of a listing, or the whole of it without paging.
			const long first = a.same_page ? 0 : page * a.fsns_per_page;
			for (int i = 0; i < a.fsns_per_page; ++i) {
				const std::string uuid = numbered_uuid(first + i, 0x0f5e);
				write_entry(out, id, "fedfsFsnUuid=" + uuid + "," + nce,
					    {{"fedfsFsnUuid", {uuid}}});
			}
			++page;
			const std::string next =
				a.same_page ? std::string("again")
					    : (a.pages > 0 && page >= a.pages ? std::string()
									     : "page-" + std::to_string(page));
			write_done(out, id, a.paged ? &next : nullptr);
		} else {
			for (int f = 0; f < a.fsls && out.alive(); ++f) {
				const std::string fsl = numbered_uuid(f, 0x0f51);
				std::vector<attribute> attrs{
					{"fedfsFslUuid", {fsl}},
					{"fedfsFslHost", {"fs" + std::to_string(f) + ".example.net"}},
					{"fedfsNfsURI",
					 {"nfs://fs" + std::to_string(f) + ".example.net/export/" +
					  std::to_string(f)}}};
				for (int n = 0; n < a.annotation_attributes; ++n) {
					attribute note{"fedfsAnnotation", {}};
					for (int v = 0; v < a.annotation_values; ++v)
						note.values.push_back("note-" + std::to_string(n));
					attrs.push_back(std::move(note));
				}
				if (a.big_value > 0)
					attrs.push_back({"fedfsAnnotation", {std::string(a.big_value, 'x')}});
				write_entry(out, id,
					    "fedfsFslUuid=" + fsl + ",fedfsFsnUuid=" + s.filter_value + "," +
						    nce,
					    attrs);
			}
			write_done(out, id, nullptr);
		}
		out.flush();
	}
}

} // namespace fedfs::test
