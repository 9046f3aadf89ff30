// The data-to-message pool: the hand-over point from other threads to one task.
#pragma once

#include "kov_obj.h"
#include "kov_task.h"

#include <cstdint>

// Hands records produced on other threads to a task: poolMsg copies a record and signals the task;
// sendMessageToTask, on the task's thread (from signalProc), delivers every pooled record as a message in
// the order pooled. A record starts with a Cmsg header.
class Ckov_data2msg_pool : public Ckov_obj
{
public:
    explicit Ckov_data2msg_pool(Ckov_task* task);
    ~Ckov_data2msg_pool() override;

    // 0 pooled; 1 too large (over the task manager's largest message size) or too many records waiting.
    int poolMsg(const void* record, int size);
    // Returns the number delivered.
    int sendMessageToTask();
    void Print();
    // Records waiting now, and records refused since construction (diagnostics, tests).
    int pendingCount() const;
    uint64_t refusedCount() const;

private:
    Ckov_task* m_task;
    struct Store;
    Store* m_store;  // owned
};
