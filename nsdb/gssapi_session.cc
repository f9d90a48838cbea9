// SPDX-License-Identifier: MIT
#include "nsdb/gssapi_session.h"

#include <atomic>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <strings.h>
#include <syslog.h>

#include "nsdb/gssapi_bind.h"
#include "nsdb/gssapi_credentials.h"
#include "nsdb/ldap_handles.h"
#include "platform/clock.h"
#include "platform/fork_safety.h"
#include "platform/log.h"
#include "platform/trusted_file.h"

namespace fedfs::nsdb {
namespace {

// One set of credentials from a keytab, and when it is due on the
// library's monotonic clock: renewed once less than a fifth of its life is
// left, no longer used at its end.  A set never changes; renewing puts a
// new one in its place.
struct credential_set {
	credential_set(gssapi_credentials made, std::time_t now) noexcept
		: creds(std::move(made))
	{
		const OM_uint32 life = creds.lifetime();
		if (life == GSS_C_INDEFINITE) {
			renew_at = expires_at = std::numeric_limits<std::time_t>::max();
			return;
		}
		expires_at = now + static_cast<std::time_t>(life);
		renew_at = expires_at - static_cast<std::time_t>(life / 5);
	}

	gssapi_credentials creds;
	std::time_t renew_at = 0;
	std::time_t expires_at = 0;
	// A thread is taking the next set; the others bind with this one
	// meanwhile.
	mutable std::atomic<bool> renewing{false};
};

using shared_credentials = std::shared_ptr<const credential_set>;

// One kept set of credentials.  The sets form a list that lives as long
// as the process (nothing to construct or destroy at load or unload); a
// bind holds its own reference, so a set dropped or replaced meanwhile
// lives on until that bind is over.
struct kept_credentials {
	std::string keytab;
	std::string principal;
	shared_credentials creds;
	kept_credentials *next = nullptr;
};

// Before a fork the lock is taken, so that no thread is inside the list;
// the child then starts with no kept set.  Its sets are left as they are,
// not released: releasing one calls into the Kerberos library, whose own
// locks a thread of the parent may have held at the fork.
void lock_for_fork(void *);
void unlock_after_fork(void *);
void start_afresh_in_child(void *);

struct credential_store {
	std::mutex lock;
	kept_credentials *first = nullptr;
	kept_credentials *inherited = nullptr; // the parent's, kept reachable
	platform::fork_participant forks{lock_for_fork, unlock_after_fork,
					 start_afresh_in_child, nullptr};
};
constinit credential_store store;

void lock_for_fork(void *) { store.lock.lock(); }
void unlock_after_fork(void *) { store.lock.unlock(); }
void start_afresh_in_child(void *)
{
	if (store.first != nullptr) {
		kept_credentials *last = store.first;
		while (last->next != nullptr)
			last = last->next;
		last->next = store.inherited;
		store.inherited = std::exchange(store.first, nullptr);
	}
	store.lock.unlock();
}

// The store's lock, taken once the store takes part in forks.
std::unique_lock<std::mutex> hold_store()
{
	platform::take_part_in_forks(store.forks);
	return std::unique_lock(store.lock);
}

// With the store's lock held.
kept_credentials *kept_for(const gssapi_identity &id) noexcept
{
	for (kept_credentials *k = store.first; k != nullptr; k = k->next)
		if (k->keytab == id.keytab && k->principal == id.principal)
			return k;
	return nullptr;
}

shared_credentials find_kept(const gssapi_identity &id)
{
	auto guard = hold_store();
	kept_credentials *k = kept_for(id);
	return k != nullptr ? k->creds : nullptr;
}

// A new set from the keytab, asked for without the lock held: the KDC may
// take its time.  A warning about the keytab is logged as it is read.
// Empty on failure, with error set.
shared_credentials fresh_set(const gssapi_identity &id, const std::string &warning,
			     std::string &error)
{
	if (!warning.empty())
		platform::log_message(LOG_WARNING, "nsdb_connect: %s\n", warning.c_str());
	gssapi_credentials made = gssapi_credentials::from_keytab(id.keytab, id.principal, error);
	if (!made)
		return nullptr;
	return std::make_shared<const credential_set>(std::move(made),
						       platform::monotonic_seconds());
}

// Keeps next for id in the place of replaced (nullptr: none was kept), so
// that a bind always finds a set: the old one until the new one is in.
// When another thread put a set there meanwhile, that newer one stays and
// is returned.
shared_credentials keep_set(const gssapi_identity &id, const shared_credentials &replaced,
			    shared_credentials next)
{
	auto node = std::make_unique<kept_credentials>(
		kept_credentials{id.keytab, id.principal, next, nullptr});
	auto guard = hold_store();
	if (kept_credentials *k = kept_for(id)) {
		if (k->creds != replaced)
			return k->creds;
		// The caller's reference keeps the old set alive past the lock.
		k->creds = next;
		return next;
	}
	node->next = store.first;
	store.first = node.release();
	return next;
}

// The present set's successor, taken by the one thread that claimed the
// renewal.  The claim stays on a replaced set, so that a thread that still
// holds it does not renew it a second time; should the KDC give no new
// set, the claim goes and the present set serves on.
shared_credentials renewed(const gssapi_identity &id, const std::string &warning,
			   const shared_credentials &present, std::time_t now)
{
	struct claim {
		const credential_set *set;
		~claim()
		{
			if (set != nullptr)
				set->renewing = false;
		}
	} held{present.get()};
	std::string why;
	shared_credentials next = fresh_set(id, warning, why);
	if (!next) {
		platform::log_message(LOG_WARNING,
				      "nsdb_connect: the Kerberos credentials of %s from keytab %s "
				      "could not be renewed: %s; the present tickets serve %lld s more\n",
				      present->creds.principal().c_str(), id.keytab.c_str(),
				      why.c_str(), static_cast<long long>(present->expires_at - now));
		return present;
	}
	platform::log_message(LOG_INFO,
			      "nsdb_connect: the Kerberos credentials of %s from keytab %s were "
			      "renewed, %lld s before the tickets end\n",
			      present->creds.principal().c_str(), id.keytab.c_str(),
			      static_cast<long long>(present->expires_at - now));
	next = keep_set(id, present, std::move(next));
	held.set = nullptr;
	return next;
}

// The set for id: the kept one while it is fresh; renewed by one thread
// while the others bind with it once less than a fifth of its life is
// left; else a new one.  Empty on failure, with error set.
shared_credentials credentials_for(const gssapi_identity &id, const std::string &warning,
				   std::string &error)
{
	const std::time_t now = platform::monotonic_seconds();
	shared_credentials kept = find_kept(id);
	if (kept && now < kept->renew_at)
		return kept;
	if (kept && now < kept->expires_at)
		return kept->renewing.exchange(true) ? kept : renewed(id, warning, kept, now);
	shared_credentials next = fresh_set(id, warning, error);
	if (!next)
		return nullptr;
	return keep_set(id, kept, std::move(next));
}

// A set in the place of used, which the server or the KDC refused as
// expired: the one another thread has put there since, else a new one.
shared_credentials after_refusal(const gssapi_identity &id, const shared_credentials &used,
				 std::string &error)
{
	if (shared_credentials kept = find_kept(id); kept && kept != used)
		return kept;
	shared_credentials next = fresh_set(id, {}, error);
	if (!next)
		return nullptr;
	return keep_set(id, used, std::move(next));
}

void drop_kept(const shared_credentials &creds) noexcept
{
	kept_credentials *gone = nullptr;
	{
		auto guard = hold_store();
		for (kept_credentials **k = &store.first; *k != nullptr; k = &(*k)->next) {
			if ((*k)->creds == creds) {
				gone = *k;
				*k = gone->next;
				break;
			}
		}
	}
	delete gone;
}

bool contains(std::string_view text, std::string_view part)
{
	return text.find(part) != std::string_view::npos;
}

// The KDC or the server refused the tickets as expired: the Kerberos
// library's "Ticket expired", or the GSSAPI layer's expired context or
// credential.
bool refused_as_expired(std::string_view diagnostic)
{
	return contains(diagnostic, "Ticket expired") ||
	       contains(diagnostic, "context has expired") ||
	       contains(diagnostic, "credential has expired");
}

std::string diagnostic_of(LDAP *ld)
{
	char *text = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) != LDAP_OPT_SUCCESS ||
	    text == nullptr)
		return {};
	unique_ldap_string owned(text);
	return text;
}

