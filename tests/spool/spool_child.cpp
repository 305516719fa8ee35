// Writes numbered records into a spool until it is killed, reporting after each batch how far
// the records have reached the kernel (w) and the disk (d): "w <seq> d <seq>".
//
//   spool_child DIR none|interval|always
#include <cstdio>
#include <string>
#include <vector>

#include "spool/spool.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  spool::Options o;
  o.dir = argv[1];
  auto sync = spool::ParseSync(argv[2]);
  if (!sync) return 2;
  o.sync = *sync;
  o.segmentBytes = 1 << 20;
  auto s = spool::Spool::Open(o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  const std::vector<std::string> topic{"data", "p1", "t1", "d1"};
  std::string payload(180, 'x');
  for (uint64_t i = 0;; ++i) {
    std::string n = std::to_string(i);
    payload.replace(0, n.size() + 1, n + ";");
    if (auto r = (*s)->Append(topic, payload); !r) return 1;
    if (i % 50 == 49) {
      (*s)->Flush();
      std::printf("w %llu d %llu\n", (unsigned long long)(*s)->WrittenSeq(),
                  (unsigned long long)(*s)->DurableSeq());
      std::fflush(stdout);
    }
  }
}
