// SPDX-License-Identifier: MIT
/*
 * fedfs.h - client library of a Federated File System (FedFS) namespace.
 *
 * Conventions that hold for every function declared here:
 *
 *  1. Every record field is a separately malloc'ed, NUL-terminated string,
 *     or NULL when the value is absent.  A record owns its strings; an array
 *     owns its records.
 *  2. Arrays of records are arrays of pointers with the count beside them
 *     (an out-parameter or the result) and no terminating NULL, unless the
 *     function says otherwise.  The FSN UUID list of list_fsns() and the
 *     location list of nsdb_parse() end in NULL.
 *  3. Strings returned are new and released by the caller with free();
 *     records and arrays with the release function named at their producer.
 *  4. Functions that open their own LDAP session return -1 for bad arguments
 *     and for a failed connection.  The _ext functions work on a session the
 *     caller opened (nsdb_connect_ext) and leave it open; they return the
 *     LDAP result code, 0 for success, 21 for bad arguments and -10
 *     (LDAP_NO_MEMORY) when memory is exhausted.  An add counts result 68
 *     (entryAlreadyExists) and a delete result 32 (noSuchObject) as success,
 *     so repeating an update completes it.  Bad arguments fail before any
 *     network traffic.  Family by family (the comment at each function has
 *     the rest):
 *
 *     functions               success        bad args  no memory  failure
 *     nsdb_connect            the session    NULL      NULL       NULL
 *     list_nces, nsdb_lookup  count (>= 0)   -1        0 or -1    -1 without
 *                                                                 a session,
 *                                                                 0 after
 *     list_fsns               count (>= 0)   -1        -1         -1
 *     nsdb_add, nsdb_remove,  0              -1        -1         -1
 *      nsdb_remove_all
 *     list_fsns_ext           0; 4 or 11     -1        -10        LDAP code
 *                             with the part
 *     every other _ext form   0              21        -10        LDAP code
 *      (nsdb_connect_ext too)
 *     entry builders,         new list or    NULL      NULL       NULL
 *      nsdb_parse             string
 *     fedfs_zorb_lookup       new record     NULL      NULL       NULL
 *     fedfs_get_default_host, new string     -         NULL       -
 *      fedfs_get_default_port
 *     fedfs_use_loopback      1 or 0         -         -1         -1
 *     sectype_to_int          1 TLS, 0 NONE  -1        -          -1
 *     fedfs_zorb_update       0              -1        -1 or 1    1 a write,
 *                                                                 -1 other
 *     fedfs_zorb_delete,      0              -1        -1         -1
 *      fedfs_set_default,
 *      fedfs_set_loopback
 *     fedfs_zorb_list         count (>= 0)   0         0          0
 *     fedfs_zorb_ext_lookup   0; 1 nothing   -1        -1         -1
 *                             stored
 *     fedfs_zorb_ext_update   0              -1        -1         -1
 *     make_pathname4,         count, size    0         0          0
 *      path2xdr
 *     str_to_utf8,            u, new string  NULL      NULL       NULL
 *      utf8_to_str, xdr2path,
 *      get_rp_data
 *     xdr_fs_locations4       TRUE           -         FALSE      FALSE
 *     fedfs_get_rp_data       new buffer     NULL      NULL       NULL
 *     fedfs_set_rp_data,      0              -1        -          -1
 *      fedfs_remove_rp_data
 *     (these three set errno on failure: EINVAL, ENOMEM, or the system's)
 *     fedfs_zorb_tls_mode_    0; 1 nothing   -1        -1         -1
 *      lookup                 stored
 *     fedfs_zorb_tls_mode_    0              -1        -1         -1
 *      update
 *     fedfs_last_error        the text, or NULL (never fails)
 *
 *     The release functions and the cache flushes return nothing and do
 *     nothing for a NULL argument; print_referral_summary() prints "NULL".
 *  5. Sessions are closed by their owner with ldap_unbind_ext_s() (or the
 *     older ldap_unbind()).  The functions that open their own session take
 *     one kept from an earlier such call of the same NSDB, bind identity and
 *     stored settings where there is one, and keep it for the next
 *     (nsdb_connect(3); FEDFS_NSDB_KEEP_SESSIONS=0 switches it off).  No
 *     session follows an LDAP referral: a query that meets a referral or a
 *     search reference fails (logged) and nothing of it is cached; the
 *     queries switch referral chasing off on a caller's session too, and it
 *     stays off.
 *  6. Resolutions are cached for 60 seconds and NCE lists for 300 seconds, in
 *     process-wide caches that hold deep copies.  The lifetimes run on a
 *     monotonic clock: a step of the wall clock (NTP, date -s) neither
 *     lengthens nor shortens them.  FSN UUIDs are keyed without regard to
 *     letter case: both spellings of a UUID are one entry.  Each cache is
 *     split into parts with a lock of their own, and no function holds two
 *     of these locks; a hit is copied for its caller after the lock is
 *     released.
 *     The kept repository connections, Kerberos credentials and sessions
 *     have locks of their own, and the library starts no thread.  A session
 *     must not be used by two threads at once.  A process may fork while
 *     other threads are inside the library: the child starts with empty
 *     caches and no kept session, and may use every function at once (see
 *     libfedfs(3)).
 *  7. Settings live in the configuration repository: the SQLite file named by
 *     the environment variable FEDFS_REPOSITORY (an absolute path), else
 *     /var/lib/fedfs/repository.db; the first write creates it, reads of
 *     none find nothing stored, and a delete, or a change of an NSDB's
 *     settings (fedfs_zorb_ext_update, fedfs_zorb_tls_mode_update), finds
 *     none stored and creates nothing.  FEDFS_NSDB_HOST and FEDFS_NSDB_PORT
 *     override the stored default NSDB.
 *  8. Failures are logged through syslog(3), one line of printable text
 *     each, and fedfs_last_error() tells the calling thread why its last
 *     call failed; nothing is printed but by print_referral_summary().
 */
