// SPDX-License-Identifier: MIT
#include "tests/support/nfs_server.h"

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "tests/support/run_command.h"

namespace fedfs::test {
namespace {

const std::string script = std::string(FEDFS_SOURCE_DIR) + "/scripts/nfs-server";
const std::string client = std::string(FEDFS_SOURCE_DIR) + "/tests/support/nfs4_client.py";

std::map<std::string, std::string> read_env(const std::string &file)
{
	std::map<std::string, std::string> env;
	std::ifstream in(file);
	for (std::string line; std::getline(in, line);) {
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		std::string value = line.substr(eq + 1);
		if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
			value = value.substr(1, value.size() - 2);
		env[line.substr(0, eq)] = value;
	}
	return env;
}

std::string text_or_empty(const nlohmann::json &j)
{
	return j.is_string() ? j.get<std::string>() : std::string();
}

} // namespace

std::vector<std::string> nfs4_answer::locations() const
{
	std::vector<std::string> out;
	if (!fs_locations.is_object())
		return out;
	for (const auto &loc : fs_locations["locations"]) {
		std::string servers;
		for (const auto &s : loc["servers"])
			servers += (servers.empty() ? "" : ",") + s.get<std::string>();
		out.push_back(servers + ":" + loc["rootpath"].get<std::string>());
	}
	return out;
}

nfs_server *nfs_server::shared(std::string &why)
{
	static std::string failure;
	static const std::unique_ptr<nfs_server> instance = []() -> std::unique_ptr<nfs_server> {
		std::unique_ptr<nfs_server> srv(new nfs_server());
		srv->creator_ = getpid();
		command_result r = run_command({"bash", script, "start", srv->dir_.path(), "--quiet",
						"--owner", std::to_string(getpid())});
		if (r.status == 3) {
			failure = "no NFS server here: " + r.output;
			return nullptr;
		}
		if (r.status != 0)
			throw std::runtime_error("scripts/nfs-server start failed: " + r.output);
		auto env = read_env(srv->dir_.file("server.env"));
		srv->export_dir_ = env["NFS_EXPORT_DIR"];
		srv->pseudo_ = env["NFS_PSEUDO"];
		srv->port_ = std::stoi(env["NFS_PORT"]);
		return srv;
	}();
	why = failure;
	return instance.get();
}

nfs_server::~nfs_server()
{
	// A forked child leaving through exit() must not take the server along.
	if (getpid() != creator_)
		return;
	run_command({"bash", script, "stop", dir_.path()});
}

nfs4_answer nfs_server::ask(const std::string &path) const
{
	command_result r = run_command({"python3", client, "127.0.0.1", std::to_string(port_), path});
	if (r.status != 0)
		throw std::runtime_error("the NFSv4 client failed: " + r.output);
	nlohmann::json doc = nlohmann::json::parse(r.output);
	return {text_or_empty(doc["lookup"]), text_or_empty(doc["getattr"]),
		text_or_empty(doc["getfh"]), doc["fs_locations"]};
}

} // namespace fedfs::test
