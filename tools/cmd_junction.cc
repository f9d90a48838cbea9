// SPDX-License-Identifier: MIT
// Junctions: made from an FSN, shown, listed, deleted, and written out as
// the exports(5) lines of Linux's NFS server.  Refreshing them is in
// cmd_junction_refresh.cc.
#include <cstdio>
#include <memory>

#include <sys/stat.h>

#include "args.h"
#include "commands.h"
#include "junction_commands.h"
#include "junction_dir.h"
#include "junction_resolve.h"
#include "output.h"

namespace fedfs::tool {
namespace {

std::string mode_text(mode_t mode)
{
	char text[16];
	std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
	return text;
}

json locations_array(const std::vector<text_location> &locations)
{
	json list = json::array();
	for (const auto &loc : locations)
		list.push_back({{"servers", loc.servers}, {"rootpath", loc.rootpath}});
	return list;
}

std::vector<std::string> location_lines(const std::vector<text_location> &locations)
{
	std::vector<std::string> lines;
	for (const auto &loc : locations)
		lines.push_back(location_text(loc));
	return lines;
}

// Undoes what create wrote, in the reverse order; nothing it meets stops it.
void undo_create(const junction_dir &dir, mode_t mode, bool mode_changed)
{
	try {
		if (mode_changed)
			dir.set_mode(mode);
	} catch (const std::exception &) {
	}
	try {
		dir.remove_data();
	} catch (const std::exception &) {
	}
	for (const char *name : {ganesha_attribute, origin_attribute}) {
		try {
			dir.remove_attribute(name);
		} catch (const std::exception &) {
		}
	}
}

struct create_request {
	std::string path;
	std::string fsn;
	std::string for_server;
	std::string fs_root;
};

void create(const global_options &options, const create_request &request)
{
	check_uuid(request.fsn, "FSN");
	if (!request.fs_root.empty())
		check_path(request.fs_root, "--fs-root " + request.fs_root);
	const bool for_ganesha = request.for_server == "ganesha";
	junction_dir dir(request.path);
	if (dir.is_junction())
		throw operation_failed(request.path + ": already a junction (fedfs junction show " +
				       request.path + "; fedfs junction delete it first to make "
				       "another, or fedfs junction refresh it)");
	const std::string fs_root =
		request.fs_root.empty() ? absolute_path(request.path) : request.fs_root;
	check_path(fs_root, "the junction's path " + fs_root);

	const nsdb_target nsdb = choose_nsdb(options);
	kept_session session(nsdb, given_identity(options), options.timeout);
	wanted_junction wanted = resolve_junction(session, nsdb, request.fsn, fs_root, for_ganesha);

	junction_origin origin{request.fsn, nsdb.text(), fs_root, dir.mode(), for_ganesha};
	// What a reader takes for a junction comes last: the junction data for
	// the library's readers (the origin is already there), the mode for
	// Ganesha (its attribute is already there).  The directory stays where
	// it is, with its inode and whatever it holds, so a server that has it
	// open keeps its handle.
	bool mode_changed = false;
	try {
		dir.set_attribute(origin_attribute, origin_text(origin));
		if (wanted.ganesha)
			dir.set_attribute(ganesha_attribute, *wanted.ganesha);
		dir.set_data(wanted.data);
		if (wanted.ganesha) {
			mode_changed = true;
			dir.set_mode(ganesha_mode(origin.mode));
		}
	} catch (...) {
		undo_create(dir, origin.mode, mode_changed);
		throw;
	}

	const std::string ganesha_note =
		"the first location it can name; its attribute holds one server and one path";
	if (options.json) {
		json doc = session.head();
		doc["junction"] = request.path;
		doc["fsn"] = request.fsn;
		doc["recorded_nsdb"] = nsdb.text();
		doc["fs_root"] = fs_root;
		doc["locations"] = locations_array(wanted.nfs.locations);
		doc["left_out"] = wanted.nfs.left_out;
		doc["ganesha"] = wanted.ganesha ? json(*wanted.ganesha) : json(nullptr);
		print_json(doc);
		return;
	}
	std::vector<std::pair<std::string, std::string>> fields = {
		{"junction", escaped(request.path)}, {"fsn", request.fsn}, {"nsdb", nsdb.text()},
		{"fs_root", escaped(fs_root)}};
	for (const auto &line : location_lines(wanted.nfs.locations))
		fields.push_back({"location", escaped(line)});
	for (const auto &why : wanted.nfs.left_out)
		fields.push_back({"left out", escaped(why)});
	if (wanted.ganesha)
		fields.push_back({"ganesha", escaped(*wanted.ganesha) + " (" + ganesha_note +
						     "), mode " + mode_text(ganesha_mode(origin.mode))});
	print_fields(fields);
}

// What a junction holds, read from its directory.
struct junction_view {
	std::string path;
	std::optional<junction_origin> origin;
	std::optional<std::vector<char>> data;
	std::optional<decoded_locations> locations; // when the data is an fs_locations4
	std::optional<std::string> ganesha;
	mode_t mode = 0;
	std::string damaged; // why the origin cannot be read, when it cannot
};

junction_view read_junction(const junction_dir &dir)
{
	junction_view v;
	v.path = dir.path();
	try {
		v.origin = dir.origin();
	} catch (const operation_failed &e) {
		v.damaged = e.what();
	}
	v.data = dir.data();
	if (v.data)
		v.locations = decode_locations(*v.data);
	v.ganesha = dir.attribute(ganesha_attribute);
	v.mode = dir.mode();
	return v;
}

json view_json(const junction_view &v)
{
	json doc;
	doc["junction"] = v.path;
	doc["fsn"] = v.origin ? json(v.origin->fsn) : json(nullptr);
	doc["nsdb"] = v.origin ? json(v.origin->nsdb) : json(nullptr);
	doc["fs_root"] = v.locations ? json(v.locations->fs_root) : json(nullptr);
	doc["locations"] = v.locations ? locations_array(v.locations->locations) : json(nullptr);
	doc["data_bytes"] = v.data ? json(v.data->size()) : json(nullptr);
	doc["ganesha"] = v.ganesha ? json(*v.ganesha) : json(nullptr);
	doc["mode"] = mode_text(v.mode);
	if (!v.damaged.empty())
		doc["damaged"] = v.damaged;
	return doc;
}

std::vector<std::pair<std::string, std::string>> view_fields(const junction_view &v)
{
	std::vector<std::pair<std::string, std::string>> fields = {
		{"junction", escaped(v.path)},
		{"fsn", v.origin ? v.origin->fsn : "- (not made by fedfs junction create)"},
		{"nsdb", v.origin ? escaped(v.origin->nsdb) : "-"}};
	if (!v.data)
		fields.push_back({"junction data", "none"});
	else if (!v.locations)
		fields.push_back({"junction data", std::to_string(v.data->size()) +
							   " bytes, no XDR fs_locations4"});
	else {
		fields.push_back({"fs_root", escaped(v.locations->fs_root)});
		for (const auto &line : location_lines(v.locations->locations))
			fields.push_back({"location", escaped(line)});
	}
	fields.push_back({"ganesha", v.ganesha ? escaped(*v.ganesha) : "-"});
	fields.push_back({"mode", mode_text(v.mode)});
	if (!v.damaged.empty())
		fields.push_back({"damaged", escaped(v.damaged)});
	return fields;
}

struct show_request {
	std::string path;
	bool check = false;
};

void show(const global_options &options, const show_request &request)
{
	junction_dir dir(request.path);
	if (!dir.is_junction())
		throw operation_failed(request.path + ": not a junction (no junction data, no FSN "
						      "recorded)");
	junction_view v = read_junction(dir);
	json doc = view_json(v);
	auto fields = view_fields(v);
	std::string stale;
	if (request.check) {
		if (!v.origin)
			throw operation_failed(request.path + ": no FSN is recorded, so there is "
							      "nothing to check it against");
		const nsdb_target nsdb = recorded_nsdb(v.origin->nsdb);
		kept_session session(nsdb, given_identity(options), options.timeout);
		wanted_junction wanted = resolve_junction(session, nsdb, v.origin->fsn,
							  v.origin->fs_root, v.origin->ganesha);
		bool current = v.data && *v.data == wanted.data &&
			       (!v.origin->ganesha || v.ganesha == wanted.ganesha);
		doc["check"] = {{"current", current},
				{"nsdb_locations", locations_array(wanted.nfs.locations)}};
		fields.push_back({"check", current ? "current: the NSDB holds these locations"
						   : "stale: the NSDB now holds other locations"});
		if (!current) {
			for (const auto &line : location_lines(wanted.nfs.locations))
				fields.push_back({"nsdb holds", escaped(line)});
			stale = request.path + ": the junction's locations differ from what " +
				v.origin->nsdb + " holds now (fedfs junction refresh " + request.path +
				" rewrites them)";
		}
	}
	if (options.json)
		print_json(doc);
	else
		print_fields(fields);
	if (!stale.empty())
		throw operation_failed(stale);
}

void warn_skipped(const std::vector<std::string> &skipped)
{
	for (const auto &s : skipped)
		std::fprintf(stderr, "fedfs: not searched: %s\n", escaped(s).c_str());
}

void list(const global_options &options, const std::string &tree)
{
	std::vector<std::string> skipped;
	std::vector<std::string> paths = junctions_below(tree, skipped);
	json list = json::array();
	text_table table({"JUNCTION", "FSN", "NSDB", "LOCATIONS"});
	for (const auto &path : paths) {
		junction_view v = read_junction(junction_dir(path));
		list.push_back(view_json(v));
		std::string locations = "-";
		if (v.locations && !v.locations->locations.empty()) {
			locations.clear();
			for (const auto &line : location_lines(v.locations->locations))
				locations += (locations.empty() ? "" : " ") + line;
		}
		table.add({escaped(path), v.origin ? v.origin->fsn : "-",
			   v.origin ? escaped(v.origin->nsdb) : "-", escaped(locations)});
	}
	std::fflush(stdout);
	warn_skipped(skipped);
	if (options.json)
		print_json({{"tree", tree}, {"junctions", list}, {"not_searched", skipped}});
	else
		table.print();
}

void remove(const global_options &options, const std::string &path)
{
	junction_dir dir(path);
	if (!dir.is_junction())
		throw operation_failed(path + ": not a junction (no junction data, no FSN recorded)");
	std::optional<junction_origin> origin = dir.origin();
	// Ganesha's mark goes first, then the library's: a reader sees the
	// junction whole until it is no junction at all.
	if (origin && origin->ganesha)
		dir.set_mode(origin->mode);
	dir.remove_data();
	if (origin && origin->ganesha)
		dir.remove_attribute(ganesha_attribute);
	dir.remove_attribute(origin_attribute);
	const std::string restored = origin && origin->ganesha ? mode_text(origin->mode) : "";
	if (options.json)
		print_json({{"deleted", path},
			    {"mode_restored", restored.empty() ? json(nullptr) : json(restored)}});
	else
		print_line("deleted the junction " + escaped(path) +
			   (restored.empty() ? "" : " (mode " + restored + " restored)"));
}

void exports(const global_options &options, const std::string &tree)
{
	std::vector<std::string> skipped;
	std::vector<std::string> paths = junctions_below(tree, skipped);
	json list = json::array();
	int without_line = 0;
	for (const auto &path : paths) {
		junction_view v = read_junction(junction_dir(path));
		exports_line line;
		if (v.locations)
			line = exports_line_for(absolute_path(path), v.locations->locations);
		else
			line.left_out.push_back("no XDR fs_locations4 in its junction data");
		if (!line.line)
			++without_line;
		list.push_back({{"junction", path},
				{"line", line.line ? json(*line.line) : json(nullptr)},
				{"left_out", line.left_out}});
		if (options.json)
			continue;
		// Comments, so that the output can go into /etc/exports.d as it is.
		for (const auto &why : line.left_out)
			print_line("# " + escaped(path) + ": left out " + escaped(why));
		if (line.line)
			print_line(*line.line);
		else
			print_line("# " + escaped(path) + ": no location refer= can carry");
	}
	std::fflush(stdout);
	warn_skipped(skipped);
	if (options.json)
		print_json({{"tree", tree}, {"exports", list}, {"not_searched", skipped}});
	if (without_line > 0)
		throw operation_failed(std::to_string(without_line) + " junction" +
				       (without_line == 1 ? "" : "s") +
				       " got no exports line: no location refer= can carry");
}

} // namespace

void add_junction_commands(CLI::App &app, const global_options &options, action &chosen)
{
	CLI::App *junction = app.add_subcommand(
		"junction", "Junctions: directories that refer NFS clients to an FSN's locations");
	junction->require_subcommand(1);

	auto create_req = std::make_shared<create_request>();
	CLI::App *create_cmd = junction->add_subcommand(
		"create", "Make the directory PATH a junction to the FSN's NFS locations");
	create_cmd->add_option("PATH", create_req->path, "Directory to make a junction")->required();
	create_cmd->add_option("FSN", create_req->fsn, "UUID of the FSN")->required();
	create_cmd->add_option("--for", create_req->for_server,
			       "Also mark it for this NFS server: ganesha (NFS-Ganesha's attribute "
			       "and mode)")
		->check(CLI::IsMember({"ganesha"}));
	create_cmd->add_option("--fs-root", create_req->fs_root,
			       "fs_root of the junction data: the junction's path as clients see "
			       "it (default: its absolute path here)");
	create_cmd->callback(
		[&, create_req] { chosen = [&, create_req] { create(options, *create_req); }; });

	auto show_req = std::make_shared<show_request>();
	CLI::App *show_cmd = junction->add_subcommand(
		"show", "Show a junction: its FSN, NSDB and locations");
	show_cmd->add_option("PATH", show_req->path, "Junction")->required();
	show_cmd->add_flag("--check", show_req->check,
			   "Say whether its locations are still those its NSDB holds (exit 1 "
			   "when not)");
	show_cmd->callback([&, show_req] { chosen = [&, show_req] { show(options, *show_req); }; });

	auto text = std::make_shared<std::string>();
	using one_text = void (*)(const global_options &, const std::string &);
	auto with_text = [&](const char *name, const char *about, const char *argument,
			     const char *argument_about, one_text run) {
		CLI::App *sub = junction->add_subcommand(name, about);
		sub->add_option(argument, *text, argument_about)->required();
		sub->callback([&, text, run] { chosen = [&, text, run] { run(options, *text); }; });
	};
	with_text("list", "List the junctions below a directory (one file system)", "TREE",
		  "Directory to search", list);
	with_text("delete", "Remove what junction create wrote and restore the mode", "PATH",
		  "Junction", remove);
	with_text("exports", "Print the exports(5) line of each junction below a directory, for "
			     "Linux's NFS server (refer=)",
		  "TREE", "Directory to search", exports);

	add_junction_refresh_command(*junction, options, chosen);
}

} // namespace fedfs::tool
