// SPDX-License-Identifier: MIT
// Kerberos initiator credentials for a GSSAPI bind to an NSDB, taken from a
// client keytab (a file server's host keys) without touching the process's
// own ticket cache: the tickets live in a private in-memory cache that goes
// with the credentials.  A set is never changed once made: renewing means
// taking a new set from the keytab (gssapi_session.h does).
#pragma once

#include <memory>
#include <string>

#include <gssapi/gssapi.h>
#include <krb5.h>

#include "platform/c_handles.h"

namespace fedfs::nsdb {

inline void free_krb5_context(krb5_context ctx) noexcept { krb5_free_context(ctx); }

// What to say of a keytab that is not there.
std::string missing_keytab_text(const std::string &keytab);

class gssapi_credentials {
public:
	gssapi_credentials() noexcept = default;
	gssapi_credentials(gssapi_credentials &&other) noexcept;
	gssapi_credentials &operator=(gssapi_credentials &&other) noexcept;
	gssapi_credentials(const gssapi_credentials &) = delete;
	gssapi_credentials &operator=(const gssapi_credentials &) = delete;
	~gssapi_credentials();

	// Credentials of principal (empty: the first principal the keytab
	// holds) from keytab, with a ticket-granting ticket already obtained,
	// so that a missing keytab, a stale key, an unknown or expired principal
	// or an unreachable KDC shows here and not as a failed bind.  On failure
	// the result is empty and error says what went wrong and what to do.
	static gssapi_credentials from_keytab(const std::string &keytab,
					      const std::string &principal, std::string &error);

	gss_cred_id_t get() const noexcept { return cred_; }
	explicit operator bool() const noexcept { return cred_ != GSS_C_NO_CREDENTIAL; }
	// The principal the credentials are for, as the Kerberos library
	// prints it ("host/nfs.example.net@EXAMPLE.NET").
	const std::string &principal() const noexcept { return principal_; }
	// Seconds the ticket-granting ticket had left when it was obtained,
	// that is its whole life (at least 1; GSS_C_INDEFINITE for one that
	// never ends).
	OM_uint32 lifetime() const noexcept { return lifetime_; }

private:
	void release() noexcept;

	gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
	// The private ticket cache, destroyed with the credentials.
	std::unique_ptr<std::remove_pointer_t<krb5_context>, c_release<free_krb5_context>> context_;
	krb5_ccache ccache_ = nullptr;
	std::string principal_;
	OM_uint32 lifetime_ = 0;
};

} // namespace fedfs::nsdb
