// A stand-in for the proxy engine: it takes one argument, writes a few lines to standard error
// and then sleeps until it is terminated.
#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  const char* arg = argc > 1 ? argv[1] : "";
  std::fprintf(stderr, "testcore: started\n");
  std::fprintf(stderr, "testcore: argc=%d\n", argc);
  std::fprintf(stderr, "testcore: arg=%s\n", arg);
  std::fflush(stderr);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}
