// SPDX-License-Identifier: MIT
#include "nsdb/caller_tickets.h"

#include <cerrno>
#include <memory>
#include <new>
#include <type_traits>

#include <krb5.h>

#include "platform/c_handles.h"

namespace fedfs::nsdb {
namespace {

inline void free_context(krb5_context ctx) noexcept { krb5_free_context(ctx); }
using unique_context =
	std::unique_ptr<std::remove_pointer_t<krb5_context>, c_release<free_context>>;

} // namespace

std::string caller_ticket_identity()
{
	krb5_context raw_ctx = nullptr;
	krb5_error_code err = krb5_init_context(&raw_ctx);
	unique_context ctx(raw_ctx);
	if (err == ENOMEM)
		throw std::bad_alloc();
	if (err != 0)
		return {};
	krb5_ccache cache = nullptr;
	if (krb5_cc_default(ctx.get(), &cache) != 0)
		return {};
	std::string identity;
	krb5_principal principal = nullptr;
	char *full_name = nullptr;
	char *name = nullptr;
	err = krb5_cc_get_full_name(ctx.get(), cache, &full_name);
	if (err == 0)
		err = krb5_cc_get_principal(ctx.get(), cache, &principal);
	if (err == 0)
		err = krb5_unparse_name(ctx.get(), principal, &name);
	if (err == 0) {
		try {
			identity.append(full_name).append(" ").append(name);
		} catch (const std::bad_alloc &) {
			err = ENOMEM;
		}
	}
	krb5_free_unparsed_name(ctx.get(), name);
	krb5_free_string(ctx.get(), full_name);
	krb5_free_principal(ctx.get(), principal);
	krb5_cc_close(ctx.get(), cache);
	if (err == ENOMEM)
		throw std::bad_alloc();
	return err == 0 ? identity : std::string();
}

} // namespace fedfs::nsdb
