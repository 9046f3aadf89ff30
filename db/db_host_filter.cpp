// The local host table's name filter: counted hashes of the reversed names, probed for each prefix of a key.
#include "db_host_filter.h"

#include <cstring>

namespace {

constexpr uint32_t kFnvBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr size_t kFirstSlots = 64;

// FNV-1a runs over the key a byte at a time, so every prefix's state comes on the way; this mixes a state into
// a slot's hash (never 0, which marks an empty slot).
uint32_t filter_slot_hash(uint32_t state)
{
    state ^= state >> 16;
    state *= 0x85ebca6bu;
    state ^= state >> 13;
    state *= 0xc2b2ae35u;
    state ^= state >> 16;
    return state != 0 ? state : 1;
}

// The slot hash of text and its length (0 for "" or null, kMaxLength + 1 for a longer one).
uint32_t filter_text_hash(const char* text, int maxLength, int* length)
{
    uint32_t state = kFnvBasis;
    int n = 0;
    if (text != nullptr) {
        for (; text[n] != 0 && n <= maxLength; ++n) {
            state = (state ^ static_cast<uint8_t>(text[n])) * kFnvPrime;
        }
    }
    *length = n;
    return filter_slot_hash(state);
}

}  // namespace

void Chost_filter::clear()
{
    std::memset(m_lengths, 0, sizeof m_lengths);
    m_slots.clear();
    m_used = 0;
    m_rows = 0;
    m_giveUp = false;
}

void Chost_filter::change(const char* before, const char* after)
{
    int length = 0;
    // The new one first: under the handle's lock nobody reads in between, but a count never dips to 0 on the way.
    uint32_t hash = filter_text_hash(after, kMaxLength, &length);
    if (length > 0 && length <= kMaxLength) {
        add(hash, length);
    }
    hash = filter_text_hash(before, kMaxLength, &length);
    if (length > 0 && length <= kMaxLength) {
        remove(hash, length);
    }
}

size_t Chost_filter::find(uint32_t hash) const
{
    if (m_slots.empty()) {
        return kNone;
    }
    const size_t mask = m_slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        if (m_slots[i].hash == hash) {
            return i;
        }
        if (m_slots[i].hash == 0) {
            return kNone;
        }
    }
}

void Chost_filter::grow()
{
    size_t live = 0;
    for (const Cslot& slot : m_slots) {
        live += slot.hash != 0 && slot.count != 0 ? 1 : 0;
    }
    // Slots whose rows all went are dropped here; the table stays at most half full.
    size_t size = kFirstSlots;
    while (size < (live + 1) * 4) {
        size *= 2;
    }
    std::vector<Cslot> old;
    old.swap(m_slots);
    m_slots.assign(size, Cslot{0, 0});
    m_used = 0;
    const size_t mask = size - 1;
    for (const Cslot& slot : old) {
        if (slot.hash == 0 || slot.count == 0) {
            continue;
        }
        size_t i = slot.hash & mask;
        while (m_slots[i].hash != 0) {
            i = (i + 1) & mask;
        }
        m_slots[i] = slot;
        ++m_used;
    }
}

void Chost_filter::add(uint32_t hash, int length)
{
    ++m_lengths[length];
    ++m_rows;
    const size_t at = find(hash);
    if (at != kNone) {
        ++m_slots[at].count;
        return;
    }
    if ((m_used + 1) * 2 > m_slots.size()) {
        grow();
    }
    const size_t mask = m_slots.size() - 1;
    size_t i = hash & mask;
    while (m_slots[i].hash != 0) {
        i = (i + 1) & mask;
    }
    m_slots[i] = Cslot{hash, 1};
    ++m_used;
}

// A row counted before goes; one never counted (it cannot be, the watch saw it come) changes nothing.
void Chost_filter::remove(uint32_t hash, int length)
{
    const size_t at = find(hash);
    if (at == kNone || m_slots[at].count == 0 || m_lengths[length] == 0) {
        return;
    }
    --m_slots[at].count;
    --m_lengths[length];
    --m_rows;
}

bool Chost_filter::mayAnswer(const char* key) const
{
    if (m_giveUp) {
        return true;
    }
    if (m_rows == 0 || key == nullptr) {
        return false;
    }
    uint32_t state = kFnvBasis;
    for (int i = 0; i < kMaxLength && key[i] != 0; ++i) {
        state = (state ^ static_cast<uint8_t>(key[i])) * kFnvPrime;
        if (m_lengths[i + 1] != 0) {
            const size_t at = find(filter_slot_hash(state));
            if (at != kNone && m_slots[at].count != 0) {
                return true;
            }
        }
    }
    return false;
}
