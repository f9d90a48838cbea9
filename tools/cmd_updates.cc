// SPDX-License-Identifier: MIT
// NSDB updates: create an FSN (with or without FSLs), add FSLs to one,
// delete one FSL, delete an FSN alone or with all its FSLs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "annotations.h"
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
	std::vector<std::string> annotations;     // of the FSN (fsn create)
	std::vector<std::string> fsl_annotations; // of each FSL
	std::vector<std::string> gone;            // --annotations, --fsl-annotations
	bool all = false;
	bool force = false; // deleting what is not there is no error
};

// The annotations in their stored form, checked; the option they came from
// names them in a failure.
std::vector<std::string> stored_annotations(const std::vector<std::string> &given,
					    const char *option)
{
	std::vector<std::string> values;
	for (const std::string &a : given)
		values.push_back(annotation_value(a, option));
	return values;
}

// The library takes an entry's annotations as one string and writes each
// piece between commas as a value: values holding a comma are added to the
// entry after it is made (add_annotations), all of that entry's together.
bool fit_the_library(const std::vector<std::string> &values)
{
	for (const std::string &v : values)
		if (v.find(',') != std::string::npos)
			return false;
	return true;
}

std::string joined(const std::vector<std::string> &values)
{
	std::string text;
	for (const std::string &v : values)
		text += (text.empty() ? "" : ",") + v;
	return text;
}

char *copy(const std::string &text)
{
	char *s = strdup(text.c_str());
	if (s == nullptr)
		throw std::bad_alloc();
	return s;
}

// FSL records for the locations, as nsdb_add takes them (released with
// nsdb_free), each with the FSL annotations when they fit the library.
void make_fsl_records(const std::vector<std::string> &texts,
		      const std::vector<std::string> &annotations, fsl_records &records)
{
	std::vector<location> locations;
	for (const auto &text : texts)
		locations.push_back(parse_location(text));
	const int count = static_cast<int>(locations.size());
	auto *array = static_cast<nsdb_entry **>(std::calloc(locations.size() + 1, sizeof(nsdb_entry *)));
	if (array == nullptr)
		throw std::bad_alloc();
	int made = 0;
	while (made < count &&
	       (array[made] = static_cast<nsdb_entry *>(std::calloc(1, sizeof(nsdb_entry)))) != nullptr)
		++made;
	if (made < count) {
		nsdb_free(made, array);
		throw std::bad_alloc();
	}
	records.reset(array, count);
	for (int i = 0; i < count; ++i) {
		array[i]->host = copy(fsl_host(locations[i]));
		array[i]->path = copy(locations[i].path);
		if (!annotations.empty() && fit_the_library(annotations))
			array[i]->annotations = copy(joined(annotations));
	}
}

// Adds values to the fedfsAnnotation of the entry dn.
int add_annotations(const kept_session &session, const std::string &dn,
		    const std::vector<std::string> &values)
{
	std::vector<berval> vals;
	std::vector<berval *> pointers;
	for (const std::string &v : values)
		vals.push_back({static_cast<ber_len_t>(v.size()), const_cast<char *>(v.data())});
	for (berval &v : vals)
		pointers.push_back(&v);
	pointers.push_back(nullptr);
	char type[] = "fedfsAnnotation";
	LDAPMod mod{};
	mod.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
	mod.mod_type = type;
	mod.mod_bvalues = pointers.data();
	LDAPMod *mods[] = {&mod, nullptr};
	return ldap_modify_ext_s(session.get(), dn.c_str(), mods, nullptr, nullptr);
}

const char *or_null(const std::string &text)
{
	return text.empty() ? nullptr : text.c_str();
}

// What a failed update may mean, for the end of its message.
std::string update_hint(const bind_identity &identity, const std::string &hint = "")
{
	if (!identity.given())
		return "; no bind DN was given or stored: give -D BINDDN with -W or -y FILE, or "
		       "store them (fedfs settings store -D BINDDN -W)";
	return hint.empty() ? hint : "; " + hint;
}

// The DNs of the entries an update names.  The UUIDs passed uuid_argument
// or came from the library, so they need no escaping.
std::string fsn_dn(const std::string &fsn, const std::string &nce)
{
	return "fedfsFsnUuid=" + fsn + "," + nce;
}

