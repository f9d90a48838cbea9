// SPDX-License-Identifier: MIT
// NSDB updates: create an FSN (with or without FSLs), add FSLs to one,
// delete one FSL, delete an FSN alone or with all its FSLs.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "args.h"
#include "commands.h"
#include "fsl_records.h"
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
	bool force = false; // deleting what is not there is no error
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

// What a failed update may mean, for the end of its message.
std::string update_hint(const bind_identity &identity, const std::string &hint = "")
{
	if (!identity.given())
		return "; no bind DN was given or stored (-D, or \"fedfs settings store\")";
	return hint.empty() ? hint : "; " + hint;
}

// What every update opens: the NSDB the options choose, a session bound as
// identity_for says, and the request's NCE (the NSDB's default when none
// was given).
struct update_session {
	update_session(const global_options &options, update_request &request,
		       bind_identity (*identity_for)(const global_options &, const nsdb_target &))
		: nsdb(choose_nsdb(options)), identity(identity_for(options, nsdb)),
		  session(nsdb, identity, options.timeout)
	{
		if (request.nce.empty())
			request.nce = session.default_nce("--nce");
	}
	const nsdb_target nsdb;
	const bind_identity identity;
	kept_session session;
};

void print_added(const global_options &options, const kept_session &session,
		 const std::string &nce, const std::string &fsn, const fsl_records &records)
{
	if (options.json) {
		json doc = session.head();
		doc["nce"] = nce;
		doc["fsn"] = fsn;
		doc["fsls"] = fsl_json(records);
		print_json(doc);
		return;
	}
	print_fields({{"FSN", fsn}, {"NCE", escaped(nce)}});
	if (records.count() > 0)
		print_fsl_table(records);
}

void create_fsn(const global_options &options, update_request request)
{
	fsl_records records;
	parse_locations(request, records);
	update_session opened(options, request, update_identity);
	kept_session &session = opened.session;

	// nsdb_add keeps a UUID it generates to itself: make it here.
	request.fsn = take(nsdb_gen_uuid());
	int rc = collecting_log([&] { return nsdb_add_ext(session.get(), session.timeout(), request.nce.c_str(), 1,
			      request.fsn.c_str(), or_null(request.annotations), records.count(),
			      records.get()); });
	if (rc != 0)
		session.fail("creating the FSN " + request.fsn, rc, update_hint(opened.identity));
	print_added(options, session, request.nce, request.fsn, records);
}

void add_fsls(const global_options &options, update_request request)
{
	check_uuid(request.fsn, "FSN");
	fsl_records records;
	parse_locations(request, records);
	update_session opened(options, request, update_identity);
	kept_session &session = opened.session;

	int rc = collecting_log([&] { return nsdb_add_ext(session.get(), session.timeout(), request.nce.c_str(), 0,
			      request.fsn.c_str(), nullptr, records.count(), records.get()); });
	if (rc == LDAP_NO_SUCH_OBJECT)
		session.fail("adding FSLs to the FSN " + request.fsn, rc,
			     "; there is no FSN " + request.fsn + " below " + request.nce);
	if (rc != 0)
		session.fail("adding FSLs to the FSN " + request.fsn, rc, update_hint(opened.identity));
	print_added(options, session, request.nce, request.fsn, records);
}

// Deleting needs a bind DN and password, given or stored in the settings,
// or a Kerberos bind.
bind_identity delete_identity(const global_options &options, const nsdb_target &nsdb)
{
	bind_identity identity = update_identity(options, nsdb);
	if (!identity.gssapi && (!identity.given() || !identity.password))
		throw usage_error("deleting needs a bind DN and password: give -D with -W "
				  "or -y FILE, or store them with \"fedfs settings store\"; or "
				  "a Kerberos bind (-Y GSSAPI)");
	return identity;
}

// The DNs of the entries a delete names.  The UUIDs passed check_uuid, so
// they need no escaping.
std::string fsn_dn(const std::string &fsn, const std::string &nce)
{
	return "fedfsFsnUuid=" + fsn + "," + nce;
}

