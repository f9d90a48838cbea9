// SPDX-License-Identifier: MIT
/* A C program that includes the public header and calls the library. */
#include <fedfs.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
	char *xdr = NULL;
	int n = path2xdr("/export/home", &xdr);
	if (n != 24) {
		fprintf(stderr, "path2xdr gave %d bytes\n", n);
		return 1;
	}
	char *path = xdr2path(xdr, n);
	int ok = path != NULL && strcmp(path, "/export/home") == 0;
	free(path);
	free(xdr);
	if (!ok || sectype_to_int("FEDFS_SEC_TLS") != 1) {
		fprintf(stderr, "round trip failed\n");
		return 1;
	}
	/* The newest version node links as well. */
	size_t len = 0;
	errno = 0;
	if (fedfs_get_rp_data(NULL, &len) != NULL || errno != EINVAL) {
		fprintf(stderr, "fedfs_get_rp_data accepted a NULL path\n");
		return 1;
	}
	/* A call that succeeds leaves no failure behind; the location types
	 * have their names. */
	if (fedfs_last_error() != NULL || FEDFS_LOCATION_NFS != 1 || FEDFS_LOCATION_SMB != 2) {
		fprintf(stderr, "fedfs_last_error or the location types are wrong\n");
		return 1;
	}
	nsdb_free(0, NULL);
	puts("c consumer: ok");
	return 0;
}