std::string fsl_dn(const std::string &fsl, const std::string &fsn, const std::string &nce)
{
	return "fedfsFslUuid=" + fsl + "," + fsn_dn(fsn, nce);
}

// What every update opens: the NSDB the options choose, a session bound as
// identity_for says, and the request's NCE (the NSDB's default when none
// was given).
struct update_session {
	update_session(const global_options &options, update_request &request,
		       bind_identity (*identity_for)(const global_options &, const nsdb_target &))
		: nsdb(choose_nsdb(options)), identity(identity_for(options, nsdb)),
		  session(nsdb, identity, options.timeout),
		  nce(choose_nce(session, request.nce, "--nce"))
	{
		request.nce = nce.dn;
	}
	// "ou=fedfs,o=example", with where it came from when it was not given.
	std::string nce_text() const
	{
		return escaped(nce.dn) + (nce.origin.empty() ? "" : " (" + nce.origin + ")");
	}
	void into(json &doc) const
	{
		doc["nce"] = nce.dn;
		doc["nce_from"] = nce_source_name(nce);
	}
	const nsdb_target nsdb;
	const bind_identity identity;
	kept_session session;
	const chosen_nce nce;
};

void print_added(const global_options &options, const update_session &opened,
		 const std::string &fsn, const std::vector<std::string> &fsn_annotations,
		 const fsl_records &records)
{
	if (options.json) {
		json doc = opened.session.head();
		opened.into(doc);
		doc["fsn"] = fsn;
		if (!fsn_annotations.empty())
			doc["annotations"] = fsn_annotations;
		doc["fsls"] = fsl_json(records);
		print_json(doc);
		return;
	}
	std::vector<std::pair<std::string, std::string>> fields{{"FSN", fsn},
								{"NCE", opened.nce_text()}};
	if (!fsn_annotations.empty())
		fields.emplace_back("annotations",
				    annotations_text(joined(fsn_annotations).c_str()));
	print_fields(fields);
	if (records.count() > 0)
		print_fsl_table(records);
}

// The FSL annotations that did not fit the library, added to each new FSL;
// on a failure the FSLs are taken back (and the FSN with them, when it was
// made here) before the failure is told.
void annotate_fsls(const update_session &opened, const std::string &fsn,
		   const std::vector<std::string> &values, fsl_records &records, bool made_fsn)
{
	const kept_session &session = opened.session;
	const std::string &nce = opened.nce.dn;
	if (values.empty() || fit_the_library(values))
		return;
	for (int i = 0; i < records.count(); ++i) {
		int rc = add_annotations(session, fsl_dn(records[i].fsluuid, fsn, nce), values);
		if (rc == LDAP_SUCCESS) {
			records[i].annotations = copy(joined(values));
			continue;
		}
		(void)nsdb_remove_all_ext(session.get(), session.timeout(), nce.c_str(), fsn.c_str(),
					  records.count(), records.get());
		if (made_fsn)
			(void)nsdb_remove_ext(session.get(), session.timeout(), nce.c_str(), 1,
					      fsn.c_str(), nullptr);
		session.fail("annotating the FSL " + std::string(records[i].fsluuid), rc,
			     std::string("; the new ") + (made_fsn ? "FSN and its FSLs were" : "FSLs were") +
				     " deleted again");
	}
}

void create_fsn(const global_options &options, update_request request)
{
	const std::vector<std::string> annotations =
		stored_annotations(request.annotations, "--annotation");
	const std::vector<std::string> fsl_annotations =
		stored_annotations(request.fsl_annotations, "--fsl-annotation");
	fsl_records records;
	make_fsl_records(request.locations, fsl_annotations, records);
	update_session opened(options, request, update_identity);
	kept_session &session = opened.session;

	// nsdb_add keeps a UUID it generates to itself: make it here.
	request.fsn = take(nsdb_gen_uuid());
	const bool fsn_fits = fit_the_library(annotations);
	const std::string fsn_text = fsn_fits ? joined(annotations) : "";
	int rc = nsdb_add_ext(session.get(), session.timeout(), request.nce.c_str(), 1,
			      request.fsn.c_str(), or_null(fsn_text), records.count(),
			      records.get());
	if (rc != 0)
		session.fail("creating the FSN " + request.fsn, rc, update_hint(opened.identity));
	if (!fsn_fits) {
		rc = add_annotations(session, fsn_dn(request.fsn, request.nce), annotations);
		if (rc != LDAP_SUCCESS) {
			(void)nsdb_remove_all_ext(session.get(), session.timeout(), request.nce.c_str(),
						  request.fsn.c_str(), records.count(), records.get());
			(void)nsdb_remove_ext(session.get(), session.timeout(), request.nce.c_str(), 1,
					      request.fsn.c_str(), nullptr);
			session.fail("annotating the FSN " + request.fsn, rc,
				     "; the new FSN was deleted again");
		}
	}
	annotate_fsls(opened, request.fsn, fsl_annotations, records, true);
	print_added(options, opened, request.fsn, annotations, records);
}