#ifndef FEDFS_H
#define FEDFS_H

#include <stddef.h>
#include <sys/time.h>
#include <ldap.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FEDFS_EXPORT __attribute__((visibility("default")))
#else
#define FEDFS_EXPORT
#endif

#ifndef FEDFS_HAVE_BOOLEAN_T
#define FEDFS_HAVE_BOOLEAN_T 1
typedef enum { B_FALSE = 0, B_TRUE = 1 } boolean_t;
#endif

#ifndef FEDFS_HAVE_UINT_T
#define FEDFS_HAVE_UINT_T 1
typedef unsigned int uint_t;
#endif

/* ------------------------------------------------------------------------
 * Public records
 * ------------------------------------------------------------------------ */

/* One file-set location (FSL). */
struct nsdb_entry {
	char *host;        /* file server holding the location; see below */
	char *path;        /* export path, "/"-separated (NFS location) */
	char *fsluuid;     /* UUID of the FSL entry, 36-character text */
	char *share;       /* SMB share name (SMB location) */
	char *annotations; /* the FSL's annotations as one string */
};
typedef struct nsdb_entry nsdb_entry_t;
/* In a resolved record, host is the file server's name or address as a
 * resolver takes it: an IPv6 address without brackets, nothing of the URI's
 * percent-encoding.  When the location names a port other than the
 * protocol's own (2049 for NFS, 445 for SMB), the port follows as
 * "name:port" or "[address]:port"; so host alone is right for every
 * location on the standard port, and a location on another port never
 * passes for one on the standard port.  nsdb_add() takes host in the same
 * forms. */

/* One NSDB container entry (NCE). */
struct nce_entry {
	char *context; /* naming context under which the NCE was found */
	char *prefix;  /* DN part in front of the naming context; "" if none */
	char *dn;      /* full DN of the NCE */
};
typedef struct nce_entry nce_entry_t;

/* Stored connection settings of one NSDB. */
struct nsdb_info {
	char *binddn;   /* DN to bind as */
	char *bindpw;   /* password for binddn */
	char *nce;      /* NCE to use when the server publishes none */
	char *certpath; /* CA certificate file for TLS */
	char *sectype;  /* "FEDFS_SEC_NONE" or "FEDFS_SEC_TLS" */
};
typedef struct nsdb_info nsdb_info_t;

/* One stored NSDB, as fedfs_zorb_list() hands it out. */
struct nsdb_list {
	char *hostname;
	char *portnum; /* the port as decimal text */
};
typedef struct nsdb_list nsdb_list_t;