void print_deleted(const global_options &options, const kept_session &session,
		   const update_request &request, bool deleted, const json &fsls,
		   std::vector<std::pair<std::string, std::string>> lines)
{
	if (options.json) {
		json doc = session.head();
		doc["nce"] = request.nce;
		doc["fsn"] = request.fsn;
		doc["deleted"] = deleted;
		doc["deleted_fsls"] = fsls;
		print_json(doc);
	} else if (deleted) {
		print_fields(lines);
	}
}

void delete_fsl(const global_options &options, update_request request)
{
	check_uuid(request.fsn, "FSN");
	check_uuid(request.fsl, "FSL");
	update_session opened(options, request, delete_identity);
	kept_session &session = opened.session;

	const std::string what = "deleting the FSL " + request.fsl + " of the FSN " + request.fsn;
	const std::string dn = "fedfsFslUuid=" + request.fsl + "," + fsn_dn(request.fsn, request.nce);
	if (!session.entry_exists(dn, what)) {
		if (request.force) {
			print_deleted(options, session, request, false, json::array(), {});
			return;
		}
		if (!session.entry_exists(fsn_dn(request.fsn, request.nce), what))
			throw operation_failed(what + ": there is no FSN " + request.fsn + " below " +
					       escaped(request.nce) + " on " + session.where() +
					       " (--force: no error)");
		throw operation_failed(what + ": the FSN has no such FSL on " + session.where() +
				       " (--force: no error)");
	}
	int rc = collecting_log([&] { return nsdb_remove_ext(session.get(), session.timeout(), request.nce.c_str(), 0,
				 request.fsn.c_str(), request.fsl.c_str()); });
	if (rc != 0)
		session.fail(what, rc, update_hint(opened.identity));
	print_deleted(options, session, request, true, json::array({request.fsl}),
		      {{"deleted FSL", request.fsl}, {"of FSN", request.fsn}});
}

void delete_fsn(const global_options &options, update_request request)
{
	check_uuid(request.fsn, "FSN");
	update_session opened(options, request, delete_identity);
	kept_session &session = opened.session;
	const char *fsn = request.fsn.c_str();

	std::string what = "deleting the FSN " + request.fsn;
	if (request.all)
		what += " and its FSLs";
	if (!session.entry_exists(fsn_dn(request.fsn, request.nce), what)) {
		if (request.force) {
			print_deleted(options, session, request, false, json::array(), {});
			return;
		}
		throw operation_failed(what + ": there is no FSN " + request.fsn + " below " +
				       escaped(request.nce) + " on " + session.where() +
				       " (--force: no error)");
	}

	fsl_records records;
	int rc;
	if (request.all) {
		nsdb_entry **found = nullptr;
		int count = 0;
		rc = collecting_log([&] { return nsdb_lookup_ext(session.get(), session.timeout(), fsn, 0, &count, &found); });
		records.reset(found, count);
		if (rc != 0)
			session.fail(what, rc);
		rc = collecting_log([&] { return nsdb_remove_all_ext(session.get(), session.timeout(), request.nce.c_str(), fsn,
					 records.count(), records.get()); });
	} else {
		rc = collecting_log([&] { return nsdb_remove_ext(session.get(), session.timeout(), request.nce.c_str(), 1, fsn,
				     nullptr); });
	}
	if (rc != 0)
		session.fail(what, rc,
			     update_hint(opened.identity, request.all ? ""
							       : "an FSN that still has FSLs is "
								 "deleted with --all"));

	json deleted = json::array();
	std::vector<std::pair<std::string, std::string>> lines{{"deleted FSN", request.fsn}};
	for (int i = 0; i < records.count(); ++i) {
		deleted.push_back(json_or_null(records[i].fsluuid));
		lines.push_back({"deleted FSL", text_or_dash(records[i].fsluuid)});
	}
	print_deleted(options, session, request, true, deleted, lines);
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
	remove->add_flag("-f,--force", request->force, "An FSN that is not there is no error");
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
	del->add_flag("-f,--force", request->force, "An FSL that is not there is no error");
	del->callback(choose(delete_fsl));
}

} // namespace fedfs::tool
