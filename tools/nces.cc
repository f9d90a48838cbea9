// SPDX-License-Identifier: MIT
#include "nces.h"

#include <memory>
#include <vector>

#include "ldap_entries.h"
#include "library_log.h"
#include "owned.h"
#include "repository_use.h"

namespace fedfs::tool {
namespace {

// The NCE stored in the NSDB's settings, "" for none.
std::string stored_nce(const kept_session &session)
{
	const std::string host = settings_host(session.nsdb());
	owned_info info = stored_settings(host, session.nsdb().port);
	return info && info->nce != nullptr ? info->nce : "";
}

} // namespace

nce_list::~nce_list()
{
	if (entries != nullptr)
		free_nces(count, entries);
}

void list_nsdb_nces(const kept_session &session, nce_list &out)
{
	int rc = list_nces_ext(session.get(), &out.count, &out.entries);
	if (rc == LDAP_NO_MEMORY && out.count == 0) {
		std::string misspelled = misspelled_nce(session);
		if (!misspelled.empty())
			throw operation_failed("listing the NCEs on " + session.where() + " failed: " +
					       escaped(misspelled) + "; fedfs nsdb prepare NCE-DN writes it "
					       "again in the root entry's spelling");
	}
	// NCEs that came before a naming context failed still count.
	if (rc != 0 && out.count == 0)
		session.fail("listing the NCEs", rc);
}

std::string misspelled_nce(const kept_session &session)
{
	ldap_entry root;
	if (read_entry(session.get(), "", {"namingContexts"}, session.search_timeout(), root) !=
	    LDAP_SUCCESS)
		return {};
	for (const auto &context : root["namingContexts"]) {
		ldap_entry entry;
		if (read_entry(session.get(), context, {"fedfsNceDN"}, session.search_timeout(),
			       entry) != LDAP_SUCCESS)
			continue;
		for (const auto &value : entry["fedfsNceDN"])
			if (value.find(context) == std::string::npos)
				return "the fedfsNceDN value " + value + " of " + context +
				       " does not spell the naming context as the root entry does (" +
				       context + "), so clients cannot find the NCE";
	}
	return {};
}

const char *nce_source_name(const chosen_nce &chosen)
{
	switch (chosen.source) {
	case chosen_nce::given:
		return "option";
	case chosen_nce::stored:
		return "settings";
	case chosen_nce::published:
		return "nsdb";
	}
	return "option";
}

chosen_nce choose_nce(const kept_session &session, const std::string &given,
		      const char *option)
{
	if (!given.empty())
		return {given, chosen_nce::given, {}};
	if (std::string stored = stored_nce(session); !stored.empty()) {
		note("working below " + stored + ", the NCE stored for the NSDB");
		return {stored, chosen_nce::stored,
			"the NCE stored for the NSDB " + session.nsdb().text()};
	}
	nce_list nces;
	list_nsdb_nces(session, nces);
	if (nces.count > 0 && nces.entries[0]->dn != nullptr) {
		note("working below " + std::string(nces.entries[0]->dn) +
		     ", the first NCE the NSDB publishes (none is stored for it)");
		return {nces.entries[0]->dn, chosen_nce::published,
			"the first NCE " + session.where() + " publishes"};
	}
	throw operation_failed("the NSDB " + session.where() +
			       " publishes no NCE and its settings name none: give " + option +
			       " DN, store one (fedfs --nsdb " + session.nsdb().text() +
			       " settings store --nce DN), or publish one (fedfs nsdb prepare DN)");
}

std::vector<std::string> fsn_search_bases(const kept_session &session)
{
	std::vector<std::string> bases;
	{
		nce_list nces;
		list_nsdb_nces(session, nces);
		for (int i = 0; i < nces.count; ++i)
			if (nces.entries[i]->dn != nullptr)
				bases.push_back(nces.entries[i]->dn);
	}
	if (bases.empty())
		bases.push_back(choose_nce(session, "", "--nce").dn);
	return bases;
}

bool fsn_exists(const kept_session &session, const std::string &fsnuuid)
{
	const std::vector<std::string> bases = fsn_search_bases(session);
	// The UUID passed check_uuid: hexadecimal digits and dashes only.
	const std::string filter = "(&(objectClass=fedfsFsn)(fedfsFsnUuid=" + fsnuuid + "))";
	char no_attributes[] = LDAP_NO_ATTRS;
	char *attrs[] = {no_attributes, nullptr};
	for (const auto &base : bases) {
		LDAPMessage *result = nullptr;
		int rc = ldap_search_ext_s(session.get(), base.c_str(), LDAP_SCOPE_SUBTREE,
					   filter.c_str(), attrs, 0, nullptr, nullptr,
					   const_cast<struct timeval *>(session.search_timeout()), 1,
					   &result);
		owned_message owned(result);
		if (rc == LDAP_NO_SUCH_OBJECT)
			continue;
		if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED)
			session.fail("looking for the FSN " + fsnuuid, rc);
		if (ldap_count_entries(session.get(), result) > 0)
			return true;
	}
	return false;
}

} // namespace fedfs::tool