// The SASL mechanisms the server's root entry lists; none when it cannot
// be read.
std::optional<std::vector<std::string>> offered_mechanisms(LDAP *ld)
{
	char attr[] = "supportedSASLMechanisms";
	char *attrs[] = {attr, nullptr};
	LDAPMessage *raw = nullptr;
	int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
				   nullptr, nullptr, 1, &raw);
	unique_ldap_message result(raw);
	LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, raw) : nullptr;
	if (entry == nullptr)
		return std::nullopt;
	std::vector<std::string> names;
	unique_berval_values values(ldap_get_values_len(ld, entry, attr));
	for (berval **v = values.get(); v != nullptr && *v != nullptr; ++v)
		names.emplace_back((*v)->bv_val, (*v)->bv_len);
	return names;
}

std::string joined(const std::vector<std::string> &names)
{
	std::string out;
	for (const std::string &name : names)
		out += (out.empty() ? "" : ", ") + name;
	return out.empty() ? std::string("none") : out;
}

// Why the server refused the mechanism, from its root entry: it offers no
// GSSAPI, or (offering it) no SASL security layer.
std::string not_offered(LDAP *ld, const std::string &service, const std::string &detail)
{
	std::optional<std::vector<std::string>> offered = offered_mechanisms(ld);
	bool gssapi = false;
	if (offered)
		for (const std::string &name : *offered)
			gssapi = gssapi || strcasecmp(name.c_str(), "GSSAPI") == 0;
	if (offered && !gssapi)
		return "the NSDB server does not offer the SASL mechanism GSSAPI (it offers: " +
		       joined(*offered) + ")" + detail +
		       ": set up Kerberos on the server (a keytab with " + service +
		       " and the Cyrus SASL GSSAPI module), or store another way to bind to "
		       "this NSDB";
	return "the NSDB server refused the SASL mechanism GSSAPI" + detail +
	       ": it may require a security layer this session cannot have, or refuse "
	       "SASL binds; check its SASL settings (sasl-secprops)";
}

