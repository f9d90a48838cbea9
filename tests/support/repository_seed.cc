// SPDX-License-Identifier: MIT
#include "tests/support/repository_seed.h"

#include <stdexcept>

namespace fedfs::test {

using namespace fedfs::platform;

settings::client_service open_client()
{
	std::optional<settings::client_service> cs = settings::open_client_service();
	if (!cs)
		throw std::runtime_error(last_error_text());
	return std::move(*cs);
}

void seed_group(const std::string &name, const std::string &type,
		const std::vector<seeded_property> &properties)
{
	auto [repo, svc] = open_client();
	if (auto old = repo.get_group(svc, name))
		repo.delete_group(*old);
	auto group = repo.add_group(svc, name, type, 0);
	if (!group)
		throw std::runtime_error(last_error_text());
	transaction tx(repo);
	tx.start(*group);
	for (const auto &[prop, value] : properties) {
		value_kind kind = std::holds_alternative<bool>(value)
					  ? value_kind::boolean
					  : value_kind::string;
		tx.add_entry(entry_action::create, prop, kind, {value});
	}
	if (tx.commit() != 1)
		throw std::runtime_error(last_error_text());
}

std::optional<property> stored_property(const std::string &group,
					const std::string &name)
{
	return read_property(client_instance, group, name);
}

} // namespace fedfs::test
