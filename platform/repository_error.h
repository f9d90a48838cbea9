// SPDX-License-Identifier: MIT
// Recording a repository failure for the calling thread.
#pragma once

#include "platform/repository.h"

namespace fedfs::platform {

// Records code with its standard text.
void set_repository_error(repository_error code) noexcept;

// Records code with a text of its own (printf format).
void set_repository_error(repository_error code, const char *format, ...) noexcept
	__attribute__((format(printf, 2, 3)));

} // namespace fedfs::platform
