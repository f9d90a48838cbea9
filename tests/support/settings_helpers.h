// SPDX-License-Identifier: MIT
// Small helpers for tests of the client settings: owning the records the
// settings functions hand out, setting an environment variable for a
// scope, and storing the replicas of an NSDB.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fedfs.h>

namespace fedfs::test {

struct info_release {
	void operator()(nsdb_info_t *info) const { fedfs_zorb_lookup_free(info); }
};
using owned_info = std::unique_ptr<nsdb_info_t, info_release>;

struct string_release {
	void operator()(char *s) const { std::free(s); }
};
using owned_string = std::unique_ptr<char, string_release>;

// A field as a value: nothing for NULL.
inline std::optional<std::string> field(const char *s)
{
	if (s == nullptr)
		return std::nullopt;
	return std::string(s);
}

// Sets (or, with nothing, unsets) an environment variable until the scope
// ends, then puts back what was there.
class scoped_env {
public:
	scoped_env(const char *name, std::optional<std::string> value) : name_(name)
	{
		if (const char *old = std::getenv(name))
			previous_ = old;
		if (value)
			setenv(name, value->c_str(), 1);
		else
			unsetenv(name);
	}
	~scoped_env()
	{
		if (previous_)
			setenv(name_.c_str(), previous_->c_str(), 1);
		else
			unsetenv(name_.c_str());
	}
	scoped_env(const scoped_env &) = delete;
	scoped_env &operator=(const scoped_env &) = delete;

private:
	std::string name_;
	std::optional<std::string> previous_;
};

// Stores the settings of the NSDB host:port with no credentials and the
// replicas, in order; false when the repository refused them.
inline bool store_replicas(const std::string &host, int port, std::vector<std::string> replicas)
{
	std::string binddn, nce;
	nsdb_info_t info{binddn.data(), nullptr, nce.data(), nullptr, nullptr};
	std::vector<char *> list;
	for (std::string &r : replicas)
		list.push_back(r.data());
	list.push_back(nullptr);
	nsdb_ext_info_t ext{list.data(), nullptr, nullptr, nullptr};
	return fedfs_zorb_update(host.c_str(), port, &info) == 0 &&
	       fedfs_zorb_ext_update(host.c_str(), port, &ext) == 0;
}

} // namespace fedfs::test