/* ------------------------------------------------------------------------
 * NFSv4 location types (RFC 7530)
 * ------------------------------------------------------------------------ */

struct utf8string {
	u_int utf8string_len;
	char *utf8string_val; /* no terminating NUL; NULL when the length is 0 */
};
typedef struct utf8string utf8string;
typedef utf8string component4;  /* one path component */
typedef utf8string utf8str_cis; /* one server name */

struct pathname4 {
	u_int pathname4_len;
	component4 *pathname4_val;
};
typedef struct pathname4 pathname4;

struct fs_location4 {
	struct {
		u_int server_len;
		utf8str_cis *server_val;
	} server;
	pathname4 rootpath;
};
typedef struct fs_location4 fs_location4;

struct fs_locations4 {
	pathname4 fs_root;
	struct {
		u_int locations_len;
		fs_location4 *locations_val;
	} locations;
};
typedef struct fs_locations4 fs_locations4;

/* ------------------------------------------------------------------------
 * Release of records
 * ------------------------------------------------------------------------ */

/* Releases count NCE records and the array.  Does nothing for a NULL array;
 * a count of 0 or less releases the array alone. */
FEDFS_EXPORT void free_nces(int count, struct nce_entry **array);

/* Releases count FSL records and the array.  Does nothing for a NULL array;
 * a count of 0 or less releases the array alone. */
FEDFS_EXPORT void nsdb_free(int count, struct nsdb_entry **array);

/* ------------------------------------------------------------------------
 * Connection
 * ------------------------------------------------------------------------ */

/* Opens and binds an LDAP v3 session to the NSDB host:port.  The stored
 * settings of the NSDB decide the security mode (plain LDAP, StartTLS, or
 * ldaps on port 636) and supply a CA file and, when the caller gives no bind
 * DN and the anonymous bind fails, stored credentials for a second attempt.
 * When host:port cannot be reached, the replicas stored for the NSDB
 * (fedfs_zorb_ext_update()) are tried in order; the session then talks to
 * the one that answered, and its URI names host:port first.
 * With the loopback flag set, every connection goes to localhost (and no
 * replica is tried).
 * Returns the bound session, or NULL on any failure. */
FEDFS_EXPORT LDAP *nsdb_connect(const char *host, int port, const char *binddn,
				const char *bindpw);

/* As nsdb_connect(), storing the session (or NULL) in *out on every path.
 * Returns 0, 21 for a NULL host or out, -10 when memory is exhausted, or the
 * failing LDAP result. */
FEDFS_EXPORT int nsdb_connect_ext(const char *host, int port,
				  const char *binddn, const char *bindpw,
				  LDAP **out);

/* ------------------------------------------------------------------------
 * Result caches
 * ------------------------------------------------------------------------ */

/* Forgets the cached NCE list of host:port. */
FEDFS_EXPORT void nce_cache_flush(const char *host, int port);

/* Forgets the cached resolution of one FSN on host:port. */
FEDFS_EXPORT void nsdb_lookup_flush(const char *host, int port,
				    const char *fsnuuid);

/* ------------------------------------------------------------------------
 * NCE discovery
 * ------------------------------------------------------------------------ */

/* Lists the NCEs that host:port publishes (cached for 300 seconds).
 * Returns the count (0 or more) with a new array in *out, released with
 * free_nces(); -1 for bad arguments or a failed connection.  After a failed
 * query it returns 0 and leaves *out untouched. */
FEDFS_EXPORT int list_nces(const char *host, int port, struct nce_entry ***out);

/* As list_nces() on the caller's session.  Returns an LDAP result code:
 * 64 (LDAP_NAMING_VIOLATION, logged) when a fedfsNceDN value does not lie
 * below the naming context that publishes it, compared as DNs (types and
 * values without regard to case); nothing is handed out then. */
FEDFS_EXPORT int list_nces_ext(LDAP *ld, int *count, struct nce_entry ***out);

/* ------------------------------------------------------------------------
 * FSN resolution
 * ------------------------------------------------------------------------ */

/* The location types of a resolution (its loctype argument). */
enum fedfs_location_type {
	FEDFS_LOCATION_ALL = 0, /* every location (any value but 1 and 2) */
	FEDFS_LOCATION_NFS = 1, /* NFS locations: records with a path */
	FEDFS_LOCATION_SMB = 2  /* SMB locations: records with a share */
};