// What a failed bind means, said with what to do.  The texts checked are
// those of the Kerberos library (client side) and of Cyrus SASL in the
// server's answer.
std::string explain_bind_failure(LDAP *ld, int rc, const char *host, const gssapi_identity &id,
				 bool under_tls)
{
	const std::string diagnostic = diagnostic_of(ld);
	const std::string detail = " (" + std::string(ldap_err2string(rc)) +
				   (diagnostic.empty() ? "" : ": " + diagnostic) + ")";
	const std::string service = "ldap/" + std::string(host);
	const std::string as = id.keytab.empty()
				       ? std::string("the process's own Kerberos ticket")
				       : "the credentials from keytab " + id.keytab;

	if (rc == LDAP_INVALID_CREDENTIALS && contains(diagnostic, "gss_accept_sec_context"))
		return "the NSDB server could not accept the Kerberos ticket for " + service +
		       detail +
		       ": the server's keytab most likely holds an old key of that service "
		       "principal (it was given new keys after the keytab was made) or none "
		       "for that name; export its current keys into the server's keytab "
		       "(kadmin: ktadd -k KEYTAB " +
		       service + ") and restart the server";
	if (rc == LDAP_AUTH_METHOD_NOT_SUPPORTED || rc == LDAP_STRONG_AUTH_REQUIRED ||
	    rc == LDAP_INAPPROPRIATE_AUTH || contains(diagnostic, "no mechanism available"))
		return not_offered(ld, service, detail);
	if (contains(diagnostic, "not found in Kerberos database"))
		return "the KDC knows no service principal " + service + detail +
		       ": name the NSDB by the host name its service principal has, or create "
		       "the principal " +
		       service + " and export its keys into the server's keytab";
	// The same words from the server (a result it sent, above 0) are about
	// its own credentials: it has no keytab for its service principal.
	if (rc > 0 && (contains(diagnostic, "No Kerberos credentials available") ||
		       contains(diagnostic, "No credentials were supplied") ||
		       contains(diagnostic, "Key table file")))
		return "the NSDB server has no Kerberos keys of its own for " + service + detail +
		       ": give it a keytab holding that service principal's keys (kadmin: ktadd -k "
		       "KEYTAB " +
		       service +
		       "), readable by the server (OpenLDAP: KRB5_KTNAME in its environment), and "
		       "restart it";
	if (contains(diagnostic, "No Kerberos credentials available") ||
	    contains(diagnostic, "No credentials were supplied"))
		return "there is no Kerberos ticket to bind with" + detail +
		       ": run kinit as the principal to bind as, or store a keytab for this "
		       "NSDB (fedfs settings store --sasl-mech GSSAPI --keytab FILE)";
	if (refused_as_expired(diagnostic))
		return "the Kerberos ticket to bind with has expired" + detail +
		       (id.keytab.empty() ? ": run kinit again"
					  : ": check the principal's ticket lifetime in the KDC");
	if (contains(diagnostic, "Cannot contact any KDC") ||
	    contains(diagnostic, "Cannot find KDC"))
		return "no KDC could be reached for a service ticket to " + service + detail +
		       ": check that the KDC runs and that the Kerberos configuration "
		       "(KRB5_CONFIG, else /etc/krb5.conf) names it for the realm";
	if (contains(diagnostic, "Clock skew"))
		return "this host's clock differs too much from the KDC's or the NSDB server's" +
		       detail + ": synchronize the clocks";
	if (!under_tls) {
		ber_len_t max_ssf = 1;
		(void)ldap_get_option(ld, LDAP_OPT_X_SASL_SSF_MAX, &max_ssf);
		if (max_ssf < 1)
			return "this session's SASL settings allow no security layer (maxssf=0 in "
			       "SASL_SECPROPS of ldap.conf, or LDAPSASL_SECPROPS), which a session "
			       "without TLS must have" +
			       detail + ": remove maxssf=0, or store --security tls for this NSDB";
		if (contains(diagnostic, "too weak"))
			return "the NSDB server offers GSSAPI binds no security layer (its "
			       "sasl-secprops maxssf=0), which a session without TLS must have" +
			       detail + ": allow one on the server, or store --security tls for "
					"this NSDB";
	}
	return "the GSSAPI bind to " + std::string(host) + " with " + as + " failed" + detail;
}

} // namespace

