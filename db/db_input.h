// Checks of what a user types (or a hosts file holds) before it is stored: host names, IP addresses, DoT servers
// and descriptions. Each check gives 0 with the value to store in *out, or 4 with what is wrong in *why, as a
// sentence for the user that does not name the field (the caller does). Nothing here is cut to fit: text longer
// than its column is refused. Every byte is checked, an embedded NUL too: none reaches a C string function
// (inet_pton, libidn2) unless the text holds no control character at all.
#pragma once

#include "db.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Longest stored host name (RFC 1035 presentation form, no final dot), label, DoT server and description, in bytes.
constexpr size_t kInputHostMax = 253;
constexpr size_t kInputLabelMax = 63;
constexpr size_t kInputServerMax = DNS_SERVER_SIZE - 1;
constexpr size_t kInputDescMax = DB_DESC_SIZE - 1;

// Blanks around removed, one final dot removed; labels of letters, digits, '-' and '_', 1 to 63 bytes each, 253 in
// all; a label with non-ASCII letters is stored in its ACE form ("xn--"), so that it can match a question. An IP
// address is refused as a name (it belongs in the address field). Letter case is kept.
int input_host_name(const std::string& text, std::string* out, std::string* why);
// A stored name as people read it: each ACE label ("xn--...") that decodes in Unicode, every other label as stored.
std::string input_host_shown(const std::string& name);

// Blanks around removed; an IPv4 or IPv6 address as inet_pton reads it, stored in its canonical text.
int input_ip_addr(const std::string& text, std::string* out, std::string* why);

// Blanks around removed; an IP address, a host name, or "address#name" (connect to the address, check the
// certificate against the name); 55 bytes at most.
int input_dot_server(const std::string& text, std::string* out, std::string* why);

// A forwarding rule's domain: checked as a host name, then stored in lower case (the ACE form already is).
int input_rule_domain(const std::string& text, std::string* out, std::string* why);

// A forwarding rule's server, in one of its forms: "address" or "address:port" ("[address]:port" for IPv6) for
// plain DNS, port 53 by default; "tls://address#name" or "tls://address" (the same address forms, port 853 by
// default) for DoT, the certificate checked against the name, or against the address when there is none.
struct Cdb_rule_server
{
    char addr[DNS_ADDR_SIZE];  // canonical address text, no brackets
    uint16_t port;
    bool tls;
    char tlsName[DNS_NAME_SIZE];  // "" when the certificate is checked against the address
};
// 0 with *out filled; 4 blank text; 5 no form fits (out then undefined). Blanks around are ignored.
int db_rule_server_parse(const char* text, Cdb_rule_server* out);
// The canonical text of a parsed server, as it is stored: the address in canonical form, the port only when it
// is not the form's default, so two spellings of one server are one key.
std::string input_rule_server_text(const Cdb_rule_server& server);
// Checks a typed server (the forms above) and gives its canonical text, 255 bytes at most.
int input_rule_server(const std::string& text, std::string* out, std::string* why);

// Kept as typed; 63 bytes of UTF-8 at most, without control characters.
int input_description(const std::string& text, std::string* out, std::string* why);

// 0 when every byte of text (NULs included) is well-formed UTF-8 and no character is a control character (C0, DEL
// or C1); else 4 with why, which does not quote the text (it would carry the control characters into a message).
int input_plain_text(const std::string& text, std::string* why);

// Text with blanks (spaces, tabs, line ends) removed from both ends.
std::string input_trim(const std::string& text);

// The length of the longest start of text (len bytes) of at most max bytes that does not end inside a UTF-8
// character, for the places that still cut text to a buffer.
size_t input_utf8_fit(const char* text, size_t len, size_t max);
