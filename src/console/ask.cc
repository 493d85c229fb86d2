// The mode question.
#include "console/ask.h"

#include <stdio.h>

DWORD AskTurboMode() {
  fputs(
      "\n\n       Will the controller be in TURBO or FAST mode\n"
      "        (T/F)? (default=T) ",
      stdout);
  fflush(stdout);
  int answer = getchar();
  // A bare newline, a leading space or EOF matches neither letter, so each gives the default.
  return answer == 'F' || answer == 'f' ? kModeFast : kModeTurbo;
}
