// SPDX-License-Identifier: MIT
// A terminal that answers the library's pass-phrase prompt: the calling
// process gets a session of its own whose controlling terminal is a fresh
// pseudo-terminal, and a helper process types answer and a newline each
// time a prompt ending in ":" appears on it.  Nothing is typed ahead: the
// prompt flushes pending input when it turns echo off.
#pragma once

#include <string>

#include <sys/types.h>

namespace fedfs::test {

class prompt_answerer {
public:
	explicit prompt_answerer(const std::string &answer);
	~prompt_answerer();
	prompt_answerer(const prompt_answerer &) = delete;
	prompt_answerer &operator=(const prompt_answerer &) = delete;

private:
	int slave_ = -1;
	pid_t helper_ = -1;
};

} // namespace fedfs::test
