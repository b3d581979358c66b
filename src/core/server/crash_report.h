#pragma once

#include <csignal>
#include <cstddef>

// The crash report: on a fatal signal (SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV,
// SIGSYS) one JSON event "VMChat-crashing" naming the signal and the instruction address
// goes to the first statistics endpoint as a plain HTTP POST to "<path>?i=1440", and the
// process ends with exit status 1.
//
// Everything that is not safe inside a signal handler happens at install time: the
// endpoint is resolved and the request head and the event's identification are formatted
// into static buffers. The handler itself only does hand-written formatting, one socket
// exchange within a 2 s budget and _exit(1).

inline constexpr int crash_event_number = 1440;
inline constexpr int crash_report_budget_ms = 2000;

// Installs the handler (once per process; it stays for the process's life) and gives the
// calling thread an alternate signal stack. Later calls refresh the prepared report: the
// endpoint, if it could not be resolved before, and the product version and device uuid
// once the settings have been read. Does nothing, returning false, when the crash handler
// is switched off in the configuration or in sanitizer builds, whose own handlers report
// crashes better.
bool install_crash_handler();

// Gives the calling thread an alternate signal stack, so that even a thread whose own
// stack overflowed can report. Every core thread calls it when it starts; the stack is
// released when the thread ends. Does nothing before the handler is installed.
void crash_report_thread_init();

void crash_ping_handler(int signal, siginfo_t* info, void* context);

// Appends the crash event at `length` in the buffer and advances `length`; false (buffer
// unchanged) when it does not fit or nothing was prepared. Safe in a signal handler.
bool crash_event(char* buffer, std::size_t size, std::size_t& length, int signal, const void* instruction);
