#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "main/interrupts.hpp"
#include "telemetry/convert.hpp"
#include "telemetry/error.hpp"

// The signals are taken by one thread with sigwait, never by a handler: the clean-up runs as ordinary code, and no
// thread is stopped in the middle of creating a temporary file, which the clean-up waits for instead.
namespace kestravel {
namespace {

// The signals the handler thread waits for; set before it starts and only read afterwards.
sigset_t interruptions;

// Waits for an interruption, removes the temporary files and ends the program as that signal does; never returns.
void* handle(void*) {
    int signal = 0;
    while (::sigwait(&interruptions, &signal) != 0) {
    }
    abandon_conversions();
    // With its default action restored and unblocked in this thread, the signal ends the process.
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace

void handle_interruptions() {
    sigemptyset(&interruptions);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&interruptions, signal);
        }
    }
    if (sigisemptyset(&interruptions) != 0) {
        return;
    }
    // Threads inherit the mask of the thread that starts them: every thread started from here on has them blocked.
    ::pthread_sigmask(SIG_BLOCK, &interruptions, nullptr);
    pthread_attr_t attributes;
    pthread_t thread;
    // A small stack of its own: the thread only waits and removes files.
    const bool started = ::pthread_attr_init(&attributes) == 0 &&
                         ::pthread_attr_setstacksize(&attributes, 512 * 1024) == 0 &&
                         ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         ::pthread_create(&thread, &attributes, handle, nullptr) == 0;
    if (!started) {
        fatal_stop("Could not start the interrupt handler");
    }
    ::pthread_attr_destroy(&attributes);
}

}  // namespace kestravel
