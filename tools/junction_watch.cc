// SPDX-License-Identifier: MIT
#include "junction_watch.h"

#include <algorithm>
#include <cstring>

#include <lber.h>
#include <ldap.h>

#include "ldap_entries.h"
#include "owned.h"

namespace fedfs::tool {
namespace {

struct release_ber {
	void operator()(BerElement *ber) const noexcept { ber_free(ber, 1); }
};
struct release_berval {
	void operator()(struct berval *bv) const noexcept { ber_bvfree(bv); }
};

// Whether the root entry lists the content synchronization control.
bool offers_content_sync(const kept_session &session)
{
	ldap_entry root;
	if (read_entry(session.get(), "", {"supportedControl"}, session.search_timeout(), root) != 0)
		return false;
	const auto &controls = root["supportedControl"];
	return std::find(controls.begin(), controls.end(), LDAP_CONTROL_SYNC) != controls.end();
}

} // namespace

nsdb_watch::nsdb_watch(const nsdb_target &nsdb, const bind_identity &identity, double timeout,
		       const std::vector<std::string> &fsns)
	: session_(std::make_unique<kept_session>(nsdb, identity, timeout)), fsns_(fsns)
{
	if (fsns.empty()) {
		why_ = "no FSN to watch";
		return;
	}
	if (!offers_content_sync(*session_)) {
		why_ = nsdb.text() + " offers no LDAP content synchronization (RFC 4533)";
		return;
	}
	const std::vector<std::string> bases = fsn_search_bases(*session_);

	// Each UUID passed check_uuid: hexadecimal digits and dashes only.
	std::string filter = "(|";
	for (const auto &fsn : fsns)
		filter += "(fedfsFsnUuid=" + fsn + ")";
	filter += ")";

	std::unique_ptr<BerElement, release_ber> ber(ber_alloc_t(LBER_USE_DER));
	if (!ber || ber_printf(ber.get(), "{e}", static_cast<ber_int_t>(LDAP_SYNC_REFRESH_AND_PERSIST)) < 0)
		throw std::bad_alloc();
	struct berval *value = nullptr;
	if (ber_flatten(ber.get(), &value) != 0)
		throw std::bad_alloc();
	std::unique_ptr<struct berval, release_berval> owned_value(value);
	char oid[] = LDAP_CONTROL_SYNC;
	LDAPControl control{oid, *value, 1};
	LDAPControl *controls[] = {&control, nullptr};

	// A persistent search ends only when the watch does: no time limit of
	// the session's applies to it.
	int no_limit = LDAP_NO_LIMIT;
	ldap_set_option(session_->get(), LDAP_OPT_TIMELIMIT, &no_limit);
	char no_attributes[] = LDAP_NO_ATTRS;
	char *attrs[] = {no_attributes, nullptr};
	for (const auto &base : bases) {
		int id = 0;
		int rc = ldap_search_ext(session_->get(), base.c_str(), LDAP_SCOPE_SUBTREE,
					 filter.c_str(), attrs, 0, controls, nullptr, nullptr,
					 LDAP_NO_LIMIT, &id);
		if (rc != LDAP_SUCCESS) {
			why_ = "the content synchronization search on " + nsdb.text() +
			       " failed: " + ldap_reason(rc);
			return;
		}
		searches_.push_back(id);
	}
	refreshing_ = static_cast<int>(searches_.size());
	running_ = true;
}

nsdb_watch::~nsdb_watch() = default;

int nsdb_watch::descriptor() const
{
	int fd = -1;
	if (!running_ || ldap_get_option(session_->get(), LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS)
		return -1;
	return fd;
}

bool nsdb_watch::changed()
{
	bool any = false;
	while (running_) {
		LDAPMessage *message = nullptr;
		struct timeval now{0, 0};
		int type = ldap_result(session_->get(), LDAP_RES_ANY, LDAP_MSG_ONE, &now, &message);
		owned_message owned(message);
		if (type == 0)
			break;
		if (type < 0) {
			running_ = false;
			why_ = "the connection to the NSDB was lost";
			break;
		}
		switch (type) {
		case LDAP_RES_SEARCH_ENTRY:
		case LDAP_RES_SEARCH_REFERENCE:
			// The first content of a search is what was there already.
			if (refreshing_ == 0)
				any = true;
			break;
		case LDAP_RES_INTERMEDIATE:
			// A Sync Info message: the end of the first content, or
			// (later) a change told as a set of entry UUIDs.
			// A change made while the first content came may be in it
			// rather than after it: its end counts as a change too.
			if (refreshing_ > 0)
				--refreshing_;
			any = true;
			break;
		case LDAP_RES_SEARCH_RESULT: {
			int rc = LDAP_OTHER;
			ldap_parse_result(session_->get(), message, &rc, nullptr, nullptr, nullptr,
					  nullptr, 0);
			running_ = false;
			why_ = "the NSDB ended the content synchronization search: " + ldap_reason(rc);
			if (rc == LDAP_INSUFFICIENT_ACCESS)
				why_ += " (389 Directory Server lets only bound clients synchronize: "
					"give -D BINDDN with -W or -y FILE)";
			break;
		}
		default:
			break;
		}
	}
	return any;
}

} // namespace fedfs::tool
