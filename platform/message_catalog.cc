// SPDX-License-Identifier: MIT
#include "platform/message_catalog.h"

#include <libintl.h>

namespace fedfs::platform {

const char *catalog_text(const char *text) noexcept
{
	return dgettext(message_domain, text);
}

} // namespace fedfs::platform
