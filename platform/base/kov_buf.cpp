// First-in first-out list of byte buffers.
#include "kov_buf.h"

#include <cstring>
#include <new>

// Keeps copied byte blocks in a singly linked list: saveToBuf joins a new node at the tail, getBuf
// unlinks one at the head, neither walking the list. Nodes still linked are deleted with the list.
Ckov_buf_node::Ckov_buf_node(const void* data, int size) : m_data(nullptr), m_size(0)
{
    if (size < 0) {
        size = 0;
    }
    m_data = new (std::nothrow) char[static_cast<size_t>(size) + 1];
    if (m_data == nullptr) {
        return;
    }
    if (data != nullptr && size > 0) {
        std::memcpy(m_data, data, static_cast<size_t>(size));
        m_size = size;
    }
    m_data[m_size] = 0;
}

Ckov_buf_node::~Ckov_buf_node()
{
    delete[] m_data;
}

Ckov_buf_link::Ckov_buf_link(Ckov_obj* parent) : Ckov_obj(parent) {}

Ckov_buf_link::~Ckov_buf_link()
{
    while (m_head != nullptr) {
        Ckov_buf_node* next = m_head->m_next;
        delete m_head;
        m_head = next;
    }
}

int Ckov_buf_link::saveToBuf(const void* data, int size)
{
    if (size < 0 || (data == nullptr && size > 0)) {
        return 1;
    }
    Ckov_buf_node* node = new (std::nothrow) Ckov_buf_node(data, size);
    if (node == nullptr) {
        return 1;
    }
    // The constructor cannot return an error: a failed allocation shows as null m_data, so the
    // node is checked before it is linked.
    if (node->m_data == nullptr || node->m_size != size) {
        delete node;
        return 1;
    }
    if (m_tail == nullptr) {
        m_head = m_tail = node;
    } else {
        m_tail->m_next = node;
        m_tail = node;
    }
    ++m_count;
    return 0;
}

Ckov_buf_node* Ckov_buf_link::getBuf()
{
    Ckov_buf_node* node = m_head;
    if (node == nullptr) {
        return nullptr;
    }
    m_head = node->m_next;
    // Without this, the next saveToBuf would link its node behind one the caller may have deleted.
    if (m_head == nullptr) {
        m_tail = nullptr;
    }
    node->m_next = nullptr;
    --m_count;
    return node;
}
