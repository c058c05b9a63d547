// One process of the tracer benchmark's open storm: opens /dev/null argv[1] times. Started with
// posix_spawn, so the benchmark's own pages are never shared copy-on-write with a fork.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  long opens = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  for (long i = 0; i < opens; ++i) ::close(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return 0;
}
