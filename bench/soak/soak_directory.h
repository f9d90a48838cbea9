// SPDX-License-Identifier: MIT
// The directory of a soak run: a replicated pair of scripts/nsdb-server
// and, where the Kerberos tools are installed, a Kerberos NSDB whose
// client principal gets tickets of 20 s; their stored settings (in a
// repository of the run's own); their first FSNs, each with one FSL,
// seeded through nsdb_add and read back from every server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/soak/fsl_history.h"
#include "bench/soak/nsdb_settings.h"
#include "bench/soak/nsdb_target.h"
#include "bench/soak/server_states.h"
#include "bench/soak/soak_plan.h"
#include "tests/support/nsdb_server.h"
#include "tests/support/temp_dir.h"

namespace fedfs::soak {

// The client principal's longest ticket on the Kerberos NSDB.
inline constexpr int ticket_life_seconds = 20;

struct soak_directory {
	test::scoped_repository repository;
	test::temp_dir scratch; // the process's own ticket cache
	std::unique_ptr<test::nsdb_server> pair;
	std::unique_ptr<test::nsdb_server> kerberos;
	std::string kerberos_missing; // why there is none
	server_states pair_states{{"first server", "replica"}};
	server_states kerberos_states{{"Kerberos server"}};
	fsl_history pair_history, kerberos_history;
	nsdb_target pair_target, kerberos_target;
	std::vector<stored_nsdb> settings;
};

// Starts the servers, stores the settings and seeds the FSNs; throws
// std::runtime_error when the replicated pair cannot be had.
std::unique_ptr<soak_directory> set_up_directory(const soak_plan &plan);

} // namespace fedfs::soak
