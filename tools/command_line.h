// SPDX-License-Identifier: MIT
// The command line before and after the parser: a password given on it is
// refused and wiped, and the arguments the parser could not place are named
// without echoing anything that could be a password.
#pragma once

#include <string>
#include <vector>

namespace fedfs::tool {

// True when an argument gives a password: -w in any cluster of short
// options (-w PW, -wPW, -vwPW, -w=PW; not inside the value of -D, -y or
// -o), or a long option spelled like one (--password, --pass=PW, --pw,
// --bindpw, and every abbreviation of --password).  Its value (the rest of
// the argument, or the next one) is wiped from argv before anything else
// runs, and a one-line error is printed.
bool refuse_password_argument(int argc, char **argv);

// What to say of the words the parser left over: an option is named (an
// option name is never a password; its value is not shown), with the
// known option nearest to it when one is close (known: every name, "--json",
// "-v"); any other word by its place on the command line only, since a
// password typed in the wrong place would otherwise be printed back.
// subcommands are offered as the choice when the first word names none.
std::string unexpected_arguments(int argc, char **argv, const std::vector<std::string> &left,
				 const std::vector<std::string> &subcommands,
				 const std::vector<std::string> &known);

} // namespace fedfs::tool
