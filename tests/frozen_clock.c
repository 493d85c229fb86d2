/* Preloaded into a run of turbomode by the tests: the real-time clock stands
 * still at one instant, so that the run's temporary names are known before
 * it starts. Every other clock runs as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

#ifndef FROZEN_NANOSECONDS
#error "FROZEN_NANOSECONDS must give the instant the clock stands at"
#endif

int clock_gettime(clockid_t clock, struct timespec* now) {
  static int (*real)(clockid_t, struct timespec*);
  if (clock == CLOCK_REALTIME) {
    now->tv_sec = (time_t)(FROZEN_NANOSECONDS / 1000000000u);
    now->tv_nsec = (long)(FROZEN_NANOSECONDS % 1000000000u);
    return 0;
  }
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "clock_gettime"); /* as POSIX's dlsym shows */
  return real(clock, now);
}
