// SPDX-License-Identifier: MIT
#include "nsdb/kept_sessions.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include "fedfs.h"
#include "nsdb/bind_policy.h"
#include "nsdb/caller_tickets.h"
#include "nsdb/chosen_server.h"
#include "nsdb/ldap_handles.h"
#include "nsdb/session_limits.h"
#include "nsdb/staggered_connect.h"
#include "platform/clock.h"
#include "platform/fork_safety.h"
#include "platform/invariant.h"
#include "platform/keyed_hash.h"
#include "settings/stored_settings.h"

namespace fedfs::nsdb {

// Whom a session is bound as, beside what its NSDB's settings bring, and
// the one server FEDFS_NSDB_SERVER chose for it, if any.
struct bind_identity {
	bool named = false; // a bind DN was given
	std::string binddn;
	platform::digest password; // of the password given, or of none
	std::string tickets;       // the caller's ticket cache, where the settings use it
	bool chosen = false;
	std::string server; // FEDFS_NSDB_SERVER, when chosen

	bool operator==(const bind_identity &) const = default;
};

struct nsdb_sessions;

// One session the library knows of, lent out or idle.
struct kept_session {
	LDAP *ld = nullptr;
	int fd = -1;
	nsdb_sessions *nsdb = nullptr;
	bind_identity who;
	std::uint64_t generation = 0; // of its NSDB's settings, when it was lent
	std::time_t idle_since = 0;
	bool idle = false;
	kept_session *newer = nullptr; // in its list: idle (newest first) or lent
	kept_session *older = nullptr;
};

namespace {

// A list of sessions, newest first.
struct session_list {
	kept_session *newest = nullptr;
	kept_session *oldest = nullptr;
	std::size_t count = 0;

	void push_newest(kept_session *s) noexcept
	{
		s->older = newest;
		s->newer = nullptr;
		(newest != nullptr ? newest->newer : oldest) = s;
		newest = s;
		++count;
	}
	void unlink(kept_session *s) noexcept
	{
		FEDFS_INVARIANT(count > 0 && newest != nullptr && oldest != nullptr);
		(s->newer != nullptr ? s->newer->older : newest) = s->older;
		(s->older != nullptr ? s->older->newer : oldest) = s->newer;
		s->newer = s->older = nullptr;
		--count;
	}
	// Moves every session to the front of out.
	void move_all_to(session_list &out) noexcept
	{
		while (oldest != nullptr) {
			kept_session *s = oldest;
			unlink(s);
			out.push_newest(s);
		}
	}
};

} // namespace

// The sessions of one NSDB, as the plain calls name it.
struct nsdb_sessions {
	std::string host;
	int port = 0;
	settings::settings_fingerprint settings;
	// Counts the changes of its settings (and the failures that retired
	// its sessions): a session lent under an earlier one is not kept.
	std::uint64_t generation = 0;
	session_list idle;
	session_list lent;
	// The most sessions lent at once in the current window of
	// kept_session_idle_seconds, and in the one before.
	std::size_t peak = 0;
	std::size_t peak_before = 0;
	std::time_t window_start = 0;
	nsdb_sessions *next = nullptr;

