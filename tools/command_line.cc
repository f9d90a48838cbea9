// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace fedfs::tool {
namespace {

// The short options whose value may follow in the same argument (-Dcn=x):
// what comes after them in a cluster is a value, not more options.
constexpr std::string_view short_options_with_value = "DHyYo";

// Long options that name a password but take none.
constexpr std::string_view password_flags[] = {"clear-password"};

std::string lowered(std::string_view text)
{
	std::string out(text);
	for (char &c : out)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return out;
}

// The name of a long option ("--pass=x": "pass") spells a password option.
bool password_option_name(std::string_view name, bool has_value)
{
	const std::string n = lowered(name);
	if (!has_value)
		for (std::string_view flag : password_flags)
			if (n == flag)
				return false;
	constexpr std::string_view password = "password";
	return n.find("pass") != std::string::npos || n.find("pw") != std::string::npos ||
	       (!n.empty() && password.starts_with(n));
}

void wipe(char *text)
{
	explicit_bzero(text, std::strlen(text));
}

// Wipes the value of the password option at argv[i]: from value_at on, or
// the next argument when the option ends there.
void wipe_value(int argc, char **argv, int i, size_t value_at)
{
	if (argv[i][value_at] != '\0')
		wipe(argv[i] + value_at);
	else if (i + 1 < argc)
		wipe(argv[i + 1]);
}

// Where the value of a password option begins in arg, or npos.
size_t password_value_at(const char *arg)
{
	std::string_view a(arg);
	if (a.starts_with("--") && a.size() > 2) {
		size_t equals = a.find('=');
		std::string_view name = a.substr(2, equals == std::string_view::npos ? equals : equals - 2);
		if (!password_option_name(name, equals != std::string_view::npos))
			return std::string_view::npos;
		return equals == std::string_view::npos ? a.size() : equals + 1;
	}
	if (a.size() < 2 || a[0] != '-' || a[1] == '-')
		return std::string_view::npos;
	for (size_t k = 1; k < a.size(); ++k) {
		if (a[k] == 'w')
			return k + 1;
		if (short_options_with_value.find(a[k]) != std::string_view::npos)
			break;
	}
	return std::string_view::npos;
}

bool name_characters(std::string_view name)
{
	if (name.empty() || name.size() > 32)
		return false;
	for (char c : name)
		if (!std::islower(static_cast<unsigned char>(c)) &&
		    !std::isdigit(static_cast<unsigned char>(c)) && c != '-')
			return false;
	return true;
}

} // namespace

bool refuse_password_argument(int argc, char **argv)
{
	bool refused = false;
	for (int i = 1; i < argc; ++i) {
		size_t value_at = password_value_at(argv[i]);
		if (value_at == std::string_view::npos)
			continue;
		wipe_value(argc, argv, i, value_at);
		refused = true;
	}
	if (refused)
		std::fputs("fedfs: a password is never taken from the command line (it would "
			   "show in the process list): use -W to type it or -y FILE\n",
			   stderr);
	return refused;
}

namespace {

// The edit distance of two short words (insertions, deletions, changes).
size_t distance(std::string_view a, std::string_view b)
{
	std::vector<size_t> row(b.size() + 1);
	for (size_t j = 0; j <= b.size(); ++j)
		row[j] = j;
	for (size_t i = 1; i <= a.size(); ++i) {
		size_t diagonal = row[0];
		row[0] = i;
		for (size_t j = 1; j <= b.size(); ++j) {
			size_t up = row[j];
			row[j] = std::min({row[j] + 1, row[j - 1] + 1,
					   diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
			diagonal = up;
		}
	}
	return row[b.size()];
}

// ", did you mean --json?" for the known option nearest to name, or "".
std::string nearest(std::string_view name, const std::vector<std::string> &known)
{
	const std::string *best = nullptr;
	size_t best_distance = 3; // at most two edits away
	for (const std::string &k : known)
		if (size_t d = distance(name, k); d < best_distance && k.size() > 2) {
			best = &k;
			best_distance = d;
		}
	return best != nullptr ? "; did you mean " + *best + "?" : "";
}

} // namespace

std::string unexpected_arguments(int argc, char **argv, const std::vector<std::string> &left,
				 const std::vector<std::string> &subcommands,
				 const std::vector<std::string> &known)
{
	// The parser hands the words back out of order: find each one's place.
	std::vector<bool> unexpected(static_cast<size_t>(argc), false);
	for (const auto &word : left)
		for (int i = 1; i < argc; ++i)
			if (!unexpected[i] && word == argv[i]) {
				unexpected[i] = true;
				break;
			}

	std::vector<std::string> options, words;
	int first = 0;
	for (int i = 1; i < argc; ++i) {
		if (!unexpected[i])
			continue;
		if (first == 0)
			first = i;
		std::string_view a(argv[i]);
		if (a.starts_with("--") && a.size() > 2) {
			size_t equals = a.find('=');
			std::string_view name = a.substr(0, equals);
			const bool nameable = name_characters(name.substr(2));
			std::string piece = nameable ? "unknown option " + std::string(name)
						     : "an unknown option (argument " +
							       std::to_string(i) + ")";
			if (equals != std::string_view::npos)
				piece += " (its value not shown)";
			if (nameable)
				piece += nearest(name, known);
			options.push_back(piece);
		} else if (a.size() > 1 && a[0] == '-') {
			const bool nameable = std::isalpha(static_cast<unsigned char>(a[1])) != 0;
			std::string piece = nameable ? "unknown option -" + std::string(1, a[1])
						     : "an unknown option (argument " +
							       std::to_string(i) + ")";
			if (a.size() > 2)
				piece += " (what follows it in argument " + std::to_string(i) +
					 " not shown)";
			options.push_back(piece);
		} else {
			words.push_back("argument " + std::to_string(i));
		}
	}
	if (first != 0 && argv[first][0] != '-' && !subcommands.empty()) {
		std::string choice;
		for (size_t k = 0; k < subcommands.size(); ++k)
			choice += (k == 0 ? "" : k + 1 == subcommands.size() ? " or " : ", ") +
				  subcommands[k];
		return "argument " + std::to_string(first) +
		       " names no subcommand here (not shown, in case it is a password): choose one of " +
		       choice;
	}
	std::string message;
	for (const std::string &o : options)
		message += (message.empty() ? "" : "; ") + o;
	if (!words.empty()) {
		std::string list;
		for (size_t k = 0; k < words.size(); ++k)
			list += (k == 0 ? "" : ", ") + words[k];
		message += (message.empty() ? "" : "; ") + list +
			   (words.size() == 1 ? " is" : " are") +
			   " not expected here (not shown, in case one is a password)";
	}
	return message;
}

} // namespace fedfs::tool
