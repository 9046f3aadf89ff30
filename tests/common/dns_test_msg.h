// DNS messages that tests send as a client would: a plain question without EDNS, and one with an OPT record.
#pragma once

#include <cstdint>

// Header with RD and one question of class IN, nothing else. Returns the length, or -1.
int test_plain_question(uint16_t id, const char* name, uint16_t type, uint8_t* out, int cap);
// The same with an OPT record of payload udpSize, DO as dnssecOk, and CD and AD in the header as asked.
int test_edns_question(uint16_t id, const char* name, uint16_t type, uint16_t udpSize, bool dnssecOk, bool cd, bool ad,
                       uint8_t* out, int cap);