	std::size_t idle_bound() const noexcept
	{
		return std::min(most_idle_sessions, std::max(peak, peak_before));
	}
};

namespace {

// Plain data, constant-initialised and never destroyed: nothing runs at
// load or unload.  Everything but the lock is used under the lock.
struct kept_state {
	pthread_mutex_t lock;
	nsdb_sessions *nsdbs;
	// The parent's sessions in a child after fork(): their descriptors
	// closed, their handles never used again (a thread of the parent may
	// have been inside one at the fork), kept here so that they are still
	// reachable rather than lost.
	session_list inherited;
	std::time_t last_expiry;
};
constinit kept_state state{PTHREAD_MUTEX_INITIALIZER, nullptr, {}, 0};

void lock_for_fork(void *) { pthread_mutex_lock(&state.lock); }
void unlock_after_fork(void *) { pthread_mutex_unlock(&state.lock); }
void forget_parent_sessions(void *);
constinit platform::fork_participant fork_part{lock_for_fork, unlock_after_fork,
					       forget_parent_sessions, nullptr};

// The lock, taken once the kept sessions take part in forks.
class state_guard {
public:
	state_guard() noexcept
	{
		platform::take_part_in_forks(fork_part);
		pthread_mutex_lock(&state.lock);
	}
	~state_guard() { pthread_mutex_unlock(&state.lock); }
	state_guard(const state_guard &) = delete;
	state_guard &operator=(const state_guard &) = delete;
};

// In the child: only close(), which is async-signal-safe, and list links.
// The parent's connections stay the parent's: nothing is sent on them.
void forget_parent_sessions(void *)
{
	for (nsdb_sessions *n = state.nsdbs; n != nullptr; n = n->next) {
		for (session_list *list : {&n->idle, &n->lent}) {
			for (kept_session *s = list->newest; s != nullptr; s = s->older) {
				if (s->fd >= 0)
					close(s->fd);
				s->fd = -1;
				s->nsdb = nullptr;
			}
			list->move_all_to(state.inherited);
		}
		++n->generation;
		n->peak = n->peak_before = 0;
	}
	pthread_mutex_unlock(&state.lock);
}

// Nothing waits to be read on an idle session: anything there (the end of
// the connection, a notice of disconnection, an error) says that the
// server is done with it.
bool still_open(int fd) noexcept
{
	if (fd < 0)
		return false;
	pollfd p{fd, POLLIN, 0};
	int n;
	do
		n = poll(&p, 1, 0);
	while (n < 0 && errno == EINTR);
	return n == 0;
}

// Closes the session without a word to the server: the unbind request
// could raise SIGPIPE on a connection the server reset.  /dev/null takes
// the descriptor's place for libldap to write to and close.
void close_quietly(LDAP *ld, int fd) noexcept
{
	if (fd >= 0) {
		const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (null >= 0) {
			(void)dup3(null, fd, O_CLOEXEC);
			close(null);
		}
	}
	unbind_session(ld);
}

// An unbind where the server still listens, else a quiet close.
void close_session(LDAP *ld, int fd) noexcept
{
	if (still_open(fd))
		unbind_session(ld);
	else
		close_quietly(ld, fd);
}

// Sessions taken out of their lists under the lock, closed after it (also
// when something under the lock threw).
struct doomed_sessions {
	session_list list;

	doomed_sessions() = default;
	doomed_sessions(const doomed_sessions &) = delete;
	doomed_sessions &operator=(const doomed_sessions &) = delete;
	~doomed_sessions()
	{
		while (kept_session *s = list.oldest) {
			list.unlink(s);
			close_session(s->ld, s->fd);
			delete s;
		}
	}
};

nsdb_sessions &sessions_of(std::string_view host, int port)
{
	for (nsdb_sessions *n = state.nsdbs; n != nullptr; n = n->next)
		if (n->port == port && n->host == host)
			return *n;
	auto made = std::make_unique<nsdb_sessions>();
	made->host = host;
	made->port = port;
	made->next = state.nsdbs;
	state.nsdbs = made.get();
	return *made.release();
}

// Under the lock: the idle sessions of every NSDB idle too long go to
// doomed, at most once a second.
void expire_idle(std::time_t now, doomed_sessions &doomed) noexcept
{
	if (now == state.last_expiry)
		return;
	state.last_expiry = now;
	for (nsdb_sessions *n = state.nsdbs; n != nullptr; n = n->next) {
		while (kept_session *s = n->idle.oldest) {
			if (now - s->idle_since < kept_session_idle_seconds)
				break;
			n->idle.unlink(s);
			doomed.list.push_newest(s);
		}
	}
}

// Under the lock: the NSDB's sessions made under other settings go.
void retire(nsdb_sessions &n, doomed_sessions &doomed) noexcept
{
	n.idle.move_all_to(doomed.list);
	++n.generation;
}

void count_lent(nsdb_sessions &n, std::time_t now) noexcept
{
	if (now - n.window_start >= kept_session_idle_seconds) {
		n.peak_before = n.peak;
		n.peak = 0;
		n.window_start = now;
	}
	n.peak = std::max(n.peak, n.lent.count);
}

// The newest idle session bound as who, taken out of the idle list.
kept_session *take_idle(nsdb_sessions &n, const bind_identity &who) noexcept
{
	for (kept_session *s = n.idle.newest; s != nullptr; s = s->older) {
		if (s->who == who) {
			n.idle.unlink(s);
			return s;
		}
	}
	return nullptr;
}

bool switched_off(const char *text) noexcept
{
	for (const char *off : {"0", "no", "off", "false"})
		if (strcasecmp(text, off) == 0)
			return true;
	return false;
}

bind_identity identity_of(const char *binddn, const char *bindpw,
			  const settings::settings_fingerprint &settings)
{
	bind_identity who;
	who.named = binddn != nullptr;
	if (binddn != nullptr)
		who.binddn = binddn;
	platform::keyed_hasher h;
	h.add(std::uint64_t{bindpw != nullptr});
	if (bindpw != nullptr)
		h.add(std::string_view(bindpw));
	who.password = h.finish();
	if (settings.caller_tickets)
		who.tickets = caller_ticket_identity();
	if (const char *server = secure_getenv(chosen_server_variable)) {
		who.chosen = true;
		who.server = server;
	}
	return who;
}

// Whether the server answers a Who am I? request on the session (any
// answer, a refusal too) within the stagger delay for a replicated NSDB,
// else within the session's operation limit.
bool still_answers(LDAP *ld, bool replicated) noexcept
{
	int msgid = 0;
	if (ldap_whoami(ld, nullptr, nullptr, &msgid) != LDAP_SUCCESS)
		return false;
	struct timeval limit = session_operation_limit(ld);
	if (replicated) {
		long ms = stagger_delay_ms();
		if (ms <= 0)
			ms = default_stagger_delay_ms;
		limit = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
	}
	LDAPMessage *raw = nullptr;
	const int type = ldap_result(ld, msgid, LDAP_MSG_ALL, limit.tv_sec < 0 ? nullptr : &limit,
				     &raw);
	unique_ldap_message res(raw);
	if (type == 0)
		(void)ldap_abandon_ext(ld, msgid, nullptr, nullptr);
	return type > 0;
}

int descriptor_of(LDAP *ld) noexcept
{
	int fd = -1;
	if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS)
		return -1;
	return fd;
}

} // namespace