/* Resolves an FSN UUID into its FSLs.  loctype FEDFS_LOCATION_NFS (1) keeps
 * NFS locations, FEDFS_LOCATION_SMB (2) SMB locations, any other value
 * (FEDFS_LOCATION_ALL) all.  Results with at least one record are
 * cached for 60 seconds, whatever the location type.  Returns the count with
 * a new array in *out (released with nsdb_free()), 0 when nothing was found
 * or the query failed (out untouched), -1 for bad arguments or a failed
 * connection.  Location URIs are read in the form nsdb_gen_uri() writes
 * ("nfs://host//export/home") and as RFC 7532 writes them, with a port and
 * percent-encoded UTF-8 ("nfs://host:2049/export/a%20b" gives host "host"
 * and path "/export/a b"); a "//" right after the host is the separator
 * of the first form, never an empty first component.  A value that is no
 * valid URI (a raw space, "?", "#" or "%", as the builders once wrote them)
 * is split as before: the host up to the first "//", the rest as it is. */
FEDFS_EXPORT int nsdb_lookup(const char *host, int port, const char *fsnuuid,
			     int loctype, struct nsdb_entry ***out);

/* As nsdb_lookup() on the caller's session, which keeps the timeout as its
 * LDAP_OPT_TIMEOUT and LDAP_OPT_NETWORK_TIMEOUT.  Returns an LDAP result
 * code; *count is 0 when nothing was handed out. */
FEDFS_EXPORT int nsdb_lookup_ext(LDAP *ld, const struct timeval *timeout,
				 const char *fsnuuid, int loctype, int *count,
				 struct nsdb_entry ***out);

/* ------------------------------------------------------------------------
 * FSN listing
 * ------------------------------------------------------------------------ */

/* Lists the FSN UUIDs below base: those of the FSN entries (objectClass
 * fedfsFsn) of its subtree, each FSN once (its UUID in either letter case),
 * in the order the server first sends it.  Returns the count with a
 * NULL-terminated list in *out (released with free_fsns()), or -1 on any
 * failure. */
FEDFS_EXPORT int list_fsns(const char *host, int port, const char *base,
			   char ***out);

/* As list_fsns() on the caller's session.  The entries come a page at a time
 * where the server advertises paged results (RFC 2696).  Returns 0, 4
 * (sizeLimitExceeded) or 11 (adminLimitExceeded) with the UUIDs that came
 * before the server's limit stopped the search, the code of a failed search
 * (*count 0, *out untouched), -10 when memory is exhausted (likewise), or -1
 * for bad arguments (not 21, as elsewhere). */
FEDFS_EXPORT int list_fsns_ext(LDAP *ld, const char *base, int *count,
			       char ***out);

/* Releases a list of FSN UUIDs: count strings and the array, also with a
 * count of 0 (the list of an empty listing).  NULL does nothing. */
FEDFS_EXPORT void free_fsns(int count, char **list);

/* ------------------------------------------------------------------------
 * Entry builders
 * ------------------------------------------------------------------------ */

/* The attribute list of a new FSN entry, released with nsdb_free_attrs();
 * NULL on failure. */
FEDFS_EXPORT LDAPMod **nsdb_create_fsn(const char *nsdbhost,
				       const char *annotations,
				       const char *fsnuuid);

/* The attribute list of a new NFS FSL entry, released with
 * nsdb_free_attrs(); NULL on failure. */
FEDFS_EXPORT LDAPMod **nsdb_create_fsl(const char *nsdbhost,
				       const char *serverhost,
				       const char *path,
				       const char *annotations,
				       const char *fsnuuid,
				       const char *fsluuid);

/* Releases an attribute list; NULL is accepted. */
FEDFS_EXPORT void nsdb_free_attrs(LDAPMod **attrs);

/* "scheme://host//path" with one leading "/" of path dropped, or NULL.
 * Every character that a URI does not allow in its authority or path is
 * percent-encoded (a space, "?", "#", "%", bytes of 0x80 and above, ...), so
 * the value is a valid URI that any URI reader splits into the same host and
 * path.  host may be a name, "name:port", an IPv6 address (written in
 * brackets) or "[address]:port". */
