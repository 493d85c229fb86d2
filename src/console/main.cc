// turbomode: asks for the controller's mode and stores it in the driver's
// registry key. Arguments are ignored; the exit status is the store's.
#include <signal.h>
#include <stdio.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "console/ask.h"
#include "store/store.h"

int main() {
#ifndef _WIN32
  // A reader that went away must not end the run before the store, nor may
  // a file-size limit: a write beyond it fails instead, and the store says so.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Buffers of our own spare stdio its heap and its probing of the streams.
  // A terminal still sees each line as it is written.
  static char output[BUFSIZ], input[BUFSIZ];
  setvbuf(stdout, output, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof output);
  setvbuf(stdin, input, _IOFBF, sizeof input);
#endif
  DWORD mode = AskTurboMode();
  fputs("\n\n", stdout);
  return StoreTurboMode(mode);
}
