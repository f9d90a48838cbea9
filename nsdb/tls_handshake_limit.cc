// SPDX-License-Identifier: MIT
// While the TLS handshake of a session runs, a thin layer sits in the
// session's socket buffer right below the TLS layer: each read and
// write of the handshake first waits, with poll(), for the socket at most
// until the deadline, and fails with ETIMEDOUT past it.  The TLS layer
// takes that failure as the end of the handshake (a would-block result
// would only make libldap call the handshake again, and wait again).  For
// ldaps the layer is put in by a connection callback, which libldap runs
// once the socket is connected and before the handshake; for StartTLS
// right after the server's answer.  It is taken out as soon as the
// handshake is over, so that answers of a slow but live server are never
// cut later.
#include "nsdb/tls_handshake_limit.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include <lber.h>

namespace fedfs::nsdb {
namespace {

using clock_type = std::chrono::steady_clock;

struct handshake_watch {
	clock_type::duration limit{};
	clock_type::time_point deadline{};
	int fd = -1;
	bool layer_added = false;
	bool timed_out = false;
};

// The watch of the connection this thread is opening right now; libldap
// runs the callback on the thread that opens the connection.  Connections
// a session opens again by itself later (after a dropped one) get no layer.
constinit thread_local handshake_watch *opening = nullptr;

// Waits until the socket is ready for events or the deadline has passed.
bool ready_in_time(handshake_watch &watch, short events) noexcept
{
	for (;;) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(watch.deadline -
									       clock_type::now());
		pollfd p{watch.fd, events, 0};
		int n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
		if (n > 0)
			return true;
		if (n == 0) {
			watch.timed_out = true;
			errno = ETIMEDOUT;
			return false;
		}
		if (errno != EINTR)
			return false;
	}
}

int layer_setup(Sockbuf_IO_Desc *sbiod, void *arg)
{
	sbiod->sbiod_pvt = arg;
	return 0;
}

int layer_remove(Sockbuf_IO_Desc *)
{
	return 0;
}

int layer_ctrl(Sockbuf_IO_Desc *sbiod, int option, void *arg)
{
	return LBER_SBIOD_CTRL_NEXT(sbiod, option, arg);
}

ber_slen_t layer_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	if (!ready_in_time(*static_cast<handshake_watch *>(sbiod->sbiod_pvt), POLLIN))
		return -1;
	return LBER_SBIOD_READ_NEXT(sbiod, buf, len);
}

ber_slen_t layer_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	if (!ready_in_time(*static_cast<handshake_watch *>(sbiod->sbiod_pvt), POLLOUT))
		return -1;
	return LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
}

// The socket is the provider's to close.
int layer_close(Sockbuf_IO_Desc *)
{
	return 0;
}

constinit Sockbuf_IO deadline_layer = {layer_setup, layer_remove, layer_ctrl,
				       layer_read,  layer_write,  layer_close};

// Puts the layer into sb, the deadline counted from now.
bool add_layer(Sockbuf *sb, handshake_watch &watch) noexcept
{
	if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &watch.fd) != 1)
		return false;
	watch.deadline = clock_type::now() + watch.limit;
	if (ber_sockbuf_add_io(sb, &deadline_layer, LBER_SBIOD_LEVEL_TRANSPORT, &watch) != 0)
		return false;
	watch.layer_added = true;
	return true;
}

// Takes the layer out of the session's socket buffer (a failed connection
// has taken its layers with it already), and says a handshake that ran out
// of time so: rc becomes LDAP_TIMEOUT.
int remove_layer(LDAP *ld, const handshake_watch &watch, int rc) noexcept
{
	if (watch.layer_added) {
		Sockbuf *sb = nullptr;
		if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb != nullptr)
			(void)ber_sockbuf_remove_io(sb, &deadline_layer, LBER_SBIOD_LEVEL_TRANSPORT);
	}
	if (rc != LDAP_SUCCESS && watch.timed_out) {
		rc = LDAP_TIMEOUT;
		(void)ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &rc);
		(void)ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE,
				      "no answer to the TLS handshake within the connect limit");
	}
	return rc;
}

int connection_made(LDAP *, Sockbuf *sb, LDAPURLDesc *, struct sockaddr *, struct ldap_conncb *)
{
	handshake_watch *watch = opening;
	if (watch == nullptr)
		return 0;
	return add_layer(sb, *watch) ? 0 : -1;
}

void connection_closed(LDAP *, Sockbuf *, struct ldap_conncb *) {}

// libldap keeps a pointer to the callbacks for the session's life.
constinit ldap_conncb handshake_callbacks = {connection_made, connection_closed, nullptr};

// The session's connect limit; false when it has none.
bool connect_limit(LDAP *ld, clock_type::duration &limit) noexcept
{
	struct timeval *tv = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv) != LDAP_OPT_SUCCESS || tv == nullptr)
		return false;
	limit = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
	ldap_memfree(tv);
	return limit > clock_type::duration::zero();
}

} // namespace

int connect_within_limit(LDAP *ld) noexcept
{
	handshake_watch watch;
	if (!connect_limit(ld, watch.limit))
		return ldap_connect(ld);
	if (ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &handshake_callbacks) != LDAP_OPT_SUCCESS)
		return LDAP_NO_MEMORY;
	opening = &watch;
	int rc = ldap_connect(ld);
	opening = nullptr;
	return remove_layer(ld, watch, rc);
}

int install_tls_within_limit(LDAP *ld) noexcept
{
	handshake_watch watch;
	Sockbuf *sb = nullptr;
	if (!connect_limit(ld, watch.limit))
		return ldap_install_tls(ld);
	if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr ||
	    !add_layer(sb, watch))
		return LDAP_NO_MEMORY;
	return remove_layer(ld, watch, ldap_install_tls(ld));
}

int start_tls_within_limit(LDAP *ld) noexcept
{
	// What ldap_start_tls_s() does, with the layer around the handshake.
	char *oid = nullptr;
	berval *data = nullptr;
	int rc = ldap_extended_operation_s(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr,
					   &oid, &data);
	ldap_memfree(oid);
	ber_bvfree(data);
	if (rc != LDAP_SUCCESS)
		return rc;
	return install_tls_within_limit(ld);
}

} // namespace fedfs::nsdb
