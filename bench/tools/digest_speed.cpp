// digest_speed: times the service's `digestWithin` on one file, several runs in a row.
//
//   digest_speed FILE RUNS
//
// Each run asks a digest service on the real platform for the digest of FILE with a budget of 120 s
// (so that the budget never cuts a run short) and records the wall time until the digest is back.
// Prints {"bytes":N,"blockBytes":B,"seconds":[...],"digest":"...","problem":""} to standard
// output, B being the size of each read of the computation; exits 1 when a run gave no digest, 2
// on bad arguments.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "service/owner/digest.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: digest_speed FILE RUNS\n";
    return 2;
  }
  const std::string path = argv[1];
  const int runs = std::stoi(argv[2]);
  std::error_code error;
  const auto bytes = std::filesystem::file_size(path, error);
  if (error || runs <= 0) {
    std::cerr << "digest_speed: cannot read the size of " << path << "\n";
    return 2;
  }
  // Never destroyed: a "w4b-hash" thread may still be ending when the process exits.
  auto& digests =
      *std::make_unique<tavrune::owner::DigestService>(tavrune::platform::realSystem().files,
                                                       tavrune::platform::realSystem().threads,
                                                       tavrune::platform::realSystem().clock)
           .release();
  std::vector<double> seconds;
  std::string digest;
  std::string problem;
  for (int i = 0; i < runs; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    const auto outcome = digests.digestWithin(path, std::chrono::seconds(120));
    const auto end = std::chrono::steady_clock::now();
    const auto* text = std::get_if<tavrune::owner::DigestText>(&outcome);
    if (text == nullptr) {
      problem = "run " + std::to_string(i + 1) + " gave no digest";
      break;
    }
    digest = text->hex;
    seconds.push_back(std::chrono::duration<double>(end - begin).count());
  }
  std::cout << nlohmann::json{{"bytes", bytes},
                              {"blockBytes", tavrune::owner::kDigestBlockBytes},
                              {"seconds", seconds},
                              {"digest", digest},
                              {"problem", problem}}
                   .dump()
            << "\n";
  return problem.empty() ? 0 : 1;
}
