/*
 * Repeats write on the unsent rest until nothing remains; EINTR retries, another error returns
 * errno with the count so far.
 */
#include "utils/fdio.h"

#include <unistd.h>

#include <cerrno>

namespace utils {

WriteOutcome WriteAll(int fd, std::string_view data) {
  WriteOutcome w;
  while (w.written < data.size()) {
    ssize_t n = ::write(fd, data.data() + w.written, data.size() - w.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      w.err = errno;
      return w;
    }
    w.written += size_t(n);
  }
  return w;
}

}  // namespace utils