FEDFS_EXPORT char *nsdb_gen_uri(const char *scheme, const char *host,
				const char *path);

/* A new time-based UUID in its 36-character text form, or NULL. */
FEDFS_EXPORT char *nsdb_gen_uuid(void);

/* Splits count strings "SERVER:PATH" at their last colon into a
 * NULL-terminated array of count records with host and path set, released
 * with nsdb_free(count, list).  NULL for a string without a colon or when
 * memory is exhausted.  The strings are only read. */
FEDFS_EXPORT struct nsdb_entry **nsdb_parse(int count, char **strings);

/* ------------------------------------------------------------------------
 * Adding and removing FSNs and FSLs
 * ------------------------------------------------------------------------ */

/* Creates the FSN (when create_fsn is non-zero; fsnuuid NULL generates one)
 * and one FSL below it for each of the count records that has a path; the
 * records are only read, but for one field: a record without fsluuid gets a
 * generated one, a new string written into the record before its entry is
 * added and left there whatever the add gives.  The caller releases it:
 * with free(), or with the records by nsdb_free() when they came from
 * nsdb_parse().  host, nce, fsls and each of its count records must be
 * non-NULL, and fsnuuid too when create_fsn is 0.  Returns 0 when every
 * step succeeded, else -1. */
FEDFS_EXPORT int nsdb_add(const char *host, int port, const char *nce,
			  const char *binddn, const char *bindpw,
			  int create_fsn, const char *fsnuuid,
			  const char *fsn_annotations, int count,
			  struct nsdb_entry **fsls);

/* As nsdb_add() on the caller's session, which keeps timeout (NULL for no
 * limit) as its LDAP_OPT_TIMEOUT and LDAP_OPT_NETWORK_TIMEOUT.  Returns 0,
 * 21 for bad arguments (ld in place of host), -10 when memory is exhausted,
 * or the code of the failed request. */
FEDFS_EXPORT int nsdb_add_ext(LDAP *ld, const struct timeval *timeout,
			      const char *nce, int create_fsn,
			      const char *fsnuuid, const char *fsn_annotations,
			      int count, struct nsdb_entry **fsls);

/* Deletes the FSN entry (remove_fsn non-zero) or the one FSL named by
 * fsluuid.  Returns 0 or -1; bind DN and password are required. */
FEDFS_EXPORT int nsdb_remove(const char *host, int port, const char *nce,
			     const char *binddn, const char *bindpw,
			     int remove_fsn, const char *fsnuuid,
			     const char *fsluuid);

/* As nsdb_remove() on the caller's session, with the timeout as in
 * nsdb_add_ext() and no bind DN or password.  Returns 0, 21 for bad
 * arguments, -10 when memory is exhausted, or the code of the failed
 * request (66, notAllowedOnNonLeaf, for an FSN that still has FSLs). */
FEDFS_EXPORT int nsdb_remove_ext(LDAP *ld, const struct timeval *timeout,
				 const char *nce, int remove_fsn,
				 const char *fsnuuid, const char *fsluuid);

/* Deletes the FSL named by each record's fsluuid, then the FSN; every
 * deletion is tried whatever the others gave.  Returns 0 when all
 * succeeded, else -1; bind DN and password are required. */
FEDFS_EXPORT int nsdb_remove_all(const char *host, int port, const char *nce,
				 const char *binddn, const char *bindpw,
				 const char *fsnuuid, int count,
				 struct nsdb_entry **fsls);

/* As nsdb_remove_all() through nsdb_remove_ext().  Returns the result of
 * deleting the FSN when that failed, else the last failure among the FSLs,
 * else 0. */
FEDFS_EXPORT int nsdb_remove_all_ext(LDAP *ld, const struct timeval *timeout,
				     const char *nce, const char *fsnuuid,
				     int count, struct nsdb_entry **fsls);

/* ------------------------------------------------------------------------
 * Client settings
 * ------------------------------------------------------------------------ */

/* Reads the stored settings of host:port; with prompt non-zero, a stored
 * password that is empty is asked for on the terminal.  Returns a new record
 * released with fedfs_zorb_lookup_free(), or NULL. */
FEDFS_EXPORT nsdb_info_t *fedfs_zorb_lookup(const char *host, int port,
					    int prompt);

