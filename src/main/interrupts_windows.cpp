#include "main/interrupts.hpp"

namespace kestravel {

void handle_interrupts() {
    // Each temporary file is marked for deletion before its first byte and unmarked only to be renamed, so the system
    // removes it however the program ends; Ctrl-C and a closed console need no handling of their own.
}

}  // namespace kestravel
