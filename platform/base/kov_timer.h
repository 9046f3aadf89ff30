// The tasks' one-shot timers (Ckov_task::CreateTimer and the rest).
//
// No thread of their own: the deadlines of all tasks are kept in one table under one mutex, and each task's own
// thread sleeps until its earliest deadline (or until a message comes, or an earlier deadline is armed, or the test
// clock moves) on the monotonic clock of kov_time.h, test clock included. At the deadline the task's thread queues
// the lapse (Csys_timout_msg) into its own queue, never refused for a full queue, so a lapse is not lost and a
// task asleep costs no other thread a wake-up.
#pragma once

class Ckov_task;

// Drops every timer of task. Once it returns, no lapse is posted to task any more (the task's destructor calls it
// before the task goes). Safe from any thread.
void KovTimerForgetTask(Ckov_task* task);
// The task's own thread: queues a lapse for every timer of task due by now.
void KovTimerPostDue(Ckov_task* task);
