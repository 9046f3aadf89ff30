// The service application: the task manager that owns the log daemon and the service task.
#pragma once

#include "platform/base/kov_task.h"

class Cvesk_deamon;
class Cvesk_task;

// Created once by startDNSApp and never destroyed; its threads live until the process ends.
class Cvesk_app : public Ckov_task_mgr
{
public:
    Cvesk_app();
    ~Cvesk_app() override;

    Cvesk_task* getTask() const { return task; }

protected:
    // Once, on the manager thread, after the task's OnCreate: the start-up lines of the log.
    int afterRun() override;

private:
    void init();
    void initMsgPool();

    Cvesk_deamon* deamon = nullptr;  // owned, never stopped
    Cvesk_task* task = nullptr;      // owned, never stopped
};

// The one application; null until startDNSApp ran (GUI thread only), never reset.
extern Cvesk_app* veskApp;
