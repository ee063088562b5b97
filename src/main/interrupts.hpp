#pragma once

namespace kestravel {

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT (those the program was not started ignoring) remove the temporary files
// of the conversions under way before they end the program as they otherwise would; does nothing where the system
// removes such files itself (Windows). A thread that cannot start is a fatal stop. Call it before any other thread
// starts: the signals are blocked in every thread but the one that waits for them.
void handle_interrupts();

}  // namespace kestravel
