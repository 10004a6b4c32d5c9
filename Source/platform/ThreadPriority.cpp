#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

bool setCurrentThreadPriority(ThreadPriority priority) {
  // On Linux a nice value set with the thread's own id applies to that thread alone.
  int nice = 0;
  if (priority == ThreadPriority::BelowNormal) nice = 5;
  if (priority == ThreadPriority::AboveNormal) nice = -5;
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

}  // namespace platform
