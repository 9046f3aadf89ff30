// The process-wide timer thread behind the tasks' one-shot timers (Ckov_task::CreateTimer and the rest).
//
// One thread, started by the first StartTimer, sleeps until the earliest deadline on the monotonic clock of
// kov_time.h (test clock included) and posts a lapse (Csys_timout_msg) to the timer's task; the post is never
// refused for a full queue, so a lapse is not lost.
#pragma once

class Ckov_task;

// Drops every timer of task. Once it returns, no lapse is posted to task any more (the task's destructor calls it
// before the task goes). Safe from any thread.
void KovTimerForgetTask(Ckov_task* task);