int gssapi_session_bind(LDAP *ld, const char *host, const gssapi_identity &id, bool under_tls,
			std::string &error)
{
	error.clear();
	shared_credentials creds;
	if (!id.keytab.empty()) {
		// Checked at every bind, kept credentials or not: whoever could
		// change the keytab could choose whom the library binds as.
		const platform::trusted_file_check keytab =
			platform::check_trusted_file(id.keytab, platform::trusted_file_kind::keytab);
		if (!keytab.usable) {
			error = keytab.absent ? missing_keytab_text(id.keytab) : keytab.text;
			return LDAP_LOCAL_ERROR;
		}
		creds = credentials_for(id, keytab.text, error);
		if (!creds)
			return LDAP_LOCAL_ERROR;
	}
	// The service principal is named by the host as stored: a reverse
	// lookup of the address would let whoever answers for it choose.
	if (ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON) != LDAP_OPT_SUCCESS) {
		error = "the SASL options of the session cannot be set";
		return LDAP_LOCAL_ERROR;
	}
	auto held = [&] { return creds ? creds->creds.get() : GSS_C_NO_CREDENTIAL; };
	int rc = gssapi_bind(ld, held(), under_tls);
	if (rc != LDAP_SUCCESS && creds && refused_as_expired(diagnostic_of(ld))) {
		// Tickets that ended sooner than their life said (the wall clock
		// stepped, the KDC cut them short): renewed, and the same bind
		// made once more.  No password is involved.
		const std::string refusal = diagnostic_of(ld);
		std::string why;
		shared_credentials next = after_refusal(id, creds, why);
		if (!next) {
			error = "the Kerberos tickets from keytab " + id.keytab +
				" were refused as expired (" + refusal +
				") and could not be renewed: " + why;
			return rc;
		}
		platform::log_message(LOG_NOTICE,
				      "nsdb_connect: the GSSAPI bind to %s was refused as expired (%s): "
				      "the credentials of %s were renewed from keytab %s and the bind "
				      "is made once more\n",
				      host, refusal.c_str(), next->creds.principal().c_str(),
				      id.keytab.c_str());
		creds = std::move(next);
		rc = gssapi_bind(ld, held(), under_tls);
	}
	if (rc == LDAP_SUCCESS)
		return rc;
	// The next bind starts from the keytab again, should the keys have
	// changed.
	if (creds)
		drop_kept(creds);
	error = explain_bind_failure(ld, rc, host, id, under_tls);
	return rc;
}

int connection_gssapi_bind(LDAP *ld, const char *host, int port, const gssapi_identity &id,
			   bool under_tls) noexcept
{
	try {
		std::string error;
		int rc = gssapi_session_bind(ld, host, id, under_tls, error);
		if (rc != LDAP_SUCCESS)
			platform::log_message(LOG_ERR,
					      "nsdb_connect: the GSSAPI bind to %s:%d failed: %s\n",
					      host, port, error.c_str());
		return rc;
	} catch (const std::bad_alloc &) {
		return LDAP_NO_MEMORY;
	}
}

void forget_gssapi_credentials() noexcept
{
	kept_credentials *all = nullptr;
	{
		auto guard = hold_store();
		all = std::exchange(store.first, nullptr);
	}
	while (all != nullptr)
		delete std::exchange(all, all->next);
}

} // namespace fedfs::nsdb
