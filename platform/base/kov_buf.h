// First-in first-out list of byte buffers. Not locked.
#pragma once

#include "kov_obj.h"

class Ckov_buf_node
{
public:
    Ckov_buf_node(const void* data, int size);
    ~Ckov_buf_node();
    Ckov_buf_node(const Ckov_buf_node&) = delete;
    Ckov_buf_node& operator=(const Ckov_buf_node&) = delete;

    // The stored bytes followed by a NUL.
    const char* getBuf() const { return m_data; }
    int getBufSize() const { return m_size; }
    // The node after this one in its list, or null.
    const Ckov_buf_node* next() const { return m_next; }

private:
    friend class Ckov_buf_link;
    char* m_data;
    int m_size;
    Ckov_buf_node* m_next = nullptr;
};

class Ckov_buf_link : public Ckov_obj
{
public:
    explicit Ckov_buf_link(Ckov_obj* parent = nullptr);
    ~Ckov_buf_link() override;

    // Appends a copy of size bytes. 0 done; 1 out of memory.
    int saveToBuf(const void* data, int size);
    // Removes and returns the oldest node (the caller deletes it), or null when empty.
    Ckov_buf_node* getBuf();
    int count() const { return m_count; }
    // The oldest node, left in the list (walk on with next()), or null when empty.
    const Ckov_buf_node* first() const { return m_head; }

private:
    Ckov_buf_node* m_head = nullptr;
    Ckov_buf_node* m_tail = nullptr;
    int m_count = 0;
};
