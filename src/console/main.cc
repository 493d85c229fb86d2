// turbomode: asks for the controller's mode and stores it in the driver's
// registry key. Arguments are ignored; the exit status is the store's.
#include <signal.h>
#include <stdio.h>

#include "console/ask.h"
#include "store/store.h"

int main() {
#ifdef SIGPIPE
  // A reader that went away must not end the run before the store.
  signal(SIGPIPE, SIG_IGN);
#endif
  DWORD mode = AskTurboMode();
  fputs("\n\n", stdout);
  return StoreTurboMode(mode);
}
