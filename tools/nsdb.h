// SPDX-License-Identifier: MIT
// What the NSDB subcommands share, in one include: the NSDB they talk to,
// the identity they bind with, the session kept for the command, its NCEs
// and the settings repository.
#pragma once

#include "identity.h"
#include "nces.h"
#include "nsdb_target.h"
#include "repository_use.h"
#include "session.h"
