// NSDB updates: create an FSN (with or without FSLs), add FSLs to one,
// delete one FSL, delete an FSN alone or with all its FSLs.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "args.h"
#include "commands.h"
#include "fsl_records.h"
#include "library_log.h"
#include "nsdb.h"
#include "output.h"
#include "owned.h"

namespace fedfs::tool {
namespace {

struct update_request {
	std::string fsn;
	std::string fsl;
	std::vector<std::string> locations;
	std::string nce;
	std::string annotations;
	std::string fsl_annotations;
	bool all = false;
};

// FSL records for the locations, made by the library's own parser once
// each location has passed the checks, each with the FSL annotations.
void parse_locations(const update_request &request, fsl_records &records)
{
	std::vector<std::string> texts;
	for (const auto &text : request.locations) {
		location loc = parse_location(text);
		if (loc.server.find(',') != std::string::npos)
			throw usage_error("\"" + text + "\": an FSL names one server");
		texts.push_back(text);
	}
	std::vector<char *> strings;
	for (auto &t : texts)
		strings.push_back(t.data());
	strings.push_back(nullptr);
	const int count = static_cast<int>(texts.size());
	nsdb_entry **parsed = nsdb_parse(count, strings.data());
	if (parsed == nullptr)
		throw std::bad_alloc();
	records.reset(parsed, count);
	if (request.fsl_annotations.empty())
		return;
	for (int i = 0; i < count; ++i) {
		records[i].annotations = strdup(request.fsl_annotations.c_str());
		if (records[i].annotations == nullptr)
			throw std::bad_alloc();
	}
}

const char *or_null(const std::string &text)
{
	return text.empty() ? nullptr : text.c_str();
}

// Runs one update through the entry point that opens its own session, or
// on a kept session with the --timeout limit.  The NCE defaults first.
// What a failed update may mean, for the end of its message.
std::string update_hint(const bind_identity &identity, const std::string &hint)
{
	if (!identity.given())
		return "; no bind DN was given or stored (-D, or \"fedfs settings store\")";
	return hint.empty() ? hint : "; " + hint;
}

template <class Plain, class Ext>
void run_update(const global_options &options, const nsdb_target &nsdb,
		const bind_identity &identity, std::string &nce, const std::string &what,
		Plain plain, Ext ext, const std::string &hint = "")
{
	if (options.timeout > 0) {
		kept_session session(nsdb, identity, options.timeout);
		if (nce.empty())
			nce = default_nce(nsdb, &session, "--nce");
		int rc = ext(session);
		if (rc == LDAP_NO_MEMORY)
			throw std::bad_alloc();
		if (rc != 0)
			throw operation_failed(what + " on " + nsdb.text() + " failed: " +
					       ldap_reason(rc) + update_hint(identity, hint));
		return;
	}
	if (nce.empty())
		nce = default_nce(nsdb, nullptr, "--nce");
	library_log log;
	int rc = plain();
	log.stop();
	if (rc != 0)
		throw operation_failed(what + " on " + nsdb.text() +
				       " failed: no connection, or the NSDB refused it" +
				       log.reason("nsdb_connect: ") + update_hint(identity, hint));
}

void print_added(const global_options &options, const nsdb_target &nsdb,
		 const std::string &nce, const std::string &fsn, const fsl_records &records)
{
	if (options.json) {
		print_json({{"nsdb", nsdb.text()}, {"nce", nce}, {"fsn", fsn},
			    {"fsls", fsl_json(records)}});
		return;
	}
	print_fields({{"FSN", fsn}, {"NCE", nce}});
	if (records.count() > 0)
		print_fsl_table(records);
}

void create_fsn(const global_options &options, update_request request)
{
	fsl_records records;
	parse_locations(request, records);
	const nsdb_target nsdb = choose_nsdb(options);
	const bind_identity identity = update_identity(options, nsdb);

	// nsdb_add keeps a UUID it generates to itself: make it here.
	request.fsn = take(nsdb_gen_uuid());

	run_update(
		options, nsdb, identity, request.nce, "creating the FSN " + request.fsn,
		[&] {
			return nsdb_add(nsdb.host.c_str(), nsdb.port, request.nce.c_str(),
					identity.dn_or_null(), identity.password_or_null(), 1,
					request.fsn.c_str(), or_null(request.annotations),
					records.count(), records.get());
		},
		[&](const kept_session &s) {
			return nsdb_add_ext(s.get(), s.timeout(), request.nce.c_str(), 1,
					    request.fsn.c_str(), or_null(request.annotations),
					    records.count(), records.get());
		});
	print_added(options, nsdb, request.nce, request.fsn, records);
}

void add_fsls(const global_options &options, update_request request)
{
	check_uuid(request.fsn, "FSN");
	fsl_records records;
	parse_locations(request, records);
	const nsdb_target nsdb = choose_nsdb(options);
	const bind_identity identity = update_identity(options, nsdb);

	run_update(
		options, nsdb, identity, request.nce, "adding FSLs to the FSN " + request.fsn,
		[&] {
			return nsdb_add(nsdb.host.c_str(), nsdb.port, request.nce.c_str(),
					identity.dn_or_null(), identity.password_or_null(), 0,
					request.fsn.c_str(), nullptr, records.count(),
					records.get());
		},
		[&](const kept_session &s) {
			return nsdb_add_ext(s.get(), s.timeout(), request.nce.c_str(), 0,
					    request.fsn.c_str(), nullptr, records.count(),
					    records.get());
		});
	print_added(options, nsdb, request.nce, request.fsn, records);
}

// Deleting needs a bind DN and password: given, or stored in the settings.
bind_identity delete_identity(const global_options &options, const nsdb_target &nsdb)
{
	bind_identity identity = update_identity(options, nsdb);
	if (!identity.given() || !identity.password)
		throw usage_error("deleting needs a bind DN and password: give -D with -W "
				  "or -y FILE, or store them with \"fedfs settings store\"");
	return identity;
}

void delete_fsl(const global_options &options, update_request request)
{
	check_uuid(request.fsn, "FSN");
	check_uuid(request.fsl, "FSL");
	const nsdb_target nsdb = choose_nsdb(options);
	const bind_identity identity = delete_identity(options, nsdb);

	run_update(
		options, nsdb, identity, request.nce,
		"deleting the FSL " + request.fsl + " of the FSN " + request.fsn,
		[&] {
			return nsdb_remove(nsdb.host.c_str(), nsdb.port, request.nce.c_str(),
					   identity.dn_or_null(), identity.password_or_null(), 0,
					   request.fsn.c_str(), request.fsl.c_str());
		},
		[&](const kept_session &s) {
			return nsdb_remove_ext(s.get(), s.timeout(), request.nce.c_str(), 0,
					       request.fsn.c_str(), request.fsl.c_str());
		});
	if (options.json)
		print_json({{"nsdb", nsdb.text()}, {"nce", request.nce}, {"fsn", request.fsn},
			    {"deleted_fsls", json::array({request.fsl})}});
	else
		print_fields({{"deleted FSL", request.fsl}, {"of FSN", request.fsn}});
}

void delete_fsn(const global_options &options, update_request request)
{
	check_uuid(request.fsn, "FSN");
	const nsdb_target nsdb = choose_nsdb(options);
	const bind_identity identity = delete_identity(options, nsdb);
	const char *fsn = request.fsn.c_str();
	fsl_records records;

	std::string what = "deleting the FSN " + request.fsn;
	if (request.all)
		what += " and its FSLs";
	run_update(
		options, nsdb, identity, request.nce, what,
		[&] {
			if (!request.all)
				return nsdb_remove(nsdb.host.c_str(), nsdb.port, request.nce.c_str(),
						   identity.dn_or_null(), identity.password_or_null(),
						   1, fsn, nullptr);
			nsdb_entry **found = nullptr;
			int count = nsdb_lookup(nsdb.host.c_str(), nsdb.port, fsn, 0, &found);
			if (count < 0)
				return -1;
			records.reset(found, count);
			return nsdb_remove_all(nsdb.host.c_str(), nsdb.port, request.nce.c_str(),
					       identity.dn_or_null(), identity.password_or_null(),
					       fsn, records.count(), records.get());
		},
		[&](const kept_session &s) {
			if (!request.all)
				return nsdb_remove_ext(s.get(), s.timeout(), request.nce.c_str(), 1,
						       fsn, nullptr);
			nsdb_entry **found = nullptr;
			int count = 0;
			int rc = nsdb_lookup_ext(s.get(), s.timeout(), fsn, 0, &count, &found);
			records.reset(found, count);
			if (rc != 0)
				return rc;
			return nsdb_remove_all_ext(s.get(), s.timeout(), request.nce.c_str(), fsn,
						   records.count(), records.get());
		},
		request.all ? "" : "an FSN that still has FSLs is deleted with --all");

	json deleted = json::array();
	for (int i = 0; i < records.count(); ++i)
		deleted.push_back(json_or_null(records[i].fsluuid));
	if (options.json) {
		print_json({{"nsdb", nsdb.text()}, {"nce", request.nce}, {"fsn", request.fsn},
			    {"deleted_fsls", deleted}});
		return;
	}
	std::vector<std::pair<std::string, std::string>> lines{{"deleted FSN", request.fsn}};
	for (int i = 0; i < records.count(); ++i)
		lines.push_back({"deleted FSL", text_or_dash(records[i].fsluuid)});
	print_fields(lines);
}

CLI::App *with_nce(CLI::App *cmd, update_request &request)
{
	cmd->add_option("--nce", request.nce,
			"DN of the NCE (default: the NSDB's first NCE, else the stored one)");
	return cmd;
}

} // namespace

void add_update_commands(CLI::App &app, const global_options &options, action &chosen)
{
	auto request = std::make_shared<update_request>();
	auto choose = [&chosen, &options, request](void (*run)(const global_options &, update_request)) {
		return [&chosen, &options, request, run] {
			chosen = [&options, request, run] { run(options, *request); };
		};
	};

	CLI::App *fsn = app.add_subcommand("fsn", "Create or delete an FSN");
	fsn->require_subcommand(1);

	CLI::App *create = with_nce(fsn->add_subcommand(
		"create", "Create an FSN with a new UUID, and FSLs for the locations given"), *request);
	create->add_option("SERVER:PATH", request->locations, "Locations of the file set");
	create->add_option("--annotations", request->annotations, "Annotations of the FSN");
	create->add_option("--fsl-annotations", request->fsl_annotations,
			   "Annotations of each FSL");
	create->callback(choose(create_fsn));

	CLI::App *remove = with_nce(fsn->add_subcommand("delete", "Delete an FSN"), *request);
	remove->add_option("FSN", request->fsn, "UUID of the FSN")->required();
	remove->add_flag("--all", request->all, "Delete its FSLs too (found by resolving it)");
	remove->callback(choose(delete_fsn));

	CLI::App *fsl = app.add_subcommand("fsl", "Add FSLs to an FSN, or delete one");
	fsl->require_subcommand(1);

	CLI::App *add = with_nce(fsl->add_subcommand("add", "Add FSLs to an FSN"), *request);
	add->add_option("FSN", request->fsn, "UUID of the FSN")->required();
	add->add_option("SERVER:PATH", request->locations, "Locations to add")->required();
	add->add_option("--annotations", request->fsl_annotations, "Annotations of each FSL");
	add->callback(choose(add_fsls));

	CLI::App *del = with_nce(fsl->add_subcommand("delete", "Delete one FSL of an FSN"), *request);
	del->add_option("FSN", request->fsn, "UUID of the FSN")->required();
	del->add_option("FSL", request->fsl, "UUID of the FSL")->required();
	del->callback(choose(delete_fsl));
}

} // namespace fedfs::tool
