// Names in the client settings store: the credential group of an NSDB and
// the decimal text of a port.
#pragma once

#include <string>
#include <string_view>

namespace fedfs::settings {

// The port in decimal, cut to 9 characters (every port 0..65535 fits).
std::string port_text(int port);

// "cred_HOST_PORT" with every ",", "." and "=" turned into "_".  Throws
// std::bad_alloc when memory is exhausted.
std::string fedfs_zorb_get_pg(std::string_view host, int port);

} // namespace fedfs::settings
