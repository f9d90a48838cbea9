// SPDX-License-Identifier: MIT
// NFSv4 helpers: a text path to the XDR of its pathname4 and back, the
// junction data of a file, the referral summary of an fs_locations4 read
// from a file, and such a file made from SERVER:PATH arguments.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "commands.h"
#include "nfs4_locations.h"
#include "output.h"
#include "owned.h"
#include "regular_file.h"
#include "safe_file.h"

namespace fedfs::tool {
namespace {

// Larger files are no fs_locations4 anyone means to read.
constexpr off_t largest_locations_file = 16 << 20;

std::string to_hex(const char *bytes, size_t length)
{
	static constexpr char digits[] = "0123456789abcdef";
	std::string hex;
	hex.reserve(length * 2);
	for (size_t i = 0; i < length; ++i) {
		unsigned char b = static_cast<unsigned char>(bytes[i]);
		hex += digits[b >> 4];
		hex += digits[b & 0xf];
	}
	return hex;
}

std::vector<char> from_hex(const std::string &hex)
{
	if (hex.size() % 2 != 0)
		throw usage_error("\"" + hex + "\" is not hexadecimal bytes: odd number of digits");
	std::vector<char> bytes;
	for (size_t i = 0; i < hex.size(); i += 2) {
		if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
		    !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
			throw usage_error("\"" + hex + "\" is not hexadecimal bytes");
		bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
	}
	return bytes;
}

void encode_path(const global_options &options, const std::string &path)
{
	check_path(path, "\"" + path + "\"");
	char *out = nullptr;
	int size = path2xdr(path.c_str(), &out);
	owned_text owned(out);
	if (size <= 0)
		throw operation_failed("encoding the path \"" + path + "\" failed");
	const std::string hex = to_hex(out, static_cast<size_t>(size));
	if (options.json)
		print_json({{"path", path}, {"xdr", hex}});
	else
		print_line(hex);
}

void decode_path(const global_options &options, const std::string &hex)
{
	std::vector<char> bytes = from_hex(hex);
	owned_text path(xdr2path(bytes.data(), static_cast<int>(bytes.size())));
	if (!path)
		throw operation_failed("\"" + hex + "\" is not the XDR of a pathname4");
	if (options.json)
		print_json({{"xdr", hex}, {"path", path.get()}});
	else
		print_line(path.get());
}

void junction(const global_options &options, const std::string &file)
{
	// A junction is a symbolic link, or a directory or file with the
	// junction attribute; anything else (a FIFO, a device) is not opened.
	struct stat st;
	if (lstat(file.c_str(), &st) != 0)
		throw usage_error(file + ": " + std::strerror(errno));
	if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
		throw usage_error(file + ": not a regular file, directory or symbolic link");
	// Read whole with its length: the junction data of a junction made
	// from an FSN is an XDR fs_locations4, which holds NUL bytes.
	size_t length = 0;
	owned_text data(fedfs_get_rp_data(file.c_str(), &length));
	if (!data) {
		if (errno == ENOMEM)
			throw std::bad_alloc();
		throw operation_failed(file + " holds no junction data (neither a symbolic link "
					      "nor a file with a junction attribute)");
	}
	const std::string bytes(data.get(), length);
	const bool text = plain_text(bytes);
	const std::string hex = to_hex(bytes.data(), bytes.size());
	if (options.json)
		print_json({{"file", file},
			    {"data", text ? json(bytes) : json(nullptr)},
			    {"binary", !text},
			    {"hex", hex}});
	else
		print_line(text ? bytes : "hex " + hex);
	if (!text)
		throw operation_failed(file + ": the junction data is binary (" +
				       std::to_string(bytes.size()) +
				       " bytes with a NUL, a control character or what is not "
				       "UTF-8), shown in hex" +
				       (S_ISDIR(st.st_mode) ? "; fedfs junction show " + file +
								     " shows the locations of an XDR "
								     "fs_locations4"
							    : std::string()));
}

std::vector<char> read_whole_file(const std::string &path)
{
	struct stat st;
	descriptor fd = open_regular_file(path, path, st);
	if (st.st_size > largest_locations_file)
		throw usage_error(path + ": larger than 16 MiB");
	std::vector<char> bytes(static_cast<size_t>(st.st_size));
	bytes.resize(read_up_to(fd.get(), bytes.data(), bytes.size(), path));
	return bytes;
}

void summary(const global_options &options, const std::string &file)
{
	std::vector<char> bytes = read_whole_file(file);
	owned_locations locations;
	if (!locations.decode(bytes))
		throw operation_failed(file + " holds no valid XDR fs_locations4");
	if (options.json) {
		print_json(locations_json(*locations));
		return;
	}
	print_locations_summary(*locations);
}

struct locations_request {
	std::vector<std::string> locations;
	std::string root = "/";
	std::string output;
};

void write_locations(const global_options &options, const locations_request &request)
{
	check_path(request.root, "--root " + request.root);
	std::vector<text_location> text_locations;
	for (const auto &text : request.locations) {
		location loc = parse_location(text, true);
		text_locations.push_back({loc.servers, loc.path});
	}
	owned_locations locations;
	owned_locations::build(locations, request.root, text_locations);
	std::vector<char> bytes = locations.encode();
	if (bytes.empty())
		throw operation_failed("encoding the locations failed");

	replace_file(request.output, bytes, 0644);
	if (options.json)
		print_json({{"file", request.output}, {"bytes", bytes.size()}});
	else
		print_line("wrote " + std::to_string(bytes.size()) + " bytes to " + request.output);
}

} // namespace

void add_nfs4_commands(CLI::App &app, const global_options &options, action &chosen)
{
	CLI::App *nfs4 = app.add_subcommand("nfs4", "NFSv4 helpers: XDR paths, junctions, referrals");
	nfs4->require_subcommand(1);

	// The subcommands of one required argument.
	auto text = std::make_shared<std::string>();
	using one_text = void (*)(const global_options &, const std::string &);
	auto with_text = [&](const char *name, const char *about, const char *argument,
			     const char *argument_about, one_text run) {
		CLI::App *sub = nfs4->add_subcommand(name, about);
		sub->add_option(argument, *text, argument_about)->required();
		sub->callback([&, text, run] { chosen = [&, text, run] { run(options, *text); }; });
	};
	with_text("path2xdr", "A text path to the XDR of its pathname4, in hex", "PATH",
		  "Slash-separated path", encode_path);
	with_text("xdr2path", "The XDR of a pathname4, in hex, to its text path", "HEX",
		  "Hexadecimal bytes", decode_path);
	with_text("junction", "The junction data of a file", "FILE",
		  "Symbolic link or file with junction data", junction);
	with_text("summary", "The referral summary of an XDR fs_locations4 file", "FILE",
		  "File holding an XDR fs_locations4", summary);

	auto request = std::make_shared<locations_request>();
	CLI::App *locs = nfs4->add_subcommand(
		"locations", "Write an XDR fs_locations4 file of SERVER[,SERVER...]:PATH locations");
	locs->add_option("LOCATION", request->locations, "Locations, SERVER[,SERVER...]:PATH")
		->type_name("SERVER[,SERVER...]:PATH")
		->required();
	locs->add_option("-o,--output", request->output, "File to write")->required();
	locs->add_option("--root", request->root, "fs_root of the locations (default /)");
	locs->callback([&, request] { chosen = [&, request] { write_locations(options, *request); }; });
}

} // namespace fedfs::tool
