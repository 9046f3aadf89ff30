// Fixed pool of nodes with an idle/busy state and an allocation clock.
#include "kov_resource.h"

Ckov_res_node::Ckov_res_node(Ckov_resource* pool) : Ckov_obj(pool), m_pool(pool) {}

int64_t Ckov_res_node::GetAllocDuration() const
{
    // The allocation time stays in place after a release, so the busy flag decides whether it
    // still counts.
    if (!m_busy) {
        return 0;
    }
    return KovDuration(KovGetCurrTimestamp(), m_allocTime);
}

Ckov_resource::Ckov_resource(int capacity, Ckov_obj* parent) : Ckov_obj(parent), m_capacity(capacity > 0 ? capacity : 0)
{
    m_nodes.reserve(static_cast<size_t>(m_capacity));
    m_idle.reserve(static_cast<size_t>(m_capacity));
}

Ckov_resource::~Ckov_resource()
{
    for (Ckov_res_node* node : m_nodes) {
        delete node;
    }
}

int Ckov_resource::Add(Ckov_res_node* node)
{
    if (node == nullptr || GetRealNum() >= m_capacity) {
        return 1;
    }
    // The same node twice would hold two indexes and be deleted twice by the destructor.
    for (Ckov_res_node* n : m_nodes) {
        if (n == node) {
            return 1;
        }
    }
    node->m_pool = this;
    node->m_busy = false;
    // Taken before the push, so it equals the node's position in m_nodes; nodes are never removed,
    // so it stays valid.
    node->m_index = GetRealNum();
    m_nodes.push_back(node);
    // The idle stack is kept so that the lowest index is handed out first.
    m_idle.insert(m_idle.begin(), GetRealNum() - 1);
    return 0;
}

Ckov_res_node* Ckov_resource::AllocNode()
{
    if (m_idle.empty()) {
        return nullptr;
    }
    int index = m_idle.back();
    m_idle.pop_back();
    Ckov_res_node* node = m_nodes[static_cast<size_t>(index)];
    node->m_busy = true;
    node->m_allocTime = KovGetCurrTimestamp();
    ++m_busy;
    return node;
}

int Ckov_resource::FreeById(uint32_t id)
{
    // Linear search in the order of adding; should SetId have given two nodes the same id, the
    // first one is meant.
    for (Ckov_res_node* node : m_nodes) {
        if (node->GetId() == id) {
            return FreeNode(node);
        }
    }
    return 1;
}

int Ckov_resource::FreeNode(Ckov_res_node* node)
{
    // The constructor already sets m_pool, so a node made for this pool but never added passes the
    // second test; only its index of -1 gives it away.
    if (node == nullptr || node->m_pool != this || node->m_index < 0) {
        return 1;
    }
    if (!node->m_busy) {
        return 1;  // already idle: a second release changes nothing
    }
    node->m_busy = false;
    --m_busy;
    // Goes on top of the stack, so the node released last is handed out next: with 0, 1 and 2 all
    // busy, freeing 1 makes AllocNode return 1 again.
    m_idle.push_back(node->m_index);
    return 0;
}

int Ckov_resource::GetStateById(uint32_t id) const
{
    for (const Ckov_res_node* node : m_nodes) {
        if (node->GetId() == id) {
            return node->m_busy ? 1 : 0;
        }
    }
    return -1;
}

int Ckov_resource::GetStateByIndex(int index) const
{
    const Ckov_res_node* node = GetByIndex(index);
    if (node == nullptr) {
        return -1;
    }
    return node->m_busy ? 1 : 0;
}

Ckov_res_node* Ckov_resource::GetByIndex(int index) const
{
    if (index < 0 || index >= GetRealNum()) {
        return nullptr;
    }
    return m_nodes[static_cast<size_t>(index)];
}