/* Releases a record of fedfs_zorb_lookup(), overwriting the password before
 * its memory goes; NULL does nothing. */
FEDFS_EXPORT void fedfs_zorb_lookup_free(nsdb_info_t *info);

/* The default NSDB host ("localhost" when none is set), released with
 * free(); NULL only when memory is exhausted. */
FEDFS_EXPORT char *fedfs_get_default_host(void);

/* The default NSDB port as text ("389" when none is set), released with
 * free(); NULL only when memory is exhausted. */
FEDFS_EXPORT char *fedfs_get_default_port(void);

/* 1 when connections are forced to localhost, 0 when not, -1 when the flag
 * cannot be read. */
FEDFS_EXPORT int fedfs_use_loopback(void);

/* "FEDFS_SEC_TLS" 1, "FEDFS_SEC_NONE" 0, anything else -1. */
FEDFS_EXPORT int sectype_to_int(const char *sectype);

/* Stores the settings of host:port.  0 when all was written, 1 when a
 * property write failed, -1 on any other failure. */
FEDFS_EXPORT int fedfs_zorb_update(const char *host, int port,
				   const nsdb_info_t *info);

/* Deletes the settings of host:port.  0, or -1 (also when there were none). */
FEDFS_EXPORT int fedfs_zorb_delete(const char *host, int port);

/* Lists the stored NSDBs: the count with a new array of records (not of
 * pointers) in *out.  The caller frees each hostname and portnum, then the
 * array.  0 when there are none or on failure; *out is then not written. */
FEDFS_EXPORT int fedfs_zorb_list(struct nsdb_list **out);

/* Sets the default NSDB "hostname" or "port" (by the key's first letters).
 * 0 on success, also for a key that names nothing; -1 on failure. */
FEDFS_EXPORT int fedfs_set_default(const char *key, const char *value);

/* Sets the loopback flag.  0, or -1. */
FEDFS_EXPORT int fedfs_set_loopback(boolean_t flag);

/* ------------------------------------------------------------------------
 * Extension (version node FEDFS_1.1): further stored settings of an NSDB
 *
 * Beside the record above, the stored settings of an NSDB may name the
 * other servers of a replicated NSDB and how binds authenticate.  They live
 * in the same credential group, which fedfs_zorb_update() creates, and go
 * with it when fedfs_zorb_delete() deletes it.
 * ------------------------------------------------------------------------ */

struct nsdb_ext_info {
	/* The NSDB's other servers, each "HOST" or "HOST:PORT" ("::1",
	 * "[::1]:3899"; a HOST alone means the NSDB's own port), in the order
	 * in which a connection tries them after the NSDB's own host.  A list
	 * ending in NULL; never NULL itself in a record handed out (an empty
	 * list is one NULL), NULL in a record given means no replica. */
	char **replicas;
	/* "GSSAPI": binds use SASL GSSAPI (Kerberos).  NULL: the binds of
	 * nsdb_connect(). */
	char *sasl_mech;
	/* With GSSAPI: the client keytab file, an absolute path.  NULL: the
	 * caller's ticket cache. */
	char *keytab;
	/* With GSSAPI: the client principal ("host/nfs.example.net@REALM").
	 * NULL: the first principal of the keytab. */
	char *principal;
};
typedef struct nsdb_ext_info nsdb_ext_info_t;

/* Reads the further settings of host:port (its own credential group, the
 * loopback flag set or not).  Returns 0 with a new record in *out,
 * released with fedfs_zorb_ext_free(), whose fields are NULL (and the
 * replica list empty) where nothing is stored; 1 when no settings are
 * stored for host:port at all; -1 when they cannot be read (logged) or for
 * a NULL argument.  *out is NULL unless 0 is returned. */
FEDFS_EXPORT int fedfs_zorb_ext_lookup(const char *host, int port,
				       nsdb_ext_info_t **out);

/* Releases a record of fedfs_zorb_ext_lookup(); NULL is accepted. */
FEDFS_EXPORT void fedfs_zorb_ext_free(nsdb_ext_info_t *info);

