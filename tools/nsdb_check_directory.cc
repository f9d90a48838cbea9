// SPDX-License-Identifier: MIT
// The steps of fedfs nsdb check that read and write the directory: the
// root entry, the FedFS schema, the NCEs, anonymous and bound reads of the
// FSNs, and a trial write.
#include <cstring>
#include <memory>
#include <new>

#include <ldap_schema.h>

#include "fsl_records.h"
#include "nsdb_check.h"
#include "output.h"
#include "owned.h"
#include "server_limits.h"

namespace fedfs::tool {
namespace {

// The names the library reads and writes, as RFC 7532 defines them.
const char *const rfc_attributes[] = {
	"fedfsUuid", "fedfsFsnUuid", "fedfsFslUuid", "fedfsFsnTTL", "fedfsNceDN",
	"fedfsAnnotation", "fedfsDescr", "fedfsNfsURI", "fedfsNfsCurrency",
	"fedfsNfsGenFlagWritable", "fedfsNfsGenFlagGoing", "fedfsNfsGenFlagSplit",
	"fedfsNfsTransFlagRdma", "fedfsNfsClassSimul", "fedfsNfsClassHandle",
	"fedfsNfsClassFileid", "fedfsNfsClassWritever", "fedfsNfsClassChange",
	"fedfsNfsClassReaddir", "fedfsNfsReadRank", "fedfsNfsReadOrder", "fedfsNfsWriteRank",
	"fedfsNfsWriteOrder", "fedfsNfsVarSub", "fedfsNfsValidFor"};
const char *const rfc_classes[] = {"fedfsNsdbContainerInfo", "fedfsFsn", "fedfsFsl",
				   "fedfsNfsFsl"};
// The local extension: only entries written with it need it.
const char *const local_attributes[] = {"fedfsNcePrefix", "fedfsFslHost", "fedfsNfsPath",
					"fedfsSmbURI", "fedfsSmbShare"};

// The names defined in the values of a subschema attribute.
template <class Parsed, class Parse, class Names, class Release>
void defined_names(const std::vector<std::string> &values, Parse parse, Names names,
		   Release release, std::vector<std::string> &out)
{
	for (const auto &v : values) {
		int code = 0;
		const char *where = nullptr;
		Parsed *p = parse(v.c_str(), &code, &where, LDAP_SCHEMA_ALLOW_ALL);
		if (p == nullptr)
			continue;
		for (char **n = names(p); n != nullptr && *n != nullptr; ++n)
			out.emplace_back(*n);
		release(p);
	}
}

bool contains(const std::vector<std::string> &names, const char *name)
{
	for (const auto &n : names)
		if (strcasecmp(n.c_str(), name) == 0)
			return true;
	return false;
}

std::string schema_advice(const std::string &server)
{
	// The schema files as the package installs them.
	const std::string dir = FEDFS_SCHEMA_DIR;
	if (server == "389 Directory Server")
		return "copy " + dir + "/389ds/60fedfs-nsdb.ldif (and 61fedfs-nsdb-local.ldif) "
		       "into the instance's schema directory and restart it";
	std::string cn_config = "ldapadd -Y EXTERNAL -H ldapi:/// -f " + dir +
				"/cn-config/fedfs-nsdb.ldif (and fedfs-nsdb-local.ldif)";
	if (server == "OpenLDAP")
		return "load the schema: " + cn_config + "; with slapd.conf, include " + dir +
		       "/fedfs-nsdb.schema";
	return "load the FedFS schema from " + dir + "/ (OpenLDAP: " + cn_config +
	       "; 389 Directory Server: 389ds/60fedfs-nsdb.ldif)";
}

std::string read_advice(const std::string &server)
{
	const std::string openldap =
		"OpenLDAP: olcAccess: to * by * read on the database (or narrower, to the naming "
		"context's subtree)";
	const std::string ds389 =
		"389 Directory Server: aci: (targetattr=\"*\")(version 3.0; acl \"FedFS read\"; "
		"allow (read, search, compare) userdn=\"ldap:///anyone\";) on the naming context";
	if (server == "OpenLDAP")
		return "let anyone read the FedFS entries: " + openldap;
	if (server == "389 Directory Server")
		return "let anyone read the FedFS entries: " + ds389;
	return "let anyone read the FedFS entries (" + openldap + "; " + ds389 + ")";
}

// The FSNs below each NCE on the session: "N FSNs below DN, ..." or a failure.
step_result read_fsns(check_context &c, const kept_session &session, const std::string &who)
{
	std::string detail;
	for (const auto &nce : c.nces) {
		char **list = nullptr;
		int count = 0;
		int rc = list_fsns_ext(session.get(), nce.dn.c_str(), &count, &list);
		free_fsns(count, list);
		if (stopped_by_a_limit(rc))
			return step_failed(who + ": " + limit_message(c.nsdb, "the listing below " +
										    nce.dn + " after " +
										    std::to_string(count) +
										    " entries",
									rc),
					   "raise the limit for this reader (see above)");
		if (rc != 0)
			return step_failed(who + ": " + failure_text(session, "listing the FSNs below " +
										      nce.dn,
								    rc),
					   read_advice(c.server));
		detail += (detail.empty() ? "" : ", ") + std::to_string(count) +
			  (count == 1 ? " FSN below " : " FSNs below ") + nce.dn;
	}
	return step_ok(who + ": " + detail);
}

// The NCEs the session's discovery finds (the cache forgotten first, so
// each session asks the server).
int discover(check_context &c, const kept_session &session, nce_list &out)
{
	nce_cache_flush(c.host.c_str(), c.nsdb.port);
	int rc = list_nces_ext(session.get(), &out.count, &out.entries);
	nce_cache_flush(c.host.c_str(), c.nsdb.port);
	return rc;
}

} // namespace

step_result check_root_entry(check_context &c)
{
	if (!c.bound)
		return step_skipped("no session");
	int rc = read_entry(c.bound->get(), "",
			    {"namingContexts", "supportedControl", "subschemaSubentry", "objectClass",
			     "vendorName", "vendorVersion"},
			    c.bound->search_timeout(), c.root);
	if (rc != LDAP_SUCCESS)
		return step_failed(failure_text(*c.bound, "reading the root entry", rc),
				   "let every client read the root entry (OpenLDAP: olcAccess: to "
				   "dn.base=\"\" by * read)");
	c.root_read = true;
	if (c.root.holds("objectClass", "OpenLDAProotDSE"))
		c.server = "OpenLDAP";
	for (const auto &v : c.root["vendorName"])
		if (v.find("389") != std::string::npos)
			c.server = "389 Directory Server";
	std::string contexts;
	for (const auto &nc : c.root["namingContexts"])
		contexts += (contexts.empty() ? "" : ", ") + nc;
	if (contexts.empty())
		return step_failed("the root entry names no naming context",
				   "give the server a database for the FedFS entries (OpenLDAP: a "
				   "database with olcSuffix; 389: a backend with its suffix)");
	return step_ok("naming contexts " + contexts +
		       (c.server.empty() ? std::string() : "; the server is " + c.server));
}

step_result check_schema(check_context &c)
{
	if (!c.root_read)
		return step_skipped("the root entry could not be read");
	const auto &named = c.root["subschemaSubentry"];
	const std::string subschema = named.empty() ? "cn=Subschema" : named.front();
	ldap_entry entry;
	int rc = read_entry(c.bound->get(), subschema, {"attributeTypes", "objectClasses"},
			    c.bound->search_timeout(), entry);
	if (rc != LDAP_SUCCESS)
		return step_failed(failure_text(*c.bound, "reading the subschema entry " + subschema, rc),
				   "let clients read the subschema entry");
	std::vector<std::string> types, classes;
	defined_names<LDAPAttributeType>(
		entry["attributeTypes"], ldap_str2attributetype,
		[](LDAPAttributeType *t) { return t->at_names; }, ldap_attributetype_free, types);
	defined_names<LDAPObjectClass>(
		entry["objectClasses"], ldap_str2objectclass,
		[](LDAPObjectClass *o) { return o->oc_names; }, ldap_objectclass_free, classes);
	std::string missing, local_missing;
	for (const char *a : rfc_attributes)
		if (!contains(types, a))
			missing += (missing.empty() ? "" : ", ") + std::string(a);
	for (const char *o : rfc_classes)
		if (!contains(classes, o))
			missing += (missing.empty() ? "" : ", ") + std::string(o);
	for (const char *a : local_attributes)
		if (!contains(types, a))
			local_missing += (local_missing.empty() ? "" : ", ") + std::string(a);
	if (!missing.empty())
		return step_failed("the subschema entry " + subschema + " lacks " + missing,
				   schema_advice(c.server));
	std::string detail = "the " + std::to_string(std::size(rfc_attributes)) +
			     " attribute types and " + std::to_string(std::size(rfc_classes)) +
			     " object classes of RFC 7532 are defined";
	detail += local_missing.empty()
			  ? "; so is the local extension"
			  : "; the local extension is not (" + local_missing +
				    "): only entries that use it need it";
	return step_ok(detail);
}

step_result check_nces(check_context &c)
{
	if (!c.root_read)
		return step_skipped("the root entry could not be read");
	nce_list nces;
	int rc = discover(c, *c.bound, nces);
	if (rc == LDAP_NO_MEMORY) {
		std::string misspelled = misspelled_nce(*c.bound);
		if (misspelled.empty())
			throw std::bad_alloc();
		return step_failed(misspelled, "fedfs nsdb prepare NCE-DN writes it again in the "
					       "root entry's spelling");
	}
	if (rc != 0 && nces.count == 0)
		return step_failed(failure_text(*c.bound, "listing the NCEs", rc),
				   "fedfs nsdb prepare NCE-DN publishes an NCE");
	if (nces.count == 0)
		return step_failed("no naming context publishes an NCE (fedfsNsdbContainerInfo "
				   "with fedfsNceDN on its entry)",
				   "fedfs nsdb prepare NCE-DN, e.g. ou=fedfs," +
					   (c.root["namingContexts"].empty()
						    ? std::string("o=example")
						    : c.root["namingContexts"].front()));
	std::string detail, absent;
	for (int i = 0; i < nces.count; ++i) {
		const nce_entry *e = nces.entries[i];
		if (e->dn == nullptr)
			continue;
		if (!c.bound->entry_exists(e->dn, "reading the NCE entry " + std::string(e->dn))) {
			absent += (absent.empty() ? "" : ", ") + std::string(e->dn);
			continue;
		}
		c.nces.push_back({e->dn, e->context != nullptr ? e->context : ""});
		detail += (detail.empty() ? "" : ", ") + std::string(e->dn);
	}
	if (!absent.empty())
		return step_failed("published but not there: " + absent +
					   (detail.empty() ? std::string() : "; present: " + detail),
				   "fedfs nsdb prepare " + absent.substr(0, absent.find(", ")) +
					   " makes the entry");
	return step_ok("published and present: " + detail);
}

step_result check_anonymous_read(check_context &c)
{
	if (c.nces.empty())
		return step_skipped("no NCE to read");
	if (c.kerberos_stored)
		return step_skipped("the stored settings of " + c.nsdb.text() +
				    " name GSSAPI: the library binds every session to it with "
				    "Kerberos, none anonymously");
	if (c.local)
		return step_skipped("over a local socket the command binds with SASL EXTERNAL "
				    "only: check the NSDB by its host and port for the anonymous "
				    "reads of clients");
	if (!c.anonymous)
		return step_failed("the anonymous bind failed: " + c.anonymous_error,
				   "RFC 7532 clients read anonymously: allow anonymous binds and reads");
	const std::string who = whoami(*c.anonymous);
	if (!who.empty() && who != "anonymous")
		return step_failed("the anonymous bind was refused, and the library bound as the "
				   "stored DN (who am I: " + who + ")",
				   "RFC 7532 clients read anonymously: allow anonymous binds and reads");
	nce_list nces;
	int rc = discover(c, *c.anonymous, nces);
	if (nces.count == 0)
		return step_failed(rc != 0 ? failure_text(*c.anonymous, "listing the NCEs", rc)
					   : "an anonymous client finds no NCE",
				   read_advice(c.server));
	return read_fsns(c, *c.anonymous, "anonymously");
}

step_result check_bound_read(check_context &c)
{
	if (c.nces.empty())
		return step_skipped("no NCE to read");
	if (c.bound == c.anonymous)
		return step_skipped("no bind DN: the anonymous read was the read");
	return read_fsns(c, *c.bound, "as " + c.bound_as);
}

step_result check_write(check_context &c)
{
	if (!c.request.write)
		return step_skipped("not asked for (--write adds and deletes a trial FSN and FSL)");
	if (c.nces.empty())
		return step_skipped("no NCE to write below");
	const kept_session &s = *c.bound;
	const std::string nce = c.nces.front().dn;
	const std::string fsn = take(nsdb_gen_uuid());
	std::string location = "fedfs-check.invalid:/fedfs-check";
	char *strings[] = {location.data(), nullptr};
	fsl_records records;
	nsdb_entry **parsed = nsdb_parse(1, strings);
	if (parsed == nullptr)
		throw std::bad_alloc();
	records.reset(parsed, 1);
	const std::string writer = c.bound == c.anonymous ? "anonymously" : "as " + c.bound_as;
	const std::string advice =
		"bind as a DN that may write below the NCE (-D, or the stored bind DN), and let it "
		"write there (OpenLDAP: olcAccess ... by dn.exact=DN write; 389: an ACI with allow "
		"(add, delete, write))";
	int rc = nsdb_add_ext(s.get(), s.timeout(), nce.c_str(), 1, fsn.c_str(), nullptr, 1,
			      records.get());
	if (rc != 0) {
		std::string why = failure_text(s, "adding a trial FSN below " + nce + " " + writer, rc);
		(void)nsdb_remove_all_ext(s.get(), s.timeout(), nce.c_str(), fsn.c_str(), 1,
					  records.get());
		return step_failed(why, advice);
	}
	nsdb_entry **found = nullptr;
	int count = 0;
	int lookup = nsdb_lookup_ext(s.get(), s.timeout(), fsn.c_str(), 0, &count, &found);
	nsdb_free(count, found);
	rc = nsdb_remove_all_ext(s.get(), s.timeout(), nce.c_str(), fsn.c_str(), 1,
				 records.get());
	if (rc != 0)
		return step_failed(failure_text(s, "deleting the trial FSN " + fsn, rc),
				   "delete it: fedfs fsn delete --all " + fsn + " --nce " + nce);
	if (lookup != 0 || count != 1)
		return step_failed("the trial FSN " + fsn + " was added and deleted, but did not "
				   "resolve into its FSL in between (" + ldap_reason(lookup) + ", " +
				   std::to_string(count) + " FSLs)",
				   read_advice(c.server));
	return step_ok("an FSN and an FSL added below " + nce + " " + writer +
		       ", resolved and deleted");
}

} // namespace fedfs::tool
