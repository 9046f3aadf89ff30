// Process signal dispositions and the crash report.
#pragma once

// Installs, in this order: SIGSYS and SIGPIPE ignored; SIGHUP, SIGURG, SIGXCPU, SIGXFSZ and SIGINT noted on the
// diagnostic print; SIGTSTP ends the process with status 0; SIGSEGV, SIGBUS, SIGABRT and SIGFPE append a crash
// report to the day's ~/.brellum/log/dump_<date>.txt and end the process with status 0; SIGTERM ends it as its
// default does (killed by the signal), after the last words below.
// Call once, early, on the main thread: the path of the dump file is fixed from $HOME then, and that thread gets an
// alternate signal stack, so a stack overflow there still leaves a report. The handlers use async-signal-safe calls
// only; notices go to standard error, the channel of KovDebug.
void app_install_signal_handlers();
// A function the crash and exit handlers call just before the process ends (after the report is written), with the
// same rules as the handlers: no lock waited for, no allocation. Null: none. Any thread, any time.
void app_set_last_words(void (*lastWords)());
