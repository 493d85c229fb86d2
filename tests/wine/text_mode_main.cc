// turbomode whose main first sets standard output to text mode, as a
// correct program may: built for the tests only. Its stack differs from the
// product's, and on x64 it leaves the upper half of RegSetValueExA's cbData
// slot set, which the API call checks must not take for a fault.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "console/ask.h"

// main's first call, with the mode set before it (a macro does not expand
// itself again: the inner name is the function).
#define AskTurboMode() (_setmode(_fileno(stdout), _O_TEXT), AskTurboMode())
#include "console/main.cc"
