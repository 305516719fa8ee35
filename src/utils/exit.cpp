#include "utils/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace utils {

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The logger's sinks do not buffer, so nothing else is lost by skipping the destructors.
  ::_exit(status);
}

}  // namespace utils
