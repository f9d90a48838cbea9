// Writing the client defaults: the default NSDB host or port, and the
// loopback flag.
#include <fedfs.h>

#include <cstring>
#include <vector>

#include <syslog.h>

#include "platform/boundary.h"
#include "platform/log.h"
#include "platform/repository.h"
#include "settings/settings_values.h"

namespace fedfs::settings {
namespace {

// Changes the existing boolean "force_loopback", never creating it, with a
// fresh transaction for each attempt.  0 when written, -1 on failure.
int write_loopback(platform::repository &repo, platform::property_group &group,
		   bool flag)
{
	for (;;) {
		platform::transaction tx(repo);
		std::vector<platform::property_value> values{flag};
		if (!tx.start(group) ||
		    !tx.add_entry(platform::entry_action::change, "force_loopback",
				  platform::value_kind::boolean, std::move(values)))
			return -1;
		int committed = tx.commit();
		if (committed == 1)
			return 0;
		if (committed < 0)
			return -1;
		tx.reset();
		if (!repo.update_group(group))
			return -1;
	}
}

} // namespace
} // namespace fedfs::settings

using namespace fedfs;
using namespace fedfs::settings;

extern "C" {

int fedfs_set_default(const char *key, const char *value)
{
	return at_boundary(-1, -1, [&] {
		if (key == nullptr || value == nullptr)
			return -1;
		int result = -1;
		if (std::optional<client_service> cs = open_client_service()) {
			if (auto group = cs->repo.get_group(cs->svc, default_group)) {
				result = 0;
				if (std::strncmp(key, "hostname", 8) == 0)
					result = set_pg_value(cs->repo, *group,
							      "hostname", value);
				if (std::strncmp(key, "port", 4) == 0)
					result = set_pg_value(cs->repo, *group,
							      "port", value);
				std::string failure = platform::last_error_text();
				cs->repo.refresh_instance(platform::client_instance);
				if (result != 0)
					platform::log_message(
						LOG_WARNING,
						"FedFS failed to update default pg: %s\n",
						failure.c_str());
				return result;
			}
		}
		platform::log_message(LOG_WARNING,
				      "FedFS failed to update default pg: %s\n",
				      platform::last_error_text());
		return result;
	});
}

int fedfs_set_loopback(boolean_t flag)
{
	return at_boundary(-1, -1, [&] {
		int result = -1;
		if (std::optional<client_service> cs = open_client_service())
			if (auto group = cs->repo.get_group(cs->svc, default_group))
				result = write_loopback(cs->repo, *group,
							flag != B_FALSE);
		if (result != 0)
			platform::log_message(
				LOG_WARNING,
				"FedFS failed to write force_loopback property:%s\n",
				platform::last_error_text());
		return result;
	});
}

} // extern "C"
