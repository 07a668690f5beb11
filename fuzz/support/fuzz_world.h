#pragma once
// The service's request path on fakes, built afresh for every fuzz input.
//
// A `FuzzWorld` is the product's request handler (service/assembly.h, `requestHandlerFor`: the
// browser guard and the route table) over the service's own object graph on fakes
// (tests/fakes/fake_world.h: processes, clock, files, environment, pipes and threads, a log sink
// whose ring /logs serves, a core slot, the digest service), with a pool for blocking work that
// runs each task on the calling thread, so that every answer is given before `serve` returns.
// Waits cost no real time (the fake clock jumps), no file is written (ProgramData is unset) and
// the outbound mirror's and the pipe probe's workers are refused (GET /pipe-probe answers the
// probe's join failure), so a world starts no thread and an input's outcome depends on its bytes
// alone.
//
// What the world holds, so that inputs can reach every decision:
//  - two live owner processes (`kOwnerA`, `kOwnerB`) and one owner process that has ended
//    (`kGoneOwner`, unknown to the process table);
//  - a core left by an earlier run (`kLeftCore`, the admitted executable) and another program
//    (`kOtherProgram`), both running;
//  - the admitted executable at `kCorePath` (final path `kCanonicalCorePath`) and another one at
//    `kOtherPath`; the admitted digest is that of the admitted executable's contents; a copy of
//    the admitted executable at `kPlantedCorePath` lies where others can change
//    `kPlantedCoreFolder`, so its hold is refused by its location;
//  - `kSpawnSlots` outcomes for process creation: cores with ids from `kFirstSpawnPid` on, each
//    writing one line to its standard error; the core of `kNamelessSpawn` has a start time that
//    cannot be read.
// The boot epoch is `kWorldEpoch` (the world's clock starts at a time that gives it); the guard
// expects the port `kWorldPort`.
// Every request comes on the one connection from owner A (client port `kOwnerAPort`), or on the
// one from owner B (`kOwnerBPort`) when its first `kPeerHeader` header is "B"; each is kept
// across the input's requests, as the server keeps a connection. An owner request naming any
// other process is refused as not coming from it.
//
// Thread safety: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/hub/http_message.h"

namespace tavrune::fuzzing {

struct WorldProcess {
  std::uint32_t pid;
  std::uint64_t startTime;
};

inline constexpr std::uint64_t kWorldEpoch = 4444;
inline constexpr std::uint16_t kWorldPort = 47991;
inline constexpr WorldProcess kOwnerA{100, 5000};
inline constexpr WorldProcess kOwnerB{200, 6000};
inline constexpr WorldProcess kGoneOwner{300, 7000};
inline constexpr WorldProcess kLeftCore{400, 8000};
inline constexpr WorldProcess kOtherProgram{500, 8500};
inline constexpr std::uint16_t kOwnerAPort = 50100;
inline constexpr std::uint16_t kOwnerBPort = 50200;
inline constexpr const char* kPeerHeader = "Fuzz-Peer";
inline constexpr std::uint32_t kFirstSpawnPid = 1000;
inline constexpr std::size_t kSpawnSlots = 8;
inline constexpr std::size_t kNamelessSpawn = 3;
inline constexpr const char* kCorePath = "C:\\Tavrune\\core.exe";
inline constexpr const char* kCanonicalCorePath = "\\\\?\\C:\\Tavrune\\core.exe";
inline constexpr const char* kOtherPath = "C:\\Other\\tool.exe";
inline constexpr const char* kPlantedCorePath = "C:\\Users\\Public\\core.exe";
inline constexpr const char* kPlantedCoreFolder = "C:\\Users\\Public";

class FuzzWorld {
 public:
  FuzzWorld();
  ~FuzzWorld();
  FuzzWorld(const FuzzWorld&) = delete;
  FuzzWorld& operator=(const FuzzWorld&) = delete;

  // Hands `request` to the guard and the route table; the answers given for it, in order (one,
  // unless the request path is broken).
  [[nodiscard]] std::vector<hub::HttpResponse> serve(hub::HttpRequest request);

  // How many of the cores the world created are still running.
  [[nodiscard]] std::size_t runningSpawnedCores() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tavrune::fuzzing
