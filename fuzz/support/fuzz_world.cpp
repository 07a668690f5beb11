#include "fuzz_world.h"

#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "fakes/fake_connection_peers.h"
#include "fakes/fake_world.h"
#include "fuzz_check.h"
#include "pipe_probe/pipe_probe.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/sha256.h"
#include "service/assembly.h"
#include "service/hub/client_connection.h"

namespace tavrune::fuzzing {
namespace {

// Feeds both the admitted digest and the contents stored at the core's path, so the two agree; the
// other program's contents must differ from it.
constexpr std::string_view kAdmittedContents = "the admitted core";
constexpr std::string_view kOtherContents = "another program";
constexpr std::string_view kOutboundMirrorThread = "ipc-out-mirror";

// The world's own process: one of the ids whose boot epoch can be `kWorldEpoch`, since
// `kWorldEpoch ^ (id << 32)` nanoseconds after 1970 is a whole number of 100 ns ticks.
constexpr std::uint32_t kWorldProcessId = 11;
constexpr std::uint64_t kWorldEpochNanos = kWorldEpoch ^ (std::uint64_t{kWorldProcessId} << 32);
static_assert(kWorldEpochNanos % 100 == 0);
constexpr platform::SystemTime kWorldStart{platform::kUnixEpochAsFileTime + kWorldEpochNanos / 100};

// 64 lower-case hexadecimal characters, or nothing when no digest can be made.
std::string hexDigest(std::string_view contents) {
  auto sha = platform::newSha256();
  if (!sha) return {};
  if (!sha.value()->update(std::as_bytes(std::span(contents.data(), contents.size())))) return {};
  auto digest = sha.value()->finish();
  if (!digest) return {};
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : digest.value()) {
    // High half first: the byte 0xA7 becomes "a7".
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

}  // namespace

struct FuzzWorld::Parts {
  // Runs every thread body on the calling thread, inside `launch`.
  testing::FakeWorld world{testing::FakeThreads::Mode::Inline, hexDigest(kAdmittedContents),
                           testing::FakeClock::Advance::AllWaits, kWorldProcessId};
  Result<hub::RequestHandler> handler = buildHandler();
  // Each owner's one connection, kept across the input's requests as the server keeps it.
  std::shared_ptr<hub::ClientConnection> fromOwnerA =
      std::make_shared<hub::ClientConnection>(testing::loopbackConnection(kWorldPort, kOwnerAPort));
  std::shared_ptr<hub::ClientConnection> fromOwnerB =
      std::make_shared<hub::ClientConnection>(testing::loopbackConnection(kWorldPort, kOwnerBPort));

  Result<hub::RequestHandler> buildHandler() {
    // The outbound mirror's worker, whose body would never return, is refused, and so is the
    // pipe probe's, whose echo side would wait for a client that connects only after it returns.
    world.threads.refuse(std::string(kOutboundMirrorThread));
    world.threads.refuse(std::string(pipe_probe::kWorkerThreadName));
    // The epoch is taken now, before any wait of a request moves the clock.
    world.clock.setSystemTime(kWorldStart);
    fuzzCheck(world.bootEpoch.value() == kWorldEpoch, "the world's boot epoch is kWorldEpoch",
              std::to_string(world.bootEpoch.value()));
    return service::requestHandlerFor(world.parts,
                                      {.postBlocking = [](std::function<void()> task) -> Status {
                                        task();
                                        return {};
                                      }});
  }
};

FuzzWorld::FuzzWorld() : parts_(std::make_unique<Parts>()) {
  auto& p = parts_->world;
  p.peers.add(testing::loopbackConnection(kWorldPort, kOwnerAPort), kOwnerA.pid);
  p.peers.add(testing::loopbackConnection(kWorldPort, kOwnerBPort), kOwnerB.pid);
  for (const WorldProcess& owner : {kOwnerA, kOwnerB}) {
    p.processes.add({.pid = owner.pid, .startTime = owner.startTime});
  }
  p.processes.add({.pid = kLeftCore.pid,
                   .startTime = kLeftCore.startTime,
                   .imagePath = std::string(kCorePath)});
  p.processes.add({.pid = kOtherProgram.pid,
                   .startTime = kOtherProgram.startTime,
                   .imagePath = std::string(kOtherPath)});
  p.files.setContents(kCorePath, std::string(kAdmittedContents));
  p.files.setContents(kOtherPath, std::string(kOtherContents));
  p.processes.addExecutable(kCorePath, std::string(kAdmittedContents));
  p.processes.addExecutable(kOtherPath, std::string(kOtherContents));
  p.processes.addExecutable(kPlantedCorePath, std::string(kAdmittedContents));
  p.processes.makeUntrusted(kPlantedCorePath, kPlantedCoreFolder);
  p.processes.setFinalPath(kCorePath, std::string(kCanonicalCorePath));
  for (std::size_t i = 0; i < kSpawnSlots; ++i) {
    testing::FakeProcessSpec core{.pid = kFirstSpawnPid + static_cast<std::uint32_t>(i),
                                  .startTime = 20000 + i,
                                  .imagePath = std::string(kCorePath)};
    core.standardErrorReads = {std::string("core ") + std::to_string(i) + " started\n"};
    if (i == kNamelessSpawn) core.creationTimeError = testing::otherProcessError();
    p.processes.queueSpawn(std::move(core));
  }
}

FuzzWorld::~FuzzWorld() = default;

std::vector<hub::HttpResponse> FuzzWorld::serve(hub::HttpRequest request) {
  std::vector<hub::HttpResponse> answers;
  // The emptiness test guards `front`. A missing header, or a first value other than "B", means
  // owner A.
  const bool fromOwnerB = !request.headerValues(kPeerHeader).empty() &&
                          request.headerValues(kPeerHeader).front() == "B";
  request.connection = fromOwnerB ? parts_->fromOwnerB : parts_->fromOwnerA;
  // A handler that could not be built yields an empty list.
  if (!parts_->handler) return answers;
  // The callback holds a reference to the local `answers`, so it must not be called after `serve`
  // returns.
  parts_->handler.value()(std::move(request), [&answers](hub::HttpResponse answer) {
    answers.push_back(std::move(answer));
  });
  return answers;
}

// Tries each id from 1000 to 1007; with three cores created and one of them ended, the result is
// 2. The left core, process 400, is outside this range and not counted.
std::size_t FuzzWorld::runningSpawnedCores() const {
  std::size_t running = 0;
  for (std::size_t i = 0; i < kSpawnSlots; ++i) {
    const std::uint32_t pid = kFirstSpawnPid + static_cast<std::uint32_t>(i);
    // Cores not created yet cannot be opened.
    const bool exists =
        parts_->world.processes.open(pid, platform::ProcessAccess::QueryLimitedInformation).ok();
    if (exists && !parts_->world.processes.hasEnded(pid)) ++running;
  }
  return running;
}

}  // namespace tavrune::fuzzing