/* Stores the further settings of host:port, all four fields at once in
 * one write: a NULL field (or replica list) clears what was stored.  The
 * settings of host:port must be stored already (fedfs_zorb_update()).
 * Refused, with nothing written: a replica that is no HOST[:PORT] (a port
 * from 1 to 65535; an IPv6 address in brackets when a port follows), a
 * mechanism other than "GSSAPI" (in any case; stored as "GSSAPI"), a
 * keytab that is not an absolute path, a keytab or principal without the
 * mechanism.  Returns 0 when written, -1 otherwise (logged). */
FEDFS_EXPORT int fedfs_zorb_ext_update(const char *host, int port,
				       const nsdb_ext_info_t *info);

/* ------------------------------------------------------------------------
 * Extension (version node FEDFS_1.1): a Kerberos bind asked for by the
 * caller
 *
 * An NSDB whose stored settings name GSSAPI is always reached with a
 * Kerberos bind.  This function asks for one for a single session, as
 * ldapsearch -Y GSSAPI does.
 * ------------------------------------------------------------------------ */

/* As nsdb_connect_ext() (loopback flag, security type and CA file as
 * stored), but bound with the SASL mechanism mech, "GSSAPI" (in any case):
 * with the keytab and principal stored for host:port when its settings
 * name GSSAPI, else with the caller's own ticket cache.  No other bind is
 * tried.  With mech "EXTERNAL" (version 1.2 on), host is the absolute path
 * of a local socket ("" for libldap's default) and port is not used: an
 * ldapi session bound with SASL EXTERNAL (the process's own uid and gid),
 * without stored settings.  Returns 0, 21 for a NULL argument or another
 * mechanism, -10 when memory is exhausted, or the failing LDAP result (the
 * reason and what to do logged). */
FEDFS_EXPORT int nsdb_connect_sasl_ext(const char *host, int port, const char *mech,
				       LDAP **out);

/* ------------------------------------------------------------------------
 * NFSv4 path and location encoding
 * ------------------------------------------------------------------------ */

/* XDR routine of fs_locations4 (encode, decode or free by the stream's
 * operation).  Release what a decode allocated with
 * xdr_free((xdrproc_t)xdr_fs_locations4, (char *)locs). */
FEDFS_EXPORT bool_t xdr_fs_locations4(XDR *xdrs, fs_locations4 *objp);

/* Copies str (without its NUL) into u.  Returns u, or NULL for a NULL u, a
 * NULL or empty str, or exhausted memory (u is then empty). */
FEDFS_EXPORT utf8string *str_to_utf8(const char *str, utf8string *u);

/* The text of u: into buf when given (at least length + 1 bytes), else a new
 * string released with free().  *len gets length + 1.  NULL for an empty u
 * or one holding a NUL byte. */
FEDFS_EXPORT char *utf8_to_str(utf8string *u, uint_t *len, char *buf);

/* Splits a "/"-separated text path into pn, released with free_pathname4().
 * Returns the number of components. */
FEDFS_EXPORT int make_pathname4(const char *path, pathname4 *pn);

/* Releases the components of pn (from make_pathname4()); pn
 * itself stays the caller's and is not to be read again until refilled.
 * NULL does nothing. */
FEDFS_EXPORT void free_pathname4(pathname4 *pn);

/* The XDR encoding of a text path as a pathname4, in a new buffer stored in
 * *out (released with free()).  Returns its size, 0 on failure. */
FEDFS_EXPORT int path2xdr(const char *path, char **out);

/* The text path of an XDR pathname4 of len bytes, released with free(), or
 * NULL when the bytes are no valid pathname4. */
FEDFS_EXPORT char *xdr2path(const char *xdr, int len);

/* ------------------------------------------------------------------------
 * Junction data and referral summary
 * ------------------------------------------------------------------------ */

/* The junction data of path: a symbolic link's target (at most 1024 bytes),
 * else the whole extended attribute user.TRVKreferral, NUL-terminated,
 * released with free(); NULL on any failure. */
FEDFS_EXPORT char *get_rp_data(const char *path);

/* Prints "servers:/root/path" for each location on standard output. */
FEDFS_EXPORT void print_referral_summary(fs_locations4 *locs);

