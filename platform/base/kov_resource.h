// Fixed pool of nodes with an idle/busy state and an allocation clock. Not locked: callers hold their own lock
// around every allocation and release.
#pragma once

#include "kov_obj.h"
#include "kov_time.h"

#include <cstdint>
#include <vector>

class Ckov_resource;

class Ckov_res_node : public Ckov_obj
{
public:
    explicit Ckov_res_node(Ckov_resource* pool);
    Ckov_resource* GetRes() const { return m_pool; }
    // Whole seconds since the node was last allocated (monotonic clock); 0 when idle.
    int64_t GetAllocDuration() const;
    // Under the caller's lock, as every state read.
    bool IsBusy() const { return m_busy; }

private:
    friend class Ckov_resource;
    Ckov_resource* m_pool;
    int m_index = -1;  // its place in the pool, once added
    bool m_busy = false;
    Ckov_timestamp m_allocTime;
};

class Ckov_resource : public Ckov_obj
{
public:
    Ckov_resource(int capacity, Ckov_obj* parent);
    ~Ckov_resource() override;  // deletes the nodes added

    // Takes ownership. 0 added; 1 full or null.
    int Add(Ckov_res_node* node);
    int GetMaxNum() const { return m_capacity; }
    int GetRealNum() const { return static_cast<int>(m_nodes.size()); }
    int GetBusyNum() const { return m_busy; }
    int GetIdleNum() const { return GetRealNum() - m_busy; }
    // An idle node made busy (its allocation clock restarted), or null when none is idle.
    Ckov_res_node* AllocNode();
    // Makes the node with this id idle. 0 done; 1 unknown id or already idle (a second release changes nothing).
    int FreeById(uint32_t id);
    // The same for a node of this pool known by its address, without a search.
    int FreeNode(Ckov_res_node* node);
    // 1 busy, 0 idle, -1 unknown.
    int GetStateById(uint32_t id) const;
    int GetStateByIndex(int index) const;
    Ckov_res_node* GetByIndex(int index) const;

private:
    int m_capacity;
    int m_busy = 0;
    std::vector<Ckov_res_node*> m_nodes;
    std::vector<int> m_idle;  // indexes of idle nodes, used as a stack
};
