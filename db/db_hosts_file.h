// Hosts files (the hosts(5) format) in and out of tbl_host: an import is one transaction in each database, so a
// failure leaves both as they were; an export writes the in-memory table.
#pragma once

#include <string>
#include <utility>
#include <vector>

// What an import did: entries added, entries already stored (or twice in the file), entries skipped and why.
struct Chosts_import
{
    int added = 0;
    int already = 0;
    int skipped = 0;
    std::vector<std::pair<std::string, int>> reasons;  // why entries were skipped, how many, in first-seen order
};

// Adds every (name, address) entry of a hosts file's text that is not yet stored; a line's comment becomes the
// description of its entries. Loopback, link-local, multicast and reserved addresses, localhost names and lines
// that do not read are skipped. 0 done; 6 the in-memory database refused, 1 the file database refused: then
// neither database changed, and result holds what was counted up to the failure.
int db_host_import(const std::string& text, Chosts_import* result);

// The summary of an import, one line per count, for the user.
std::string host_import_summary(const Chosts_import& result);

// The in-memory tbl_host as a hosts file: a header comment, then one "address<TAB>name" line per entry (with
// "<TAB># description" when it has one), ordered by name and address, each line ending in CR LF.
std::string cache_host_export();
