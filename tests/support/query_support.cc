// SPDX-License-Identifier: MIT
#include "tests/support/query_support.h"

#include <cstdlib>
#include <stdexcept>

#include "fedfs.h"
#include "nsdb/lookup_cache.h"
#include "nsdb/nce_cache.h"

namespace fedfs::test {

nsdb::unique_ldap open_session(const nsdb_server &srv)
{
	nsdb::unique_ldap ld(nsdb_connect(srv.host().c_str(), srv.port(), nullptr, nullptr));
	if (!ld)
		throw std::runtime_error("cannot reach " + srv.uri());
	return ld;
}

nsdb_server &two_context_server()
{
	static nsdb_server srv({.second_suffix = "o=second"});
	return srv;
}

std::string fsn_dn(const std::string &nce, const std::string &fsn)
{
	return "fedfsFsnUuid=" + fsn + "," + nce;
}

std::string fsl_dn(const std::string &nce, const std::string &fsn, const std::string &fsl)
{
	return "fedfsFslUuid=" + fsl + "," + fsn_dn(nce, fsn);
}

std::string fsn_ldif(const std::string &nce, const std::string &fsn)
{
	return "dn: " + fsn_dn(nce, fsn) + "\nobjectClass: fedfsFsn\nfedfsFsnUuid: " + fsn +
	       "\nfedfsFsnTTL: 300\n\n";
}

std::string fsl_ldif(const std::string &nce, const std::string &fsn,
		     const std::string &fsl, const std::string &lines)
{
	return "dn: " + fsl_dn(nce, fsn, fsl) +
	       "\nobjectClass: nsdbTestFsl\nobjectClass: extensibleObject\nfedfsFslUuid: " +
	       fsl + "\nfedfsFsnUuid: " + fsn + "\n" + lines + "\n";
}

std::string nfs_path_line(const std::string &path)
{
	char *xdr = nullptr;
	int n = path2xdr(path.c_str(), &xdr);
	if (n <= 0)
		throw std::runtime_error("path2xdr failed for " + path);
	std::string line = "fedfsNfsPath:: " + base64(std::string_view(xdr, n)) + "\n";
	std::free(xdr);
	return line;
}

std::string base64(std::string_view bytes)
{
	static constexpr char digits[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	for (std::size_t i = 0; i < bytes.size(); i += 3) {
		unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
		if (i + 1 < bytes.size())
			v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
		if (i + 2 < bytes.size())
			v |= static_cast<unsigned char>(bytes[i + 2]);
		out += digits[(v >> 18) & 63];
		out += digits[(v >> 12) & 63];
		out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
		out += i + 2 < bytes.size() ? digits[v & 63] : '=';
	}
	return out;
}

std::string drop_nce_ldif(const std::string &suffix)
{
	return "dn: " + suffix +
	       "\nchangetype: modify\ndelete: fedfsNceDN\n-\n"
	       "delete: objectClass\nobjectClass: fedfsNsdbContainerInfo\n";
}

void empty_result_caches()
{
	for (const auto &n : nsdb::nce_cache_contents())
		nce_cache_flush(n.host.c_str(), n.port);
	for (const auto &n : nsdb::lookup_cache_contents())
		nsdb_lookup_flush(n.host.c_str(), n.port, n.fsnuuid.c_str());
}

} // namespace fedfs::test
