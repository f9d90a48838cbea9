// SPDX-License-Identifier: MIT
// fedfs settings store: the connection settings of an NSDB, merged field by
// field with what is stored (only the fields given change, --clear-FIELD
// removes one), checked before anything is written and, with --check, by a
// bind with what is being stored.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tool.h"

namespace fedfs::tool {

struct store_request {
	std::string nce;
	std::string security; // empty: as stored (none for a new NSDB)
	std::string tls_mode; // "port" or "ldaps"; empty: as stored
	std::string cafile;
	std::vector<std::string> replicas; // the whole new list
	std::string sasl_mech;
	std::string keytab;
	std::string principal;
	bool clear_binddn = false;
	bool clear_password = false;
	bool clear_nce = false;
	bool clear_cafile = false;
	bool clear_replicas = false;
	bool clear_sasl_mech = false;
	bool clear_keytab = false;
	bool clear_principal = false;
	bool check = false; // --check: bind with the new settings, or store nothing
};

// The options of `settings store`.
void add_store_options(CLI::App &store, store_request &request);

void store_settings(const global_options &options, const store_request &request);

} // namespace fedfs::tool