bool keeping_sessions() noexcept
{
	const char *text = secure_getenv(keep_sessions_variable);
	return text == nullptr || !switched_off(text);
}

bool session_unreachable(LDAP *ld, int rc) noexcept
{
	int last = LDAP_SUCCESS;
	if (ld != nullptr)
		(void)ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &last);
	return unreachable(rc) || unreachable(last);
}

lent_session &lent_session::operator=(lent_session &&other) noexcept
{
	if (this != &other) {
		close();
		ld_ = std::exchange(other.ld_, nullptr);
		record_ = std::exchange(other.record_, nullptr);
		reused_ = std::exchange(other.reused_, false);
	}
	return *this;
}

lent_session::~lent_session() { close(); }

// A session that was not given back (its call threw) is not kept.
void lent_session::close() noexcept
{
	if (ld_ == nullptr)
		return;
	if (record_ == nullptr) {
		unbind_session(ld_);
	} else {
		bool inherited = false;
		{
			state_guard guard;
			inherited = record_->nsdb == nullptr;
			if (!inherited)
				record_->nsdb->lent.unlink(record_);
		}
		// A session made before a fork is never touched in the child.
		if (!inherited) {
			close_session(ld_, record_->fd);
			delete record_;
		}
	}
	ld_ = nullptr;
	record_ = nullptr;
	reused_ = false;
}

