#include "settings/settings_values.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/alloc_fault.h"

namespace fedfs::settings {

using platform::entry_action;
using platform::property_value;
using platform::value_kind;

char *copy_or_null(std::string_view text) noexcept
{
	auto *p = platform::allocation_fails()
			  ? nullptr
			  : static_cast<char *>(std::malloc(text.size() + 1));
	if (p == nullptr)
		return nullptr;
	if (!text.empty())
		std::memcpy(p, text.data(), text.size());
	p[text.size()] = '\0';
	return p;
}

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
		return unique_cstr(copy_or_null(*value));
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

int set_pg_value(platform::repository &repo, platform::property_group &group,
		 std::string_view name, std::string_view value)
{
	// Decided once: a retry keeps changing (or creating) the property.
	entry_action action = repo.get_property(group, name)
				      ? entry_action::change
				      : entry_action::create;
	platform::transaction tx(repo);
	for (;;) {
		std::vector<property_value> values;
		values.emplace_back(std::in_place_type<std::string>, value);
		if (!tx.start(group) ||
		    !tx.add_entry(action, name, value_kind::string,
				  std::move(values)))
			return -1;
		int committed = tx.commit();
		if (committed == 1)
			return 0;
		if (committed < 0)
			return -1;
		// The group changed since the start: catch up and try again.
		tx.reset();
		if (!repo.update_group(group))
			return -1;
	}
}

std::optional<client_service> open_client_service()
{
	std::optional<platform::repository> repo = platform::repository::open();
	if (!repo)
		return std::nullopt;
	std::optional<platform::service> svc =
		repo->decode_instance(platform::client_instance);
	if (!svc)
		return std::nullopt;
	return client_service{std::move(*repo), *svc};
}

} // namespace fedfs::settings
