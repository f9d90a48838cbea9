// NSDB queries: the NCEs of an NSDB, the resolution of an FSN, the FSNs
// below a DN.
#include <cstdio>
#include <memory>
#include <new>

#include "args.h"
#include "commands.h"
#include "fsl_records.h"
#include "library_log.h"
#include "nfs4_locations.h"
#include "nsdb.h"
#include "output.h"
#include "server_limits.h"

namespace fedfs::tool {
namespace {

struct release_fsns {
	int count = 0;
	void operator()(char **list) const noexcept { free_fsns(count, list); }
};

void list_the_nces(const global_options &options)
{
	const nsdb_target nsdb = choose_nsdb(options);
	const bind_identity identity = given_identity(options);
	nce_list nces;
	if (wants_kept_session(options)) {
		kept_session session(nsdb, identity, options.timeout);
		list_nsdb_nces(nsdb, &session, nces);
	} else {
		list_nsdb_nces(nsdb, nullptr, nces);
	}

	if (options.json) {
		json list = json::array();
		for (int i = 0; i < nces.count; ++i)
			list.push_back({{"dn", json_or_null(nces.entries[i]->dn)},
					{"prefix", json_or_null(nces.entries[i]->prefix)},
					{"context", json_or_null(nces.entries[i]->context)}});
		print_json({{"nsdb", nsdb.text()}, {"nces", list}});
		return;
	}
	text_table table({"NCE", "PREFIX", "NAMING CONTEXT"});
	for (int i = 0; i < nces.count; ++i)
		table.add({text_or_dash(nces.entries[i]->dn), text_or_dash(nces.entries[i]->prefix),
			   text_or_dash(nces.entries[i]->context)});
	table.print();
}

struct resolve_request {
	std::string fsn;
	std::string type = "all";
	bool summary = false;
};

int location_type(const std::string &name)
{
	return name == "nfs" ? 1 : name == "smb" ? 2 : 0;
}

// The referral summary of the NFS locations among the records.
void print_summary(const fsl_records &records, bool as_json)
{
	std::vector<location_spec> specs;
	for (int i = 0; i < records.count(); ++i)
		if (records[i].host != nullptr && records[i].path != nullptr)
			specs.push_back({{records[i].host}, records[i].path});
	if (specs.empty())
		throw operation_failed("the FSN has no NFS location to summarise");
	owned_locations locations;
	owned_locations::build(locations, "/", specs);
	if (as_json) {
		print_json(locations_json(*locations));
		return;
	}
	std::fflush(stdout);
	print_referral_summary(locations.get());
	std::fflush(stdout);
}

void resolve(const global_options &options, const resolve_request &request)
{
	check_uuid(request.fsn, "FSN");
	const nsdb_target nsdb = choose_nsdb(options);
	const int type = location_type(request.type);
	fsl_records records;
	std::string refused; // a referral the resolution refused
	const bind_identity identity = given_identity(options);
	auto resolve_on_session = [&] {
		kept_session session(nsdb, identity, options.timeout);
		nsdb_entry **out = nullptr;
		int count = 0;
		int rc = nsdb_lookup_ext(session.get(), session.timeout(), request.fsn.c_str(),
					 type, &count, &out);
		records.reset(out, count);
		if (rc == LDAP_NO_MEMORY)
			throw std::bad_alloc();
		if (stopped_by_a_limit(rc))
			throw operation_failed(limit_message(nsdb, "the resolution of the FSN " +
								     request.fsn, rc));
		if (rc != 0)
			throw operation_failed("resolving the FSN " + request.fsn + " on " +
					       nsdb.text() + " failed: " + ldap_reason(rc));
	};
	if (wants_kept_session(options)) {
		resolve_on_session();
	} else {
		nsdb_entry **out = nullptr;
		library_log log;
		int count = nsdb_lookup(nsdb.host.c_str(), nsdb.port, request.fsn.c_str(), type, &out);
		log.stop();
		records.reset(out, count);
		if (count < 0)
			throw operation_failed(no_connection(nsdb, log));
		refused = log.reason("nsdb_lookup: ");
		// No location tells nothing of why: ask again on a session of
		// our own, whose search code names a limit that stopped it.
		if (count == 0 && refused.empty())
			resolve_on_session();
	}
	if (records.count() == 0)
		throw operation_failed("the FSN " + request.fsn + " has no " +
				       (type == 0 ? std::string() : request.type + " ") +
				       "locations on " + nsdb.text() + refused);

	if (request.summary) {
		print_summary(records, options.json);
	} else if (options.json) {
		print_json({{"nsdb", nsdb.text()},
			    {"fsn", request.fsn},
			    {"type", request.type},
			    {"locations", fsl_json(records)}});
	} else {
		print_fsl_table(records);
	}
}

void list_the_fsns(const global_options &options, const std::string &base_option)
{
	const nsdb_target nsdb = choose_nsdb(options);
	char **list = nullptr;
	int count = 0;
	std::string base = base_option;
	int stop_code = 0;
	const bind_identity identity = given_identity(options);
	auto list_on_session = [&] {
		kept_session session(nsdb, identity, options.timeout);
		if (base.empty())
			base = default_nce(nsdb, &session, "--base");
		int rc = list_fsns_ext(session.get(), base.c_str(), &count, &list);
		if (rc == LDAP_NO_MEMORY)
			throw std::bad_alloc();
		if (rc != 0 && !stopped_by_a_limit(rc))
			throw operation_failed("listing the FSNs below " + base + " on " +
					       nsdb.text() + " failed: " + ldap_reason(rc));
		stop_code = rc;
	};
	if (wants_kept_session(options)) {
		list_on_session();
	} else {
		if (base.empty())
			base = default_nce(nsdb, nullptr, "--base");
		library_log log;
		count = list_fsns(nsdb.host.c_str(), nsdb.port, base.c_str(), &list);
		log.stop();
		if (count < 0) {
			// -1 tells nothing of why: ask again on a session of our
			// own, which names the failure, or hands out what came
			// before a limit stopped the search.
			count = 0;
			list_on_session();
		}
	}
	std::unique_ptr<char *, release_fsns> owned(list, {count});

	if (options.json) {
		json fsns = json::array();
		for (int i = 0; i < count; ++i)
			fsns.push_back(list[i]);
		print_json({{"nsdb", nsdb.text()}, {"base", base}, {"fsns", fsns}});
	} else {
		text_table table({"FSN UUID"});
		for (int i = 0; i < count; ++i)
			table.add({list[i]});
		table.print();
	}
	if (stop_code != 0)
		throw operation_failed(limit_message(nsdb, "the listing after " +
							   std::to_string(count) + " FSNs",
						     stop_code));
}

} // namespace

void add_query_commands(CLI::App &app, const global_options &options, action &chosen)
{
	CLI::App *nces = app.add_subcommand("nces", "List the NCEs (container entries) the NSDB publishes");
	nces->callback([&] { chosen = [&] { list_the_nces(options); }; });

	auto request = std::make_shared<resolve_request>();
	CLI::App *resolve_cmd = app.add_subcommand("resolve", "Resolve an FSN into its locations (FSLs)");
	resolve_cmd->add_option("FSN", request->fsn, "UUID of the FSN")->required();
	resolve_cmd->add_option("--type", request->type, "Locations to keep: nfs, smb or all (default)")
		->check(CLI::IsMember({"nfs", "smb", "all"}));
	resolve_cmd->add_flag("--summary", request->summary,
			      "Print the referral summary of the NFS locations instead");
	resolve_cmd->callback([&, request] { chosen = [&, request] { resolve(options, *request); }; });

	auto base = std::make_shared<std::string>();
	CLI::App *fsns = app.add_subcommand("fsns", "List the FSNs below a DN (default: the NSDB's first NCE)");
	fsns->add_option("--base", *base, "DN to list below");
	fsns->callback([&, base] { chosen = [&, base] { list_the_fsns(options, *base); }; });
}

} // namespace fedfs::tool
