// Writing to a file descriptor without losing bytes to short writes or signals.
//
//   utils::WriteOutcome w = utils::WriteAll(fd, line);
//   if (w.err != 0) report(w.err);   // w.written bytes of line went out before the failure
#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

struct WriteOutcome {
  size_t written = 0;  // bytes of the data written
  int err = 0;         // errno of the write that failed; 0 when all of the data went out
};

// Writes all of data to fd, carrying on after a short write and after EINTR; stops at the
// first other failure.
WriteOutcome WriteAll(int fd, std::string_view data);

}  // namespace utils
