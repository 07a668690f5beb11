// request_count: sends an exact number of GET requests over several keep-alive connections.
//
//   request_count --port P --path PATH --requests N --connections C
//
// C threads each hold one connection and send their share of the N requests one after the
// other. Prints {"answered":...,"non200":...,"seconds":...,"problem":""}; exits 1 when a
// connection failed, 2 on bad arguments.
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http.h"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string path;
  long requests = 0;
  long connections = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") port = static_cast<std::uint16_t>(std::stoi(value));
    if (name == "--path") path = value;
    if (name == "--requests") requests = std::stol(value);
    if (name == "--connections") connections = std::stol(value);
  }
  if (port == 0 || path.empty() || requests <= 0 || connections <= 0) {
    std::cerr << "usage: request_count --port P --path PATH --requests N --connections C\n";
    return 2;
  }
  std::atomic<long> answered{0};
  std::atomic<long> non200{0};
  std::atomic<bool> failed{false};
  const auto begin = tavrune::bench::Clock::now();
  std::vector<std::thread> threads;
  for (long c = 0; c < connections; ++c) {
    const long share = requests / connections + (c < requests % connections ? 1 : 0);
    threads.emplace_back([&, share] {
      tavrune::bench::KeepAliveClient client(port);
      if (!client.connect()) {
        failed = true;
        return;
      }
      for (long i = 0; i < share; ++i) {
        const auto answer = client.exchange("GET", path);
        if (!answer) {
          failed = true;
          return;
        }
        ++answered;
        if (answer->status != 200) ++non200;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  const double seconds = tavrune::bench::millisSince(begin) / 1000.0;
  std::cout << nlohmann::json{{"answered", answered.load()},
                              {"non200", non200.load()},
                              {"seconds", seconds},
                              {"problem", failed ? "a connection failed" : ""}}
                   .dump()
            << "\n";
  return failed ? 1 : 0;
}
