// SPDX-License-Identifier: MIT
// What every subcommand of the fedfs command shares: the global options,
// the exit statuses and the two kinds of failure.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace fedfs::tool {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1; // the operation was tried and failed
inline constexpr int exit_usage = 2;  // bad input: nothing was tried

// Bad input: an argument, a value or a file named on the command line that
// cannot be used.  The command ends with status 2.
struct usage_error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// The operation was tried and failed.  The command ends with status 1.
struct operation_failed : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// An LDAP operation that failed: its result code and the server's
// diagnostic text, for --json to report apart from the message.
struct ldap_failure : operation_failed {
	ldap_failure(const std::string &message, int result, std::string diagnostic_text)
		: operation_failed(message), code(result), diagnostic(std::move(diagnostic_text))
	{
	}
	int code;
	std::string diagnostic;
};

// The options that apply to every subcommand.
struct global_options {
	std::string nsdb;          // --nsdb or -H: HOST[:PORT] or an LDAP URI; empty: the default NSDB
	std::string nsdb_option = "--nsdb"; // which of the two named it
	std::string binddn;        // -D
	bool prompt_password = false; // -W
	std::string password_file; // -y
	std::string sasl_mech;     // -Y MECH ("GSSAPI"); empty when not given
	bool simple_bind = false;  // -x: a simple bind (what -D binds with anyway)
	int start_tls = 0;         // -Z 1, -ZZ 2: TLS asked for
	double timeout = 0;        // --timeout SECONDS; 0 when not given
	bool json = false;         // --json
	bool verbose = false;      // -v: the library's log lines on stderr
};

// What the chosen subcommand does once the whole command line is parsed.
using action = std::function<void()>;

} // namespace fedfs::tool
