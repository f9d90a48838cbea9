// SPDX-License-Identifier: MIT
// The steps of fedfs nsdb check that look at the server's configuration,
// where it shows it to the bind: its limits, the paged-results control,
// an equality index on fedfsFsnUuid.
#include <sstream>

#include <strings.h>

#include "ldap_dn.h"
#include "nsdb_check.h"
#include "output.h"

namespace fedfs::tool {
namespace {

const char *const paged_results_oid = "1.2.840.113556.1.4.319";

// The entries of OpenLDAP's cn=config that name a database or the global
// settings; empty when this bind may not read them.
std::vector<ldap_entry> openldap_databases(const check_context &c)
{
	std::vector<ldap_entry> found;
	int rc = search_entries(c.bound->get(), "cn=config", LDAP_SCOPE_SUBTREE,
				"(|(objectClass=olcGlobal)(objectClass=olcDatabaseConfig))",
				{"olcSuffix", "olcSizeLimit", "olcLimits", "olcDbIndex"},
				c.bound->search_timeout(), found);
	if (rc != LDAP_SUCCESS)
		found.clear();
	return found;
}

// 389 Directory Server's backend entries of the naming contexts that hold
// NCEs, found below cn=ldbm database.
std::vector<ldap_entry> backends_389(const check_context &c, std::vector<std::string> &contexts)
{
	std::vector<ldap_entry> all, found;
	int rc = search_entries(c.bound->get(), "cn=ldbm database,cn=plugins,cn=config",
				LDAP_SCOPE_ONELEVEL, "(objectClass=nsBackendInstance)",
				{"nsslapd-suffix"}, c.bound->search_timeout(), all);
	if (rc != LDAP_SUCCESS)
		return found;
	for (auto &b : all)
		for (const auto &nce : c.nces)
			for (const auto &suffix : b["nsslapd-suffix"])
				if (same_dn(suffix, nce.context)) {
					contexts.push_back(suffix);
					found.push_back(b);
				}
	return found;
}

bool same_context(const ldap_entry &db, const std::string &context)
{
	for (const auto &s : db["olcSuffix"])
		if (same_dn(s, context))
			return true;
	return false;
}

// Whether an olcDbIndex value ("attr[,attr...] [types]") gives fedfsFsnUuid
// an equality index.
bool indexes_fsn_uuid(const std::string &value)
{
	std::istringstream in(value);
	std::string attrs, types;
	in >> attrs >> types;
	bool named = false;
	std::istringstream list(attrs);
	for (std::string a; std::getline(list, a, ',');)
		named = named || strcasecmp(a.c_str(), "fedfsFsnUuid") == 0;
	if (!named)
		return false;
	if (types.empty())
		return true; // the database's default types
	std::istringstream kinds(types);
	for (std::string k; std::getline(kinds, k, ',');)
		if (k == "eq")
			return true;
	return false;
}

} // namespace

step_result check_limits(check_context &c)
{
	if (!c.root_read)
		return step_skipped("the root entry could not be read");
	std::string detail;
	if (c.server == "OpenLDAP") {
		for (const auto &db : openldap_databases(c)) {
			for (const auto &v : db["olcSizeLimit"])
				detail += (detail.empty() ? "" : "; ") + db.dn + ": olcSizeLimit " + v;
			for (const auto &v : db["olcLimits"])
				detail += (detail.empty() ? "" : "; ") + db.dn + ": olcLimits " + v;
		}
		if (detail.empty() && !openldap_databases(c).empty())
			detail = "no olcSizeLimit set: slapd's default of 500 entries a search holds";
	} else if (c.server == "389 Directory Server") {
		ldap_entry config, ldbm;
		if (read_entry(c.bound->get(), "cn=config", {"nsslapd-sizelimit"},
			       c.bound->search_timeout(), config) == LDAP_SUCCESS)
			for (const auto &v : config["nsslapd-sizelimit"])
				detail += "nsslapd-sizelimit " + v;
		if (read_entry(c.bound->get(), "cn=config,cn=ldbm database,cn=plugins,cn=config",
			       {"nsslapd-lookthroughlimit"}, c.bound->search_timeout(),
			       ldbm) == LDAP_SUCCESS)
			for (const auto &v : ldbm["nsslapd-lookthroughlimit"])
				detail += std::string(detail.empty() ? "" : ", ") + "nsslapd-lookthroughlimit " + v;
	}
	if (detail.empty())
		return step_skipped("the server does not show its limits to this bind (the reads "
				    "above tell whether a limit stops a listing)");
	return step_ok(detail);
}

step_result check_paged_results(check_context &c)
{
	if (!c.root_read)
		return step_skipped("the root entry could not be read");
	if (c.root.holds("supportedControl", paged_results_oid))
		return step_ok("the server offers the paged-results control (" +
			       std::string(paged_results_oid) + "): listings come a page at a time");
	return step_failed("the root entry does not list the paged-results control (" +
				   std::string(paged_results_oid) + ")",
			   "without it a listing ends at the server's size limit: enable the control "
			   "(OpenLDAP and 389 Directory Server offer it by default), or raise the "
			   "limit for FedFS readers");
}

step_result check_index(check_context &c)
{
	if (c.nces.empty() || !c.root_read)
		return step_skipped("no NCE to look up FSNs below");
	std::string unindexed, indexed;
	bool shown = false;
	if (c.server == "OpenLDAP") {
		const auto databases = openldap_databases(c);
		for (const auto &nce : c.nces)
			for (const auto &db : databases)
				if (same_context(db, nce.context)) {
					shown = true;
					bool eq = false;
					for (const auto &v : db["olcDbIndex"])
						eq = eq || indexes_fsn_uuid(v);
					std::string &list = eq ? indexed : unindexed;
					list += (list.empty() ? "" : ", ") + db.dn;
				}
		if (!unindexed.empty())
			return step_failed("no equality index on fedfsFsnUuid in " + unindexed,
					   "add olcDbIndex: fedfsFsnUuid eq to the database (ldapmodify "
					   "as the configuration's administrator); slapd indexes the "
					   "entries there at once");
	} else if (c.server == "389 Directory Server") {
		std::vector<std::string> contexts;
		for (const auto &backend : backends_389(c, contexts)) {
			shown = true;
			std::vector<ldap_entry> index;
			int rc = search_entries(c.bound->get(), backend.dn, LDAP_SCOPE_SUBTREE,
						"(&(objectClass=nsIndex)(cn=fedfsFsnUuid))",
						{"nsIndexType"}, c.bound->search_timeout(), index);
			bool eq = rc == LDAP_SUCCESS && !index.empty() &&
				  index.front().holds("nsIndexType", "eq");
			std::string &list = eq ? indexed : unindexed;
			list += (list.empty() ? "" : ", ") + backend.dn;
		}
		if (!unindexed.empty())
			return step_failed("no equality index on fedfsFsnUuid in " + unindexed,
					   "dsconf INSTANCE backend index add --attr fedfsFsnUuid "
					   "--index-type eq --reindex BACKEND");
	}
	if (!shown)
		return step_skipped("the server does not show its indexes to this bind");
	return step_ok("an equality index on fedfsFsnUuid in " + indexed);
}

} // namespace fedfs::tool
