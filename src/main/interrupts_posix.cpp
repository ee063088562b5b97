#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "main/interrupts.hpp"
#include "motec/output_file.hpp"
#include "telemetry/error.hpp"

// The signals are taken by one thread with sigwait, never by a handler: the clean-up runs as ordinary code, and no
// thread is stopped in the middle of creating a temporary file, which the clean-up waits for instead.
namespace kestravel {
namespace {

// The interrupts the waiting thread takes; set before it starts and only read afterwards.
sigset_t interrupts;

// Waits for an interrupt, removes the temporary files and ends the program as that signal does; never returns.
void* wait_for_interrupt(void*) {
    int received = 0;
    while (::sigwait(&interrupts, &received) != 0) {
    }
    remove_temporaries_for_exit();
    // With its default action restored and unblocked in this thread, the signal ends the process.
    ::signal(received, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, received);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(received);
    ::_exit(128 + received);
}

}  // namespace

void handle_interrupts() {
    sigemptyset(&interrupts);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&interrupts, number);
        }
    }
    if (sigisemptyset(&interrupts) != 0) {
        return;
    }
    // Threads inherit the mask of the thread that starts them: every thread started from here on has them blocked.
    ::pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
    pthread_attr_t attributes;
    pthread_t thread;
    // A small stack of its own: the thread only waits and removes files.
    const bool started = ::pthread_attr_init(&attributes) == 0 &&
                         ::pthread_attr_setstacksize(&attributes, 512 * 1024) == 0 &&
                         ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         ::pthread_create(&thread, &attributes, wait_for_interrupt, nullptr) == 0;
    if (!started) {
        fatal_stop("Could not start the interrupt handler");
    }
    ::pthread_attr_destroy(&attributes);
}

}  // namespace kestravel
