// SPDX-License-Identifier: MIT
// NSDB queries: the NCEs of an NSDB, the resolution of an FSN, the FSNs
// below a DN.
#include <cstdio>
#include <memory>
#include <new>

#include "args.h"
#include "commands.h"
#include "fsl_records.h"
#include "fsn_resolution.h"
#include "nfs4_locations.h"
#include "nsdb.h"
#include "output.h"
#include "server_limits.h"
#include "unreadable_locations.h"

namespace fedfs::tool {
namespace {

struct release_fsns {
	int count = 0;
	void operator()(char **list) const noexcept { free_fsns(count, list); }
};

void list_the_nces(const global_options &options)
{
	const nsdb_target nsdb = choose_nsdb(options);
	kept_session session(nsdb, given_identity(options), options.timeout);
	nce_list nces;
	list_nsdb_nces(session, nces);

	if (options.json) {
		json list = json::array();
		for (int i = 0; i < nces.count; ++i)
			list.push_back({{"dn", json_or_null(nces.entries[i]->dn)},
					{"prefix", json_or_null(nces.entries[i]->prefix)},
					{"context", json_or_null(nces.entries[i]->context)}});
		json doc = session.head();
		doc["nces"] = list;
		print_json(doc);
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
	return name == "nfs"   ? FEDFS_LOCATION_NFS
	       : name == "smb" ? FEDFS_LOCATION_SMB
			       : FEDFS_LOCATION_ALL;
}

// The referral summary of the readable NFS locations among the records.
void print_summary(const fsl_records &records, bool as_json)
{
	std::vector<text_location> text_locations;
	for (int i = 0; i < records.count(); ++i)
		if (readable_location(records[i], FEDFS_LOCATION_NFS))
			text_locations.push_back({{records[i].host}, records[i].path});
	if (text_locations.empty())
		throw operation_failed("the FSN has no NFS location to summarise");
	owned_locations locations;
	owned_locations::build(locations, "/", text_locations);
	if (as_json) {
		print_json(locations_json(*locations));
		return;
	}
	// The paths as the NSDB holds them: a pathname4 keeps no trailing "/".
	for (const text_location &location : text_locations)
		print_line(escaped(summary_server(location.servers.front()) + ":" + location.rootpath));
}

// The FSLs of an FSN, of the type asked for, and those of them that cannot
// be read (named on standard error); an FSN that is not there, or has no
// readable location of that type, is a failure that says which.
void resolve_fsn(const kept_session &session, const nsdb_target &nsdb, const std::string &fsn,
		 int type, const std::string &type_name, fsl_records &records,
		 std::vector<unreadable_location> &unreadable)
{
	look_up_fsn(session, nsdb, fsn, type, records);
	unreadable = unreadable_locations(session, fsn, type, records);
	warn_about(unreadable);
	for (int i = 0; i < records.count(); ++i)
		if (readable_location(records[i], type))
			return;
	if (!unreadable.empty())
		throw operation_failed("no location of the FSN " + fsn + " on " + session.where() +
				       " can be read (see the warnings above)");
	if (records.count() > 0)
		return;
	fail_without_locations(session, fsn, type, type_name);
}

void resolve(const global_options &options, const resolve_request &request)
{
	const std::string fsn = uuid_argument(request.fsn, "FSN");
	const nsdb_target nsdb = choose_nsdb(options);
	kept_session session(nsdb, given_identity(options), options.timeout);
	fsl_records records;
	std::vector<unreadable_location> unreadable;
	const int type = location_type(request.type);
	resolve_fsn(session, nsdb, fsn, type, request.type, records, unreadable);
	// What cannot be read was warned about; the rest is shown.
	std::vector<const nsdb_entry *> shown;
	for (int i = 0; i < records.count(); ++i)
		if (unreadable.empty() || readable_location(records[i], type))
			shown.push_back(&records[i]);

	if (request.summary) {
		print_summary(records, options.json);
	} else if (options.json) {
		json doc = session.head();
		doc["fsn"] = fsn;
		doc["type"] = request.type;
		doc["fsls"] = fsl_json(shown);
		doc["unreadable"] = unreadable_json(unreadable);
		print_json(doc);
	} else {
		print_fsl_table(shown);
	}
}

struct fsns_request {
	std::string base;
	bool long_form = false;
};

void list_the_fsns(const global_options &options, const fsns_request &request)
{
	const nsdb_target nsdb = choose_nsdb(options);
	kept_session session(nsdb, given_identity(options), options.timeout);
	const chosen_nce chosen = choose_nce(session, request.base, "--base");
	const std::string &base = chosen.dn;
	if (!options.json && chosen.source != chosen_nce::given)
		std::fprintf(stderr, "fedfs: listing below %s, %s\n", escaped(base).c_str(),
			     escaped(chosen.origin).c_str());
	char **list = nullptr;
	int count = 0;
	int rc = list_fsns_ext(session.get(), base.c_str(), &count, &list);
	std::unique_ptr<char *, release_fsns> owned(list, {count});
	if (rc != 0 && !stopped_by_a_limit(rc))
		session.fail("listing the FSNs below " + base, rc);
	const int stop_code = rc;
	// The library lists each FSN once, in the order first met.
	const std::vector<const char *> uuids(list, list + count);

	// --long: the locations of each FSN beside it.
	std::vector<fsl_records> fsls(request.long_form ? uuids.size() : 0);
	for (size_t i = 0; i < fsls.size(); ++i) {
		nsdb_entry **out = nullptr;
		int found = 0;
		int lookup =
			nsdb_lookup_ext(session.get(), session.timeout(), uuids[i], 0, &found, &out);
		fsls[i].reset(out, found);
		if (lookup != 0)
			session.fail("resolving the FSN " + std::string(uuids[i]), lookup);
	}

	if (options.json) {
		json fsns = json::array();
		for (size_t i = 0; i < uuids.size(); ++i) {
			if (request.long_form)
				fsns.push_back({{"fsn", uuids[i]}, {"fsls", fsl_json(fsls[i])}});
			else
				fsns.push_back(uuids[i]);
		}
		json doc = session.head();
		doc["base"] = base;
		doc["base_from"] = nce_source_name(chosen);
		doc["fsns"] = fsns;
		print_json(doc);
	} else if (request.long_form) {
		text_table table({"FSN UUID", "FSL UUID", "HOST", "PATH", "SHARE", "ANNOTATIONS"});
		for (size_t i = 0; i < uuids.size(); ++i) {
			if (fsls[i].count() == 0)
				table.add({text_or_dash(uuids[i]), "-", "-", "-", "-", "-"});
			for (int k = 0; k < fsls[i].count(); ++k) {
				std::vector<std::string> row = fsl_row(fsls[i][k]);
				row.insert(row.begin(), text_or_dash(uuids[i]));
				table.add(std::move(row));
			}
		}
		table.print();
	} else {
		text_table table({"FSN UUID"});
		for (size_t i = 0; i < uuids.size(); ++i)
			table.add({text_or_dash(uuids[i])});
		table.print();
	}
	if (stop_code != 0)
		throw operation_failed(limit_message(nsdb, "the listing after " +
							   std::to_string(uuids.size()) + " FSNs",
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

	auto listing = std::make_shared<fsns_request>();
	CLI::App *fsns = app.add_subcommand("fsns", "List the FSNs below a DN (default: the NCE stored for the NSDB, else the first it publishes)");
	fsns->add_option("--base", listing->base,
			 "DN to list below (default: the NCE stored for the NSDB, else the first it publishes)");
	fsns->add_flag("-l,--long", listing->long_form, "List the locations (FSLs) of each FSN too");
	fsns->callback([&, listing] { chosen = [&, listing] { list_the_fsns(options, *listing); }; });
}

} // namespace fedfs::tool
