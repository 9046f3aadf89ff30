// The DNS service: application, task, UDP listener and DoT client pool.
#pragma once

// Starts the service once (later calls return at once): log daemon, service task with its DoT pool, timers and
// the UDP listener on port 53. Called from the main window's show event.
void startDNSApp();
// At a normal exit: the listener stops taking queries, and the log's last line, which says so, reaches the file.
// Nothing when the service never started.
void stopDNSApp();
