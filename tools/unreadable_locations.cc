// SPDX-License-Identifier: MIT
#include "unreadable_locations.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include <strings.h>

#include "ldap_entries.h"
#include "nces.h"

namespace fedfs::tool {
namespace {

bool same_uuid(const char *a, const std::string &b)
{
	return a != nullptr && strcasecmp(a, b.c_str()) == 0;
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// A path component with its percent-escapes decoded; nothing when a '%'
// starts no escape.
std::optional<std::string> decoded(std::string_view component)
{
	std::string out;
	for (std::size_t i = 0; i < component.size(); ++i) {
		if (component[i] != '%') {
			out += component[i];
			continue;
		}
		if (i + 2 >= component.size() || hex_value(component[i + 1]) < 0 ||
		    hex_value(component[i + 2]) < 0)
			return std::nullopt;
		out += static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2]));
		i += 2;
	}
	return out;
}

// What is wrong with a location URI that gave no readable record, as the
// library reads one (include/fedfs.h, nsdb_lookup): "scheme://host/path",
// a path whose decoded components are names.  record is what the library
// made of its entry, or nullptr when it left the entry out: then nothing
// when the URI shows nothing wrong (the entry lies below an NCE that the
// resolution, done with the first that held locations, did not search).
std::optional<std::string> uri_problem(std::string_view uri, std::string_view scheme,
				       const nsdb_entry *record)
{
	if (record != nullptr && record->host != nullptr && record->host[0] == '\0')
		return "names no file server";
	std::size_t at = std::string_view::npos;
	for (std::size_t i = 0; i + scheme.size() <= uri.size() && at == std::string_view::npos; ++i)
		if (strncasecmp(uri.data() + i, scheme.data(), scheme.size()) == 0)
			at = i;
	if (at == std::string_view::npos)
		return "is no " + std::string(scheme) + " URI";
	const std::string_view rest = uri.substr(at + scheme.size());
	const std::size_t slash = rest.find('/');
	if (slash == 0)
		return "names no file server";
	if (slash == std::string_view::npos || slash + 1 == rest.size())
		return "names no path on its file server";
	std::string_view path = rest.substr(slash + 1);
	while (!path.empty()) {
		const std::size_t end = std::min(path.find('/'), path.size());
		const std::optional<std::string> name = decoded(path.substr(0, end));
		if (!name)
			return "holds a \"%\" that starts no escape";
		if (*name == "." || *name == "..")
			return "has a \".\" or \"..\" in its path";
		for (char c : *name) {
			const auto b = static_cast<unsigned char>(c);
			if (b == '/')
				return "has a \"/\" inside a path component (%2F)";
			if (b < 0x20 || b == 0x7f)
				return "has a NUL or a control character in its path";
		}
		path.remove_prefix(std::min(end + 1, path.size()));
	}
	if (record == nullptr)
		return std::nullopt;
	return "is no URI of a file server and a path (" + std::string(scheme) + "HOST/PATH)";
}

} // namespace

bool readable_location(const nsdb_entry &record, int type)
{
	if (record.host == nullptr || record.host[0] == '\0')
		return false;
	const bool nfs = record.path != nullptr;
	const bool smb = record.share != nullptr;
	return type == FEDFS_LOCATION_NFS ? nfs : type == FEDFS_LOCATION_SMB ? smb : nfs || smb;
}

std::vector<unreadable_location> unreadable_locations(const kept_session &session,
						      const std::string &fsn, int type,
						      const fsl_records &records)
{
	// The FSN's FSL entries: its own entry carries the UUID too.  The UUID
	// passed check_uuid: hexadecimal digits and dashes only.
	const std::string filter =
		"(&(fedfsFsnUuid=" + fsn + ")(fedfsFslUuid=*)(!(objectClass=fedfsFsn)))";
	std::vector<ldap_entry> entries;
	for (const std::string &base : fsn_search_bases(session)) {
		int rc = search_entries(session.get(), base, LDAP_SCOPE_SUBTREE, filter,
					{"fedfsFslUuid", "fedfsNfsURI", "fedfsSmbURI"},
					session.search_timeout(), entries);
		if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT && rc != LDAP_SIZELIMIT_EXCEEDED)
			session.fail("reading the FSL entries of the FSN " + fsn, rc);
	}

	std::vector<unreadable_location> out;
	for (const ldap_entry &entry : entries) {
		const std::string &uuid = entry["fedfsFslUuid"].front();
		const nsdb_entry *record = nullptr;
		for (int i = 0; i < records.count() && record == nullptr; ++i)
			if (same_uuid(records[i].fsluuid, uuid))
				record = &records[i];
		if (record != nullptr && readable_location(*record, type))
			continue;
		struct kind {
			int type;
			const char *attribute;
			const char *scheme;
		};
		bool named = false;
		for (const kind &k : {kind{FEDFS_LOCATION_NFS, "fedfsNfsURI", "nfs://"},
					      kind{FEDFS_LOCATION_SMB, "fedfsSmbURI", "smb://"}}) {
			if ((type != FEDFS_LOCATION_ALL && type != k.type) || entry[k.attribute].empty())
				continue;
			const std::string &uri = entry[k.attribute].front();
			named = true;
			if (auto problem = uri_problem(uri, k.scheme, record))
				out.push_back({uuid, k.attribute, uri, *problem});
		}
		// A record without a URI: fedfsFslHost and a path that could not
		// be read.
		if (!named && record != nullptr)
			out.push_back({uuid, "", "", "has no file server and path that can be read"});
	}
	return out;
}

void warn_about(const std::vector<unreadable_location> &unreadable)
{
	for (const unreadable_location &u : unreadable) {
		const std::string what =
			u.attribute.empty() ? std::string()
					    : "its " + u.attribute + " \"" + u.uri + "\" ";
		std::fprintf(stderr, "fedfs: warning: FSL %s: %s%s; it is left out\n",
			     escaped(u.fsluuid).c_str(), escaped(what).c_str(),
			     escaped(u.problem).c_str());
	}
}

json unreadable_json(const std::vector<unreadable_location> &unreadable)
{
	json list = json::array();
	for (const unreadable_location &u : unreadable)
		list.push_back({{"fsluuid", u.fsluuid},
				{"attribute", u.attribute.empty() ? json() : json(u.attribute)},
				{"uri", u.attribute.empty() ? json() : json(u.uri)},
				{"problem", u.problem}});
	return list;
}

} // namespace fedfs::tool
