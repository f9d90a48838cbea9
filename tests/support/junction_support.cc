// SPDX-License-Identifier: MIT
#include "tests/support/junction_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <nlohmann/json.hpp>

#include "tests/support/tool_runner.h"

namespace fedfs::test {
namespace {

nlohmann::json run_or_throw(const std::vector<std::string> &args)
{
	tool_result r = run_fedfs(args);
	if (r.status != 0)
		throw std::runtime_error("fedfs failed (" + std::to_string(r.status) + "): " + r.err);
	return nlohmann::json::parse(r.out);
}

std::string path_text(const pathname4 &p)
{
	std::string text;
	for (u_int i = 0; i < p.pathname4_len; ++i)
		text += "/" + std::string(p.pathname4_val[i].utf8string_val,
					  p.pathname4_val[i].utf8string_len);
	return text.empty() ? "/" : text;
}

} // namespace

junction_nsdb::junction_nsdb(nsdb_server &srv, const temp_dir &files)
	: srv_(srv), password_file_(files.file("admin.pw"))
{
	srv_.reset();
	std::ofstream(password_file_) << srv_.admin_password();
	chmod(password_file_.c_str(), 0600);
}

std::string junction_nsdb::address() const
{
	return srv_.host() + ":" + std::to_string(srv_.port());
}

std::vector<std::string> junction_nsdb::reader() const { return {"--nsdb", address()}; }

std::vector<std::string> junction_nsdb::admin() const
{
	return {"--nsdb", address(), "-D", srv_.admin_dn(), "-y", password_file_};
}

fsn_made junction_nsdb::create_fsn(const std::vector<std::string> &locations) const
{
	std::vector<std::string> args = admin() + std::vector<std::string>{"--json", "fsn", "create"};
	args.insert(args.end(), locations.begin(), locations.end());
	nlohmann::json doc = run_or_throw(args);
	fsn_made made{doc["fsn"], {}};
	for (const auto &fsl : doc["fsls"])
		made.fsls.push_back(fsl["fsluuid"]);
	return made;
}

std::string junction_nsdb::add_fsl(const std::string &fsn, const std::string &location) const
{
	nlohmann::json doc = run_or_throw(admin() + std::vector<std::string>{"--json", "fsl", "add", fsn, location});
	return doc["fsls"][0]["fsluuid"];
}

void junction_nsdb::delete_fsl(const fsn_made &fsn, size_t index) const
{
	run_or_throw(admin() + std::vector<std::string>{"--json", "fsl", "delete", fsn.fsn, fsn.fsls.at(index)});
}

void junction_nsdb::delete_fsn(const fsn_made &fsn) const
{
	run_or_throw(admin() + std::vector<std::string>{"--json", "fsn", "delete", fsn.fsn, "--all"});
}

junction_data read_junction_data(const std::string &path)
{
	junction_data out;
	size_t len = 0;
	char *bytes = fedfs_get_rp_data(path.c_str(), &len);
	if (bytes == nullptr)
		return out;
	out.raw.assign(bytes, len);
	std::free(bytes);
	fs_locations4 locs{};
	XDR xdr;
	xdrmem_create(&xdr, out.raw.data(), static_cast<u_int>(out.raw.size()), XDR_DECODE);
	if (xdr_fs_locations4(&xdr, &locs)) {
		out.fs_root = path_text(locs.fs_root);
		for (u_int i = 0; i < locs.locations.locations_len; ++i) {
			const fs_location4 &loc = locs.locations.locations_val[i];
			std::string servers;
			for (u_int s = 0; s < loc.server.server_len; ++s)
				servers += (s == 0 ? "" : ",") +
					   std::string(loc.server.server_val[s].utf8string_val,
						       loc.server.server_val[s].utf8string_len);
			out.locations.push_back(servers + ":" + path_text(loc.rootpath));
		}
	}
	xdr_free(reinterpret_cast<xdrproc_t>(xdr_fs_locations4), reinterpret_cast<char *>(&locs));
	xdr_destroy(&xdr);
	return out;
}

void set_junction_data(const std::string &path, fs_locations4 locs)
{
	u_long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_fs_locations4), &locs);
	std::string bytes(size, '\0');
	XDR xdr;
	xdrmem_create(&xdr, bytes.data(), static_cast<u_int>(size), XDR_ENCODE);
	bool ok = xdr_fs_locations4(&xdr, &locs);
	xdr_destroy(&xdr);
	if (!ok || fedfs_set_rp_data(path.c_str(), bytes.data(), bytes.size()) != 0)
		throw std::runtime_error("cannot write the junction data of " + path);
}

std::optional<std::string> xattr(const std::string &path, const std::string &name)
{
	char buf[65536];
	ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
	if (n < 0)
		return std::nullopt;
	return std::string(buf, static_cast<size_t>(n));
}

unsigned mode_of(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		throw std::runtime_error("cannot examine " + path);
	return st.st_mode & 07777;
}

bool eventually(const std::function<bool()> &done, std::chrono::seconds within)
{
	const auto end = std::chrono::steady_clock::now() + within;
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return true;
}

} // namespace fedfs::test