void add_fsls(const global_options &options, update_request request)
{
	request.fsn = uuid_argument(request.fsn, "FSN");
	const std::vector<std::string> annotations =
		stored_annotations(request.fsl_annotations, "--annotation");
	fsl_records records;
	make_fsl_records(request.locations, annotations, records);
	update_session opened(options, request, update_identity);
	kept_session &session = opened.session;

	int rc = nsdb_add_ext(session.get(), session.timeout(), request.nce.c_str(), 0,
			      request.fsn.c_str(), nullptr, records.count(), records.get());
	if (rc == LDAP_NO_SUCH_OBJECT)
		session.fail("adding FSLs to the FSN " + request.fsn, rc,
			     "; there is no FSN " + request.fsn + " below " + opened.nce_text());
	if (rc != 0)
		session.fail("adding FSLs to the FSN " + request.fsn, rc, update_hint(opened.identity));
	annotate_fsls(opened, request.fsn, annotations, records, false);
	print_added(options, opened, request.fsn, {}, records);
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

void print_deleted(const global_options &options, const update_session &opened,
		   const update_request &request, bool deleted, const json &fsls,
		   std::vector<std::pair<std::string, std::string>> lines)
{
	if (options.json) {
		json doc = opened.session.head();
		opened.into(doc);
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
	request.fsn = uuid_argument(request.fsn, "FSN");
	request.fsl = uuid_argument(request.fsl, "FSL");
	update_session opened(options, request, delete_identity);
	kept_session &session = opened.session;

	const std::string what = "deleting the FSL " + request.fsl + " of the FSN " + request.fsn;
	if (!session.entry_exists(fsl_dn(request.fsl, request.fsn, request.nce), what)) {
		if (request.force) {
			print_deleted(options, opened, request, false, json::array(), {});
			return;
		}
		if (!session.entry_exists(fsn_dn(request.fsn, request.nce), what))
			throw operation_failed(what + ": there is no FSN " + request.fsn + " below " +
					       opened.nce_text() + " on " + session.where() +
					       " (--force: no error)");
		throw operation_failed(what + ": the FSN has no such FSL on " + session.where() +
				       " (--force: no error)");
	}
	int rc = nsdb_remove_ext(session.get(), session.timeout(), request.nce.c_str(), 0,
				 request.fsn.c_str(), request.fsl.c_str());
	if (rc != 0)
		session.fail(what, rc, update_hint(opened.identity));
	print_deleted(options, opened, request, true, json::array({request.fsl}),
		      {{"deleted FSL", request.fsl}, {"of FSN", request.fsn}});
}

void delete_fsn(const global_options &options, update_request request)
{
	request.fsn = uuid_argument(request.fsn, "FSN");
	update_session opened(options, request, delete_identity);
	kept_session &session = opened.session;
	const char *fsn = request.fsn.c_str();

	std::string what = "deleting the FSN " + request.fsn;
	if (request.all)
		what += " and its FSLs";
	if (!session.entry_exists(fsn_dn(request.fsn, request.nce), what)) {
		if (request.force) {
			print_deleted(options, opened, request, false, json::array(), {});
			return;
		}
		throw operation_failed(what + ": there is no FSN " + request.fsn + " below " +
				       opened.nce_text() + " on " + session.where() +
				       " (--force: no error)");
	}

	fsl_records records;
	int rc;
	if (request.all) {
		nsdb_entry **found = nullptr;
		int count = 0;
		rc = nsdb_lookup_ext(session.get(), session.timeout(), fsn, 0, &count, &found);
		records.reset(found, count);
		if (rc != 0)
			session.fail(what, rc);
		rc = nsdb_remove_all_ext(session.get(), session.timeout(), request.nce.c_str(), fsn,
					 records.count(), records.get());
	} else {
		rc = nsdb_remove_ext(session.get(), session.timeout(), request.nce.c_str(), 1, fsn,
				     nullptr);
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
	print_deleted(options, opened, request, true, deleted, lines);
}

CLI::App *with_nce(CLI::App *cmd, update_request &request)
{
	cmd->add_option("--nce", request.nce,
			"DN of the NCE (default: the NCE stored for the NSDB, else the first "
			"it publishes)");
	return cmd;
}

// The options the repeatable --annotation took the place of: refused, with
// the way to say it now.
void refuse_gone_options(CLI::App *cmd, update_request &request, bool fsn_level)
{
	cmd->add_option(fsn_level ? "--annotations" : "--fsl-annotations", request.gone)
		->group("")
		->take_last();
	if (!fsn_level)
		return;
	cmd->add_option("--fsl-annotations", request.gone)->group("")->take_last();
}

void require_no_gone_options(const update_request &request, const char *instead)
{
	if (!request.gone.empty())
		throw usage_error(std::string("--annotations and --fsl-annotations are gone (a "
					      "comma split one value in two): give each annotation "
					      "as ") +
				  instead + " KEY=VALUE, repeated for more");
}

} // namespace

void add_update_commands(CLI::App &app, const global_options &options, action &chosen)
{
	auto request = std::make_shared<update_request>();
	auto choose = [&chosen, &options, request](void (*run)(const global_options &, update_request),
						   const char *instead = nullptr) {
		return [&chosen, &options, request, run, instead] {
			chosen = [&options, request, run, instead] {
				if (instead != nullptr)
					require_no_gone_options(*request, instead);
				run(options, *request);
			};
		};
	};

	CLI::App *fsn = app.add_subcommand("fsn", "Create or delete an FSN");
	fsn->require_subcommand(1);

	CLI::App *create = with_nce(fsn->add_subcommand(
		"create", "Create an FSN with a new UUID, and FSLs for the locations given"), *request);
	create->add_option("LOCATION", request->locations, "Locations of the file set")
		->type_name("SERVER[:PORT]:PATH");
	create->add_option("--annotation", request->annotations,
			   "An annotation of the FSN, KEY=VALUE (repeat it for more)")
		->type_name("KEY=VALUE");
	create->add_option("--fsl-annotation", request->fsl_annotations,
			   "An annotation of each FSL, KEY=VALUE (repeat it for more)")
		->type_name("KEY=VALUE");
	refuse_gone_options(create, *request, true);
	create->callback(choose(create_fsn, "--annotation (or --fsl-annotation)"));

	CLI::App *remove = with_nce(fsn->add_subcommand("delete", "Delete an FSN"), *request);
	remove->add_option("FSN", request->fsn, "UUID of the FSN")->required();
	remove->add_flag("--all", request->all, "Delete its FSLs too (found by resolving it)");
	remove->add_flag("-f,--force", request->force, "An FSN that is not there is no error");
	remove->callback(choose(delete_fsn));

	CLI::App *fsl = app.add_subcommand("fsl", "Add FSLs to an FSN, or delete one");
	fsl->require_subcommand(1);

	CLI::App *add = with_nce(fsl->add_subcommand("add", "Add FSLs to an FSN"), *request);
	add->add_option("FSN", request->fsn, "UUID of the FSN")->required();
	add->add_option("LOCATION", request->locations, "Locations to add")
		->type_name("SERVER[:PORT]:PATH")
		->required();
	add->add_option("--annotation", request->fsl_annotations,
			"An annotation of each FSL, KEY=VALUE (repeat it for more)")
		->type_name("KEY=VALUE");
	refuse_gone_options(add, *request, true);
	add->callback(choose(add_fsls, "--annotation"));

	CLI::App *del = with_nce(fsl->add_subcommand("delete", "Delete one FSL of an FSN"), *request);
	del->add_option("FSN", request->fsn, "UUID of the FSN")->required();
	del->add_option("FSL", request->fsl, "UUID of the FSL")->required();
	del->add_flag("-f,--force", request->force, "An FSL that is not there is no error");
	del->callback(choose(delete_fsl));
}

} // namespace fedfs::tool
