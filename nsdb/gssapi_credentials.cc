// SPDX-License-Identifier: MIT
#include "nsdb/gssapi_credentials.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

namespace fedfs::nsdb {
namespace {

inline void release_name(gss_name_struct *name) noexcept
{
	OM_uint32 minor = 0;
	gss_release_name(&minor, &name);
}
using unique_gss_name = std::unique_ptr<gss_name_struct, c_release<release_name>>;

// The Kerberos library's own text for a failed call, e.g. "Client
// 'nfs@EXAMPLE.NET' not found in Kerberos database".
std::string library_text(OM_uint32 major, OM_uint32 minor)
{
	std::string text;
	auto append = [&](OM_uint32 code, int type, gss_OID mech) {
		OM_uint32 context = 0;
		do {
			OM_uint32 m = 0;
			gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
			if (GSS_ERROR(gss_display_status(&m, code, type, mech, &context, &buf)))
				return;
			if (!text.empty())
				text += "; ";
			text.append(static_cast<const char *>(buf.value), buf.length);
			gss_release_buffer(&m, &buf);
		} while (context != 0);
	};
	if (minor != 0)
		append(minor, GSS_C_MECH_CODE, gss_mech_krb5);
	else
		append(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
	return text;
}

std::string who(const std::string &principal)
{
	return principal.empty() ? std::string("the keytab's principal") : "principal " + principal;
}

// What a site meets, said with what to do about it.
std::string explain(const std::string &keytab, const std::string &principal, OM_uint32 major,
		    OM_uint32 minor)
{
	const std::string detail = " (" + library_text(major, minor) + ")";
	switch (static_cast<krb5_error_code>(minor)) {
	case KRB5_KT_KVNONOTFOUND:
	case KRB5KDC_ERR_PREAUTH_FAILED:
	case KRB5_PREAUTH_FAILED:
	case KRB5KRB_AP_ERR_BAD_INTEGRITY:
		return "the key in keytab " + keytab + " for " + who(principal) +
		       " is not the one the KDC holds now (a stale key version: the principal "
		       "was given new keys after the keytab was made)" +
		       detail + ": export the current keys into the keytab again";
	case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
		return who(principal) + " is not known to the KDC (deleted, or misspelt)" + detail +
		       ": create it again or name one that exists, and export its keys";
	case KRB5KDC_ERR_NAME_EXP:
	case KRB5KDC_ERR_KEY_EXP:
	case KRB5KDC_ERR_CLIENT_REVOKED:
		return who(principal) + " has expired or is disabled in the KDC" + detail +
		       ": ask the Kerberos administrator to renew or enable it";
	case KRB5_KDC_UNREACH:
	case KRB5_REALM_CANT_RESOLVE:
	case KRB5_REALM_UNKNOWN:
		return "no KDC could be reached for " + who(principal) + detail +
		       ": check that the KDC runs and that the Kerberos configuration "
		       "(KRB5_CONFIG, else /etc/krb5.conf) names it for the realm";
	case KRB5KRB_AP_ERR_SKEW:
		return "this host's clock differs too much from the KDC's" + detail +
		       ": synchronize the clocks";
	default:
		return "no Kerberos credentials for " + who(principal) + " from keytab " + keytab +
		       detail;
	}
}

std::string krb5_text(krb5_context ctx, krb5_error_code code)
{
	const char *msg = krb5_get_error_message(ctx, code);
	std::string text = msg != nullptr ? msg : "error " + std::to_string(code);
	krb5_free_error_message(ctx, msg);
	return text;
}

// A missing or unreadable keytab, told before the Kerberos library is asked.
bool keytab_readable(const std::string &keytab, std::string &error)
{
	unique_fd fd(open(keytab.c_str(), O_RDONLY | O_CLOEXEC));
	if (fd)
		return true;
	int err = errno;
	if (err == ENOENT)
		error = missing_keytab_text(keytab);
	else
		error = "keytab " + keytab + " cannot be read (" + std::strerror(err) +
			"): it must be readable by the user this program runs as";
	return false;
}

// Whether the keytab holds a key for principal (any key when empty).  The
// Kerberos library would only say that it found no ticket cache.
bool keytab_has_key(krb5_context ctx, const std::string &keytab, const std::string &principal,
		    std::string &error)
{
	krb5_principal wanted = nullptr;
	if (!principal.empty()) {
		if (krb5_error_code code = krb5_parse_name(ctx, principal.c_str(), &wanted)) {
			error = "the Kerberos principal name " + principal + " is not valid (" +
				krb5_text(ctx, code) + ")";
			return false;
		}
	}
	krb5_keytab kt = nullptr;
	krb5_kt_cursor cursor;
	krb5_error_code code = krb5_kt_resolve(ctx, ("FILE:" + keytab).c_str(), &kt);
	if (code == 0)
		code = krb5_kt_start_seq_get(ctx, kt, &cursor);
	bool found = false;
	if (code == 0) {
		krb5_keytab_entry entry;
		while (!found && krb5_kt_next_entry(ctx, kt, &entry, &cursor) == 0) {
			found = wanted == nullptr || krb5_principal_compare(ctx, entry.principal, wanted);
			krb5_free_keytab_entry_contents(ctx, &entry);
		}
		krb5_kt_end_seq_get(ctx, kt, &cursor);
	}
	if (kt != nullptr)
		krb5_kt_close(ctx, kt);
	krb5_free_principal(ctx, wanted);
	if (code != 0)
		error = "keytab " + keytab + " cannot be read as a keytab (" + krb5_text(ctx, code) +
			")";
	else if (!found)
		error = "keytab " + keytab + " holds no key for " + who(principal) +
			": export the principal's keys into it (kadmin: ktadd -k " + keytab + " " +
			(principal.empty() ? "PRINCIPAL" : principal) +
			"), or name the principal the keytab holds";
	return found;
}

} // namespace

std::string missing_keytab_text(const std::string &keytab)
{
	return "keytab " + keytab +
	       " does not exist: name the file the principal's keys were exported to "
	       "(kadmin: ktadd -k FILE PRINCIPAL)";
}

gssapi_credentials::gssapi_credentials(gssapi_credentials &&other) noexcept
	: cred_(std::exchange(other.cred_, GSS_C_NO_CREDENTIAL)),
	  context_(std::move(other.context_)), ccache_(std::exchange(other.ccache_, nullptr)),
	  principal_(std::move(other.principal_)), lifetime_(std::exchange(other.lifetime_, 0))
{
}

gssapi_credentials &gssapi_credentials::operator=(gssapi_credentials &&other) noexcept
{
	if (this != &other) {
		release();
		cred_ = std::exchange(other.cred_, GSS_C_NO_CREDENTIAL);
		context_ = std::move(other.context_);
		ccache_ = std::exchange(other.ccache_, nullptr);
		principal_ = std::move(other.principal_);
		lifetime_ = std::exchange(other.lifetime_, 0);
	}
	return *this;
}

gssapi_credentials::~gssapi_credentials() { release(); }

void gssapi_credentials::release() noexcept
{
	if (cred_ != GSS_C_NO_CREDENTIAL) {
		OM_uint32 minor = 0;
		gss_release_cred(&minor, &cred_);
		cred_ = GSS_C_NO_CREDENTIAL;
	}
	// A memory cache lives as long as the process unless destroyed.
	if (ccache_ != nullptr)
		krb5_cc_destroy(context_.get(), ccache_);
	ccache_ = nullptr;
	context_.reset();
	principal_.clear();
	lifetime_ = 0;
}

gssapi_credentials gssapi_credentials::from_keytab(const std::string &keytab,
						   const std::string &principal,
						   std::string &error)
{
	error.clear();
	gssapi_credentials out;
	if (keytab.empty()) {
		error = "no keytab was given for the Kerberos credentials";
		return out;
	}
	if (!keytab_readable(keytab, error))
		return out;

	krb5_context ctx = nullptr;
	if (krb5_error_code code = krb5_init_context(&ctx); code != 0) {
		error = "the Kerberos library cannot start (" + krb5_text(nullptr, code) +
			"): check the Kerberos configuration (KRB5_CONFIG, else /etc/krb5.conf)";
		return out;
	}
	out.context_.reset(ctx);
	if (!keytab_has_key(ctx, keytab, principal, error))
		return gssapi_credentials();
	if (krb5_error_code code = krb5_cc_new_unique(ctx, "MEMORY", nullptr, &out.ccache_);
	    code != 0) {
		out.ccache_ = nullptr;
		error = "no private ticket cache could be made (" + krb5_text(ctx, code) + ")";
		return gssapi_credentials();
	}
	const std::string ccache_name =
		std::string(krb5_cc_get_type(ctx, out.ccache_)) + ":" + krb5_cc_get_name(ctx, out.ccache_);

	OM_uint32 major = 0, minor = 0;
	unique_gss_name name;
	if (!principal.empty()) {
		gss_buffer_desc buf{principal.size(), const_cast<char *>(principal.data())};
		gss_name_t imported = GSS_C_NO_NAME;
		major = gss_import_name(&minor, &buf, GSS_KRB5_NT_PRINCIPAL_NAME, &imported);
		name.reset(imported);
		if (GSS_ERROR(major)) {
			error = "the Kerberos principal name " + principal + " is not valid (" +
				library_text(major, minor) + ")";
			return gssapi_credentials();
		}
	}

	gss_key_value_element_desc store_elements[] = {
		{"client_keytab", keytab.c_str()},
		{"ccache", ccache_name.c_str()},
	};
	gss_key_value_set_desc store{2, store_elements};
	gss_OID_desc krb5_mech = *gss_mech_krb5;
	gss_OID_set_desc mechs{1, &krb5_mech};
	major = gss_acquire_cred_from(&minor, name.get(), GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
				      &store, &out.cred_, nullptr, nullptr);
	if (GSS_ERROR(major)) {
		out.cred_ = GSS_C_NO_CREDENTIAL;
		error = explain(keytab, principal, major, minor);
		return gssapi_credentials();
	}

	// The ticket-granting ticket is fetched when the credentials are first
	// looked at: now, rather than in the middle of a bind.
	gss_name_t held = GSS_C_NO_NAME;
	OM_uint32 lifetime = 0;
	major = gss_inquire_cred(&minor, out.cred_, &held, &lifetime, nullptr, nullptr);
	unique_gss_name held_name(held);
	if (GSS_ERROR(major) || lifetime == 0) {
		error = explain(keytab, principal, major, minor);
		return gssapi_credentials();
	}
	out.lifetime_ = lifetime;
	gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
	if (!GSS_ERROR(gss_display_name(&minor, held, &shown, nullptr))) {
		out.principal_.assign(static_cast<const char *>(shown.value), shown.length);
		gss_release_buffer(&minor, &shown);
	}
	return out;
}

} // namespace fedfs::nsdb
