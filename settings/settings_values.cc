// SPDX-License-Identifier: MIT
#include "settings/settings_values.h"

#include <new>

#include "platform/repository_error.h"
#include "settings/zorb_group_name.h"

namespace fedfs::settings {
namespace {

using platform::property_value;
using platform::value_kind;

// Values on their way into a transaction entry; they may be secrets, so
// what is left of them is wiped, also when building them runs out of memory.
struct entry_values {
	std::vector<property_value> values;
	~entry_values() { platform::wipe_values(values); }
};

bool add_property(platform::transaction &tx, const property_write &p)
{
	entry_values pending;
	value_kind kind = value_kind::string;
	if (const bool *flag = std::get_if<bool>(&p.value)) {
		kind = value_kind::boolean;
		pending.values.emplace_back(*flag);
	} else {
		const auto &strings = std::get<std::vector<std::string_view>>(p.value);
		pending.values.reserve(strings.size());
		for (std::string_view s : strings)
			pending.values.emplace_back(std::in_place_type<std::string>, s);
	}
	return tx.add_entry(p.action, p.name, kind, std::move(pending.values));
}

// The refresh that a failed write still requests, keeping the failure
// that the caller reports.
void refresh_keeping_failure(platform::repository &repo)
{
	platform::repository_error code = platform::last_error();
	std::string text = platform::last_error_text();
	repo.refresh_instance(platform::client_instance);
	platform::set_repository_error(code, "%s", text.c_str());
}

} // namespace

unique_cstr get_pg_value(platform::repository &repo,
			 const platform::property_group &group,
			 std::string_view name) noexcept
{
	try {
		std::optional<platform::property> prop =
			repo.get_property(group, name);
		if (!prop)
			return nullptr;
		const std::string *value = prop->first_string();
		if (value == nullptr)
			return nullptr;
		return unique_cstr(dup_cstr(*value));
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

bool group_holds_nsdb(platform::repository &repo, const platform::property_group &group,
		      std::string_view host, int port)
{
	std::optional<platform::property> stored_host = repo.get_property(group, "hostname");
	std::optional<platform::property> stored_port = repo.get_property(group, "port");
	const std::string *h = stored_host ? stored_host->first_string() : nullptr;
	const std::string *p = stored_port ? stored_port->first_string() : nullptr;
	if (holds_nsdb(h, p, host, port))
		return true;
	platform::set_repository_error(
		platform::repository_error::exists,
		"the group holds the settings of another NSDB, %s:%s; delete them first "
		"(fedfs_zorb_delete, or fedfs settings delete, with that host and port)",
		h != nullptr ? h->c_str() : "", p != nullptr ? p->c_str() : "");
	return false;
}

std::optional<client_service> open_client_service(platform::when_absent absent)
{
	std::optional<platform::repository> repo = platform::repository::open_kept(absent);
	if (!repo)
		return std::nullopt;
	std::optional<platform::service> svc =
		repo->decode_instance(platform::client_instance);
	if (!svc)
		return std::nullopt;
	return client_service{std::move(*repo), *svc};
}

write_outcome write_group(client_service &cs, const group_write &w)
{
	platform::repository &repo = cs.repo;
	std::optional<platform::property_group> group =
		repo.get_group(cs.svc, w.group);
	bool adding = false;
	if (!group) {
		if (w.add_with_type.empty() ||
		    platform::last_error() != platform::repository_error::not_found)
			return write_outcome::no_group;
		group.emplace();
		group->name = w.group;
		group->type = w.add_with_type;
		adding = true;
	}

	auto not_written = [&] {
		if (w.refresh)
			refresh_keeping_failure(repo);
		return write_outcome::not_written;
	};
	platform::transaction tx(repo);
	for (;;) {
		if (!adding && w.may_write && !w.may_write(repo, *group))
			return write_outcome::no_group;
		if (adding ? !tx.start_new(cs.svc, *group) : !tx.start(*group))
			return adding ? write_outcome::no_group : not_written();
		if (w.refresh)
			tx.refresh_on_commit(cs.svc);
		for (const property_write &p : w.properties)
			if (!add_property(tx, p))
				return not_written();
		int committed = tx.commit();
		if (committed == 1)
			return write_outcome::written;
		if (committed < 0)
			return not_written();
		// Another writer changed the group, or added it, since the
		// start: catch up and make the transaction again.
		tx.reset();
		if (adding) {
			group = repo.get_group(cs.svc, w.group);
			adding = false;
			if (!group)
				return not_written();
		} else if (!repo.update_group(*group)) {
			return not_written();
		}
	}
}

} // namespace fedfs::settings
