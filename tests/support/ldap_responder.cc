// SPDX-License-Identifier: MIT
#include "tests/support/ldap_responder.h"

#include <cstdint>
#include <vector>

#include <lber.h>
#include <unistd.h>

#include "tests/support/ber_wire.h"

namespace fedfs::test {
namespace {

// The response of a request's protocol tag, 0 for none (abandon), -1 to
// close (unbind).
int response_tag(unsigned char request)
{
	switch (request) {
	case 0x60: return 0x61; // bind
	case 0x63: return 0x65; // search: its done
	case 0x66: return 0x67; // modify
	case 0x68: return 0x69; // add
	case 0x4a: return 0x6b; // delete
	case 0x6c: return 0x6d; // modify DN
	case 0x6e: return 0x6f; // compare
	case 0x77: return 0x78; // extended (StartTLS)
	case 0x42: return -1;   // unbind
	default: return 0;
	}
}

} // namespace

ldap_responder::ldap_responder(int result, std::string diagnostic)
	: result_(result), diagnostic_(std::move(diagnostic))
{
	port_ = listener_.port();
	thread_ = std::thread([this] { serve(); });
}

ldap_responder::~ldap_responder()
{
	listener_.stop();
	thread_.join();
}

void ldap_responder::serve()
{
	for (int connection; (connection = listener_.next_connection()) >= 0;) {
		answer(connection);
		close(connection);
	}
}

void ldap_responder::answer(int connection)
{
	std::vector<unsigned char> message;
	for (;;) {
		// LDAPMessage: SEQUENCE { messageID INTEGER, protocolOp, ... }
		if (!read_ldap_message(connection, listener_.stop_fd(), message))
			return;
		const std::size_t at = ldap_message_contents(message);
		const unsigned char *body = message.data() + at;
		const std::size_t length = message.size() - at;
		if (length < 3 || body[0] != 0x02 || body[1] == 0 || body[1] > 4 ||
		    2u + body[1] >= length)
			return;
		ber_int_t id = 0;
		for (unsigned i = 0; i < body[1]; ++i)
			id = (id << 8) | body[2 + i];
		const int reply = response_tag(body[2 + body[1]]);
		if (reply < 0)
			return;
		if (reply == 0)
			continue;

		BerElement *ber = ber_alloc_t(LBER_USE_DER);
		if (ber == nullptr)
			return;
		ber_printf(ber, "{it{ess}}", id, static_cast<ber_tag_t>(reply),
			   static_cast<ber_int_t>(result_), "", diagnostic_.c_str());
		berval *flat = nullptr;
		bool sent = ber_flatten(ber, &flat) == 0;
		ber_free(ber, 1);
		if (sent)
			(void)send_all(connection, listener_.stop_fd(), flat->bv_val, flat->bv_len);
		ber_bvfree(flat);
	}
}

} // namespace fedfs::test