lent_session lend_session(const char *host, int port, const char *binddn, const char *bindpw,
			  session_use use, bool fresh_only)
{
	lent_session out;
	if (!keeping_sessions()) {
		out.ld_ = nsdb_connect(host, port, binddn, bindpw);
		return out;
	}
	// What the NSDB's sessions were kept under: a read of the same,
	// unchanged repository is known without hashing it again.
	settings::settings_fingerprint last, settings;
	{
		state_guard guard;
		for (nsdb_sessions *n = state.nsdbs; n != nullptr; n = n->next)
			if (n->port == port && n->host == host)
				last = n->settings;
	}
	if (!settings::fingerprint_connection_settings(host, port, last, settings)) {
		// Nothing kept: a session of the call's own, as without keeping
		// (the connection logs what it cannot read).
		out.ld_ = nsdb_connect(host, port, binddn, bindpw);
		return out;
	}
	const bind_identity who = identity_of(binddn, bindpw, settings);
	auto record = std::make_unique<kept_session>();
	record->who = who;

	for (;;) {
		doomed_sessions doomed;
		kept_session *kept = nullptr;
		{
			state_guard guard;
			const std::time_t now = platform::monotonic_seconds();
			expire_idle(now, doomed);
			nsdb_sessions &n = sessions_of(host, port);
			if (!(n.settings == settings))
				retire(n, doomed);
			n.settings = settings;
			if (!fresh_only)
				kept = take_idle(n, who);
			kept_session *lent = kept != nullptr ? kept : record.get();
			if (kept == nullptr) {
				record->nsdb = &n;
				record->generation = n.generation;
			}
			lent->idle = false;
			n.lent.push_newest(lent);
			count_lent(n, now);
			if (kept == nullptr)
				record.release();
			out.record_ = lent;
		}
		if (kept == nullptr)
			break;
		const bool asked = use == session_use::update || settings.replicated;
		if (still_open(kept->fd) && (!asked || still_answers(kept->ld, settings.replicated))) {
			out.ld_ = kept->ld;
			out.reused_ = true;
			return out;
		}
		// The server closed it while it was idle, or does not answer: its
		// siblings are no better.
		bool inherited = false;
		{
			state_guard guard;
			inherited = kept->nsdb == nullptr;
			if (!inherited) {
				kept->nsdb->lent.unlink(kept);
				retire(*kept->nsdb, doomed);
			}
		}
		if (!inherited) {
			close_quietly(kept->ld, kept->fd);
			delete kept;
		}
		out.record_ = nullptr;
	}

	// No idle session: a new one, kept afterwards.
	kept_session *made = out.record_;
	LDAP *ld = nsdb_connect(host, port, binddn, bindpw);
	if (ld == nullptr) {
		bool inherited = false;
		{
			state_guard guard;
			inherited = made->nsdb == nullptr;
			if (!inherited)
				made->nsdb->lent.unlink(made);
		}
		if (!inherited)
			delete made;
		out.record_ = nullptr;
		return out;
	}
	made->ld = ld;
	made->fd = descriptor_of(ld);
	out.ld_ = ld;
	return out;
}

void give_back(lent_session &s, int rc) noexcept
{
	if (!s)
		return;
	kept_session *record = s.record_;
	if (record == nullptr) {
		s.close();
		return;
	}
	const bool unsound = rc < 0 || [&] {
		int last = LDAP_SUCCESS;
		(void)ldap_get_option(s.ld_, LDAP_OPT_RESULT_CODE, &last);
		return last < 0;
	}();
	const bool lost = session_unreachable(s.ld_, rc);
	doomed_sessions doomed;
	bool kept = false;
	bool inherited = false;
	{
		state_guard guard;
		nsdb_sessions *n = record->nsdb;
		inherited = n == nullptr;
		if (n != nullptr) {
			n->lent.unlink(record);
			if (lost) {
				// Its siblings were opened to the same server.
				retire(*n, doomed);
			} else if (!unsound && record->generation == n->generation) {
				// The session used last is the likeliest to be
				// asked for next: the oldest idle one makes room.
				while (n->idle.count > 0 && n->idle.count >= n->idle_bound()) {
					kept_session *oldest = n->idle.oldest;
					n->idle.unlink(oldest);
					doomed.list.push_newest(oldest);
				}
				record->idle = true;
				record->idle_since = platform::monotonic_seconds();
				n->idle.push_newest(record);
				FEDFS_INVARIANT(n->idle.count <= most_idle_sessions);
				kept = true;
			}
		}
	}
	// A session made before a fork is never touched in the child.
	if (!kept && !inherited) {
		if (lost)
			close_quietly(record->ld, record->fd);
		else
			close_session(record->ld, record->fd);
		delete record;
	}
	s.ld_ = nullptr;
	s.record_ = nullptr;
	s.reused_ = false;
}

void close_kept_sessions() noexcept
{
	doomed_sessions doomed;
	nsdb_sessions *nsdbs = nullptr;
	{
		state_guard guard;
		for (nsdb_sessions *n = state.nsdbs; n != nullptr; n = n->next)
			n->idle.move_all_to(doomed.list);
		// An NSDB with sessions lent out stays, for them to come back to.
		nsdb_sessions **link = &state.nsdbs;
		while (nsdb_sessions *n = *link) {
			if (n->lent.count == 0) {
				*link = n->next;
				n->next = nsdbs;
				nsdbs = n;
			} else {
				link = &n->next;
			}
		}
		state.last_expiry = 0;
	}
	while (nsdb_sessions *n = nsdbs) {
		nsdbs = n->next;
		delete n;
	}
}

std::size_t idle_kept_sessions(const char *host, int port) noexcept
{
	state_guard guard;
	for (nsdb_sessions *n = state.nsdbs; n != nullptr; n = n->next)
		if (n->port == port && n->host == host)
			return n->idle.count;
	return 0;
}

} // namespace fedfs::nsdb
