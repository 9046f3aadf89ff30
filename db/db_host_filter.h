// The local host table's name filter: tells for sure, with no statement, that no row can answer a name.
//
// It counts the reversed names (revhost) the in-memory tbl_host holds, by a 32-bit hash of each and by length, and
// is kept in step with the table by the handle's row watch (every insert, update and delete, whoever makes it).
// A row answers a name only when its revhost is a prefix of the name's key, so a key none of whose prefixes of a
// counted length has a counted hash has no row to find. Hashes that collide only make it say "may answer" more
// often; it never says "none" for a name that a row answers.
// Threads: any; the caller holds cacheDB's lock around every call (the watch runs under it too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Chost_filter
{
public:
    // Empties the filter, for a table about to be counted from its rows.
    void clear();
    // A row's revhost changes from before to after (null or "": none, as for an insert or a delete).
    void change(const char* before, const char* after);
    // From now on every name may be answered: the table's shape is not the one the filter reads.
    void giveUp() { m_giveUp = true; }
    // False only when no counted revhost is a prefix of key (a lower-cased reversed name, at most 255 characters
    // are read).
    bool mayAnswer(const char* key) const;

private:
    struct Cslot
    {
        uint32_t hash;  // 0: an empty slot
        uint32_t count;
    };
    void add(uint32_t hash, int length);
    void remove(uint32_t hash, int length);
    static constexpr size_t kNone = ~static_cast<size_t>(0);
    size_t find(uint32_t hash) const;  // the slot holding hash, or kNone
    void grow();

    static constexpr int kMaxLength = 255;    // a longer revhost is never a prefix of a key
    uint32_t m_lengths[kMaxLength + 1] = {};  // rows counted by the length of their revhost
    std::vector<Cslot> m_slots;  // open addressing, a power of two in size; a slot once used keeps its hash
    size_t m_used = 0;           // slots holding a hash
    uint64_t m_rows = 0;         // rows counted
    bool m_giveUp = false;
};
