// SPDX-License-Identifier: MIT
#include "nsdb_prepare.h"

#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include <strings.h>

#include "ldap_dn.h"
#include "ldap_entries.h"
#include "nsdb.h"
#include "output.h"

namespace fedfs::tool {
namespace {

// The description prepare gives the NCE entries it makes, so that --undo
// deletes only those.
const char *const made_by_prepare = "FedFS NSDB container entry made by fedfs nsdb prepare";

const char *const container_class = "fedfsNsdbContainerInfo";

std::string schema_hint(int rc)
{
	if (rc == LDAP_UNDEFINED_TYPE || rc == LDAP_OBJECT_CLASS_VIOLATION ||
	    rc == LDAP_INVALID_SYNTAX || rc == LDAP_NO_SUCH_ATTRIBUTE)
		return "; is the FedFS schema loaded (" FEDFS_SCHEMA_DIR "/, see \"fedfs nsdb "
		       "check\")?";
	if (rc == LDAP_INSUFFICIENT_ACCESS || rc == LDAP_STRONG_AUTH_REQUIRED ||
	    rc == LDAP_UNWILLING_TO_PERFORM)
		return "; bind as a DN that may write there (-D, or \"fedfs settings store\")";
	return {};
}

// Where the NCE goes: the deepest naming context it lies in, spelled as
// the root entry publishes it, and the fedfsNceDN value naming it.  The
// library finds the naming context inside that value by its text, so the
// value is the NCE's own RDNs, escaped, in front of that text.
struct placement {
	std::string context;
	std::string nce;         // the fedfsNceDN value; the NCE entry's DN
	size_t own_rdns = 0;     // RDNs of the NCE in front of the context
};

placement place(const kept_session &session, const parsed_dn &nce, const std::string &given)
{
	ldap_entry root;
	int rc = read_entry(session.get(), "", {"namingContexts"}, session.search_timeout(), root);
	if (rc != LDAP_SUCCESS)
		session.fail("reading the root entry's naming contexts", rc);
	std::optional<placement> best;
	size_t best_depth = 0;
	std::string published;
	for (const auto &context : root["namingContexts"]) {
		published += (published.empty() ? "" : ", ") + escaped(context);
		parsed_dn dn = parsed_dn::parse(context);
		if (!dn.valid())
			continue;
		long in_front = rdns_in_front(nce, dn);
		if (in_front < 0 || (best && dn.size() <= best_depth))
			continue;
		best_depth = dn.size();
		placement p{context, context, static_cast<size_t>(in_front)};
		if (in_front > 0)
			p.nce = nce.leading(p.own_rdns) + (context.empty() ? "" : "," + context);
		best = p;
	}
	if (!best)
		throw operation_failed("the NCE " + escaped(given) + " lies below none of the naming "
				       "contexts of " + session.where() + " (" +
				       (published.empty() ? "it publishes none" : published) +
				       "): name an NCE at or below one of them");
	if (!same_dn(best->nce, given))
		throw std::logic_error("the NCE DN changed when it was placed");
	return *best;
}

struct naming_context_state {
	ldap_entry entry;
	bool has_class = false;
	std::string stored;  // the fedfsNceDN value that names this NCE
	std::string other;   // a fedfsNceDN value that names another
};

naming_context_state read_naming_context(const kept_session &session, const placement &where)
{
	naming_context_state state;
	int rc = read_entry(session.get(), where.context, {"objectClass", "fedfsNceDN"},
			    session.search_timeout(), state.entry);
	if (rc == LDAP_NO_SUCH_OBJECT)
		throw operation_failed("the naming context's entry " + escaped(where.context) +
				       " does not exist on " + session.where() +
				       ": add it first (with ldapadd), then prepare again");
	if (rc != LDAP_SUCCESS)
		session.fail("reading the naming context's entry " + where.context, rc);
	state.has_class = state.entry.holds("objectClass", container_class);
	for (const auto &value : state.entry["fedfsNceDN"])
		(same_dn(value, where.nce) ? state.stored : state.other) = value;
	return state;
}

// The structural class of an entry named by an RDN of type name.
const char *class_for(const std::string &type)
{
	static const std::pair<const char *, const char *> classes[] = {
		{"ou", "organizationalUnit"}, {"o", "organization"},
		{"cn", "organizationalRole"}, {"dc", "domain"}};
	for (const auto &[attr, cls] : classes)
		if (strcasecmp(attr, type.c_str()) == 0)
			return cls;
	return nullptr;
}

// One attribute of an add or a modify, holding its values.
struct modification {
	int op;
	std::string type;
	std::vector<std::string> values;
};

int apply(const kept_session &session, const std::string &dn, std::vector<modification> mods,
	  bool add)
{
	std::vector<std::vector<struct berval>> bvs(mods.size());
	std::vector<std::vector<struct berval *>> lists(mods.size());
	std::vector<LDAPMod> records(mods.size());
	std::vector<LDAPMod *> list;
	for (size_t i = 0; i < mods.size(); ++i) {
		for (auto &v : mods[i].values)
			bvs[i].push_back({static_cast<ber_len_t>(v.size()), v.data()});
		for (auto &bv : bvs[i])
			lists[i].push_back(&bv);
		lists[i].push_back(nullptr);
		records[i].mod_op = mods[i].op | LDAP_MOD_BVALUES;
		records[i].mod_type = mods[i].type.data();
		records[i].mod_bvalues = lists[i].data();
		list.push_back(&records[i]);
	}
	list.push_back(nullptr);
	return add ? ldap_add_ext_s(session.get(), dn.c_str(), list.data(), nullptr, nullptr)
		   : ldap_modify_ext_s(session.get(), dn.c_str(), list.data(), nullptr, nullptr);
}

// "created" or "present": the NCE entry, made when it is missing.
std::string make_nce_entry(const kept_session &session, const placement &where,
			   const parsed_dn &nce)
{
	const std::string what = "making the NCE entry " + where.nce;
	if (session.entry_exists(where.nce, what))
		return "present";
	LDAPRDN rdn = nce.rdn(0);
	if (rdn[1] != nullptr)
		throw operation_failed(what + ": its name is a multi-valued RDN; add the entry "
				       "yourself, then prepare again");
	const std::string type(rdn[0]->la_attr.bv_val, rdn[0]->la_attr.bv_len);
	const std::string value(rdn[0]->la_value.bv_val, rdn[0]->la_value.bv_len);
	const char *structural = class_for(type);
	if (structural == nullptr)
		throw operation_failed(what + ": prepare makes entries named by ou=, o=, cn= or dc=; "
				       "add an entry named by " + escaped(type) +
				       "= yourself, then prepare again");
	std::vector<modification> attrs{
		{LDAP_MOD_ADD, "objectClass", {"top", structural}},
		{LDAP_MOD_ADD, type, {value}},
		{LDAP_MOD_ADD, "description", {made_by_prepare}}};
	int rc = apply(session, where.nce, attrs, true);
	if (rc == LDAP_ALREADY_EXISTS)
		return "present";
	if (rc == LDAP_NO_SUCH_OBJECT)
		session.fail(what, rc,
			     "; the entry above it does not exist: add it first, or name an NCE "
			     "right below " + escaped(where.context));
	if (rc != LDAP_SUCCESS)
		session.fail(what, rc, schema_hint(rc));
	return "created";
}

// Whether an FSN lies right below the NCE.
bool holds_fsns(const kept_session &session, const std::string &dn)
{
	std::vector<ldap_entry> found;
	int rc = search_entries(session.get(), dn, LDAP_SCOPE_ONELEVEL, "(objectClass=fedfsFsn)",
				{LDAP_NO_ATTRS}, session.search_timeout(), found, 1);
	if (rc == LDAP_NO_SUCH_OBJECT)
		return false;
	if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED)
		session.fail("looking below the NCE " + dn, rc);
	return !found.empty() || rc == LDAP_SIZELIMIT_EXCEEDED;
}

void report(const global_options &options, const kept_session &session, const placement &where,
	    const std::string &entry, const std::string &mark)
{
	if (options.json) {
		json doc = session.head();
		doc["nce"] = where.nce;
		doc["naming_context"] = where.context;
		doc["nce_entry"] = entry;
		doc["mark"] = mark;
		print_json(doc);
		return;
	}
	print_fields({{"NCE", escaped(where.nce)},
		      {"naming context", escaped(where.context)},
		      {"NCE entry", entry},
		      {"mark", mark + (mark != "removed" && mark != "absent"
					       ? " (" + std::string(container_class) +
							 ", fedfsNceDN " + escaped(where.nce) + ")"
					       : std::string())}});
}

void prepare(const global_options &options, const kept_session &session,
	     const placement &where, const parsed_dn &nce)
{
	naming_context_state state = read_naming_context(session, where);
	if (state.stored.empty() && !state.other.empty())
		throw operation_failed("the naming context " + escaped(where.context) +
				       " already names the NCE " + escaped(state.other) +
				       " (fedfsNceDN holds one value): fedfs nsdb prepare --undo " +
				       escaped(state.other) + " first, or prepare that NCE");
	// The NCE first, so that what is published is always there.
	const std::string entry =
		where.own_rdns == 0 ? "naming_context" : make_nce_entry(session, where, nce);
	std::string mark = "present";
	if (!state.stored.empty() && state.stored.find(where.context) == std::string::npos) {
		// Discovery finds the naming context in the value by its text:
		// a value written in another spelling is written again.
		int rc = apply(session, where.context, {{LDAP_MOD_REPLACE, "fedfsNceDN", {where.nce}}},
			       false);
		if (rc != LDAP_SUCCESS)
			session.fail("rewriting the fedfsNceDN of " + where.context, rc, schema_hint(rc));
		mark = "rewritten";
	} else if (state.stored.empty()) {
		std::vector<modification> mods;
		if (!state.has_class)
			mods.push_back({LDAP_MOD_ADD, "objectClass", {container_class}});
		mods.push_back({LDAP_MOD_ADD, "fedfsNceDN", {where.nce}});
		int rc = apply(session, where.context, mods, false);
		if (rc != LDAP_SUCCESS)
			session.fail("marking the naming context " + where.context, rc,
				     schema_hint(rc));
		mark = "added";
	}
	report(options, session, where, entry, mark);
}

void undo(const global_options &options, const kept_session &session, const placement &where,
	  bool force)
{
	naming_context_state state = read_naming_context(session, where);
	ldap_entry nce_entry;
	bool nce_there = false;
	if (where.own_rdns > 0) {
		int rc = read_entry(session.get(), where.nce, {"description"},
				    session.search_timeout(), nce_entry);
		if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
			session.fail("reading the NCE entry " + where.nce, rc);
		nce_there = rc == LDAP_SUCCESS;
	}
	// FSNs are never deleted here: without --force an NCE that holds
	// some stays published.
	const bool occupied = holds_fsns(session, where.nce);
	if (occupied && !force && !state.stored.empty())
		throw operation_failed("the NCE " + escaped(where.nce) + " on " + session.where() +
				       " still holds FSNs: delete them first (fedfs fsn delete --all), "
				       "or give --force to unpublish it and keep its entries");

	std::string mark = "absent";
	if (!state.stored.empty()) {
		std::vector<modification> mods{{LDAP_MOD_DELETE, "fedfsNceDN", {state.stored}}};
		if (state.has_class)
			mods.push_back({LDAP_MOD_DELETE, "objectClass", {container_class}});
		int rc = apply(session, where.context, mods, false);
		if (rc != LDAP_SUCCESS)
			session.fail("unmarking the naming context " + where.context, rc,
				     rc == LDAP_OBJECT_CLASS_VIOLATION
					     ? "; the entry carries other attributes of " +
						       std::string(container_class) +
						       " (fedfsAnnotation, fedfsDescr): remove them first"
					     : schema_hint(rc));
		mark = "removed";
	}

	std::string entry = where.own_rdns == 0 ? "naming_context" : "absent";
	if (nce_there && occupied) {
		entry = "kept (it holds FSNs)";
	} else if (nce_there && !nce_entry.holds("description", made_by_prepare)) {
		entry = "kept (not made by fedfs nsdb prepare)";
	} else if (nce_there) {
		int rc = ldap_delete_ext_s(session.get(), where.nce.c_str(), nullptr, nullptr);
		if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
			session.fail("deleting the NCE entry " + where.nce, rc,
				     rc == LDAP_NOT_ALLOWED_ON_NONLEAF
					     ? "; other entries lie below it: remove them first"
					     : schema_hint(rc));
		entry = "deleted";
	}
	report(options, session, where, entry, mark);
}

} // namespace

void prepare_nce(const global_options &options, const prepare_request &request)
{
	if (request.force && !request.undo)
		throw usage_error("--force goes with --undo");
	const parsed_dn nce = parse_given_dn(request.nce, "NCE-DN");
	const nsdb_target nsdb = choose_nsdb(options);
	const bind_identity identity = update_identity(options, nsdb);
	if (!identity.given())
		throw usage_error("preparing an NSDB writes to it: give -D with -W or -y FILE, or "
				  "store a bind DN with \"fedfs settings store\"");
	kept_session session(nsdb, identity, options.timeout);
	const placement where = place(session, nce, request.nce);
	if (request.undo)
		undo(options, session, where, request.force);
	else
		prepare(options, session, where, nce);
}

} // namespace fedfs::tool