/* ------------------------------------------------------------------------
 * Extension (version node FEDFS_1.2): junction data for a file server
 *
 * What a file server's own daemon needs to keep junctions without the
 * fedfs command: the junction data of a directory or regular file (the
 * extended attribute user.TRVKreferral, which get_rp_data() reads) read
 * back with its length, so that binary data such as an XDR fs_locations4
 * comes whole, replaced in one step, and removed.  None of them follows a
 * symbolic link at path (ELOOP), opens anything but a directory or a
 * regular file (EINVAL), or logs.  On failure errno says why: EINVAL for a
 * bad argument, ENOMEM, ENODATA for no junction data, ENOTSUP (EOPNOTSUPP)
 * for a file system without user extended attributes, or what the system
 * call gave.
 * ------------------------------------------------------------------------ */

/* The junction data of path, as get_rp_data() reads it but whole (a
 * symbolic link's target is not cut), with the number of bytes in *len and
 * a NUL after them (not counted), released with free().  NULL on failure
 * (a NULL path or len: EINVAL); *len is written only on success. */
FEDFS_EXPORT char *fedfs_get_rp_data(const char *path, size_t *len);

/* Sets the junction data of the directory or regular file path to the len
 * bytes at data (data may be NULL when len is 0), replacing what it held.
 * The kernel replaces the value whole: a reader sees the old data or the
 * new, never a mix.  0, or -1 with errno (E2BIG or ENOSPC for more than the
 * file system keeps in one attribute). */
FEDFS_EXPORT int fedfs_set_rp_data(const char *path, const void *data, size_t len);

/* Removes the junction data of the directory or regular file path.  0 also
 * when it held none, so repeating it completes it; -1 with errno. */
FEDFS_EXPORT int fedfs_remove_rp_data(const char *path);

/* ------------------------------------------------------------------------
 * Extension (version node FEDFS_1.2): how an NSDB's TLS is reached
 *
 * An NSDB whose security type is FEDFS_SEC_TLS is reached with ldaps (TLS
 * from the first byte) on port 636 and with StartTLS on any other port,
 * unless its settings store the TLS mode FEDFS_TLS_LDAPS: then with ldaps
 * on its port, whatever it is (a server that listens for ldaps on 1636).
 * ------------------------------------------------------------------------ */

enum fedfs_tls_mode {
	FEDFS_TLS_BY_PORT = 0, /* ldaps on port 636, StartTLS on any other */
	FEDFS_TLS_LDAPS = 1    /* ldaps on any port */
};

/* The TLS mode stored for host:port into *mode.  Returns 0; 1 when no
 * settings are stored for host:port (*mode untouched); -1 when they cannot
 * be read (logged) or for a NULL argument. */
FEDFS_EXPORT int fedfs_zorb_tls_mode_lookup(const char *host, int port, int *mode);

/* Stores the TLS mode of host:port, whose settings must be stored already
 * (fedfs_zorb_update()); the other settings stay.  Returns 0, or -1 (logged)
 * when it cannot be written, for another mode, or for a NULL host. */
FEDFS_EXPORT int fedfs_zorb_tls_mode_update(const char *host, int port, int mode);

/* ------------------------------------------------------------------------
 * Extension (version node FEDFS_1.2): why the last call failed
 *
 * The results above are numbers, and the library logs its reasons to the
 * system log.  A program can read the reason of a failure itself.
 * ------------------------------------------------------------------------ */

/* Why the calling thread's last call into this library failed: one line of
 * printable text (control characters and what is not UTF-8 written as
 * \xNN), or NULL.  It holds what the call logged as failures, the lines
 * joined by "; " ("nsdb_connect: ldap_start_tls_s() failed: Connect error;
 * nsdb_connect: diagnostic: ..."), except that a failure of the client
 * settings is told in the caller's terms ("no settings are stored for the
 * NSDB nsdb.example.net:389", "the settings repository ... cannot be used:
 * ...").  A call that succeeds leaves NULL; so does a failure with no
 * reason to give (a query on the caller's session: its LDAP result and
 * ldap_get_option(LDAP_OPT_DIAGNOSTIC_MESSAGE) tell), and a call that ran
 * out of memory says "out of memory".  A call refused for a NULL argument
 * leaves it as it was.  The text belongs to the library and stays valid
 * until the thread's next call into it; it never holds a password.  The
 * system log gets its lines as before. */
FEDFS_EXPORT const char *fedfs_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* FEDFS_H */
