// Micro-benchmarks of what the peer check adds to every owner-start and owner-stop: finding the
// process at the other end of a loopback connection (the client's socket by its endpoints from
// the kernel's socket diagnostics, then the process whose descriptors hold it), the same lookup
// while 1,000 and 10,000 other loopback connections are open, the whole check (that lookup, then
// opening the named process and comparing its start time), and one owner-start request through
// its route with the system's lookup and with a lookup that names the requester at once. The
// connection is one of this process's own, so the lookup walks every process's descriptors as it
// does in the service.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/clock.h"
#include "platform/connection_peer.h"
#include "platform/files.h"
#include "platform/posix/unique_fd.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "service/hub/owner_routes.h"
#include "service/hub/requester_peer.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"
#include "service/owner/digest.h"
#include "service/owner/process_identity.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tavrune::platform::Ipv4Endpoint;
using tavrune::platform::TcpConnection;

Ipv4Endpoint benchEndpoint(const tcp::endpoint& endpoint) {
  return Ipv4Endpoint{endpoint.address().to_v4().to_bytes(), endpoint.port()};
}

// A loopback connection of this process, kept open while the benchmark runs.
struct LoopbackPair {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{io};
  tcp::socket accepted{io};
  TcpConnection serviceSide;

  LoopbackPair() {
    client.connect(acceptor.local_endpoint());
    accepted = acceptor.accept();
    serviceSide = {benchEndpoint(accepted.local_endpoint()),
                   benchEndpoint(accepted.remote_endpoint())};
  }
};

// Names the peer of a fresh loopback connection, every process's descriptors walked, once per
// iteration.
void lookUpThePeer(benchmark::State& state) {
  LoopbackPair pair;
  const auto& peers = tavrune::platform::realSystem().connectionPeers;
  for (auto _ : state) {
    auto peer = peers.peerProcess(pair.serviceSide);
    if (!peer) {
      state.SkipWithError("the peer was not found");
      break;
    }
    benchmark::DoNotOptimize(peer);
  }
}

void BM_RequesterPeer_Lookup(benchmark::State& state) {
  lookUpThePeer(state);
}

// Loopback connections held open while a benchmark runs, as the programs of a busy machine hold
// theirs: this process holds the client ends, a child the accepted ends (one process could not
// hold 20,000 descriptors under the usual limit). Made before the measured connection, so that the
// child holds no end of it.
class HeldConnections {
 public:
  explicit HeldConnections(int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const tavrune::platform::posix::UniqueFd listener(
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int ready[2];
    int hold[2];
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      for (int i = 0; i < count; ++i) {
        if (::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) < 0) ::_exit(1);
      }
      (void)!::write(ready[1], "r", 1);
      char mark = 0;
      while (::read(hold[0], &mark, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_.reset(hold[1]);
    const tavrune::platform::posix::UniqueFd readyRead(ready[0]);
    if (child_ < 0) return;
    clients_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      tavrune::platform::posix::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!client.valid() || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) != 0) {
        return;
      }
      clients_.push_back(std::move(client));
    }
    char mark = 0;
    held_ = ::read(readyRead.get(), &mark, 1) == 1 && mark == 'r';
  }
  ~HeldConnections() {
    // The child's ends close first, so that the client ends do not wait out TIME_WAIT.
    hold_.reset();
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  [[nodiscard]] bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  tavrune::platform::posix::UniqueFd hold_;
  std::vector<tavrune::platform::posix::UniqueFd> clients_;
  bool held_ = false;
};

void BM_RequesterPeer_LookupAmongConnections(benchmark::State& state) {
  const HeldConnections others(static_cast<int>(state.range(0)));
  if (!others.held()) return state.SkipWithError("the other connections could not be made");
  lookUpThePeer(state);
}

// A lookup that names this process for every connection: the route without the lookup's cost.
class ThisProcessAtEveryEnd final : public tavrune::platform::ConnectionPeers {
 public:
  std::optional<std::uint32_t> peerProcess(const TcpConnection&) const override {
    return tavrune::platform::currentProcessId();
  }
};

// One POST /owner-start of this process for itself on its own loopback connection, decided on the
// calling thread, with the system's services but for the log (dropped) and the admitted digest (not
// the file's): the check, the requester's liveness, the location check, then holding and hashing a
// 4 KiB file, refused "hashMismatch" without touching the slot.
void ownerStartAnswered(benchmark::State& state, const tavrune::platform::ConnectionPeers& peers) {
  namespace hub = tavrune::hub;
  namespace owner = tavrune::owner;
  char path[] = "/tmp/tavrune-bench-core-XXXXXX";
  const tavrune::platform::posix::UniqueFd file(::mkstemp(path));
  const std::string content(4096, 'c');
  if (!file.valid() || ::fchmod(file.get(), 0644) != 0 ||
      ::write(file.get(), content.data(), content.size()) != 4096) {
    return state.SkipWithError("the core file could not be written");
  }
  auto& processes = tavrune::platform::realSystem().processes;
  const std::uint32_t self = tavrune::platform::currentProcessId();
  auto opened = processes.open(self, tavrune::platform::ProcessAccess::QueryLimitedInformation);
  const auto start = opened ? owner::processStartTime(*opened.value()) : std::nullopt;
  if (!start) {
    ::unlink(path);
    return state.SkipWithError("no start time of this process");
  }
  // Never destroyed: "w4b-hash" threads may still be running when the benchmark ends.
  static owner::DigestService& digests =
      *std::make_unique<owner::DigestService>(tavrune::platform::realSystem().files,
                                              tavrune::platform::realSystem().threads,
                                              tavrune::platform::realSystem().clock)
           .release();
  const owner::CoreServices services{
      .processes = processes,
      .clock = tavrune::platform::realSystem().clock,
      .threads = tavrune::platform::realSystem().threads,
      .log = [](std::string_view) {},
      .digests = digests,
      .admittedDigest = "0000000000000000000000000000000000000000000000000000000000000000",
  };
  owner::CoreSlot slot(services);
  const auto handler = hub::ownerStartHandler(hub::OwnerRouteDeps{
      .slot = slot,
      .services = services,
      .post = [](std::function<void()> task) -> tavrune::Status {
        task();
        return {};
      },
      .helperBootEpoch = [] { return std::uint64_t{1}; },
      .peers = peers,
      .unknownPeer = hub::UnknownPeer::Refuse,
  });
  hub::OwnerStartParams params;
  params.path = path;
  params.arg = "listen:47996";
  params.sessionId = "session-1";
  params.owner = {self, start.value()};
  params.ownerGeneration = 1;
  params.expectedHelperBootEpoch = 1;
  LoopbackPair pair;
  for (auto _ : state) {
    std::string body;
    // Each request on a connection of its own, so that every one looks its peer up.
    handler(params, std::make_shared<hub::ClientConnection>(pair.serviceSide),
            [&body](hub::HttpResponse answer) { body = std::move(answer.body); });
    if (body.find("\"reason\":\"hashMismatch\"") == std::string::npos) {
      state.SkipWithError(("unexpected answer " + body).c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  ::unlink(path);
}

void BM_OwnerStart_PeerChecked(benchmark::State& state) {
  ownerStartAnswered(state, tavrune::platform::realSystem().connectionPeers);
}

void BM_OwnerStart_PeerNotLookedUp(benchmark::State& state) {
  static const ThisProcessAtEveryEnd peers;
  ownerStartAnswered(state, peers);
}

// The check of an owner request naming this process: on a connection's first request
// (`Connection::New`, the peer looked up), or on a later one where this process was found
// holding the connection before (`Connection::Kept`).
enum class Connection { New, Kept };

void checkOwnRequests(benchmark::State& state, Connection kind) {
  LoopbackPair pair;
  auto& processes = tavrune::platform::realSystem().processes;
  const std::uint32_t self = tavrune::platform::currentProcessId();
  auto opened = processes.open(self, tavrune::platform::ProcessAccess::QueryLimitedInformation);
  if (!opened) return state.SkipWithError("this process cannot be opened");
  auto start = opened.value()->creationTime();
  if (!start) return state.SkipWithError("no start time");
  auto kept = std::make_shared<tavrune::hub::ClientConnection>(pair.serviceSide);
  for (auto _ : state) {
    auto connection = kind == Connection::Kept
                          ? kept
                          : std::make_shared<tavrune::hub::ClientConnection>(pair.serviceSide);
    const bool passes = tavrune::hub::connectionRequesterCheck(
        tavrune::platform::realSystem().connectionPeers, processes, std::move(connection),
        tavrune::hub::UnknownPeer::Refuse)({self, start.value()});
    if (!passes) {
      state.SkipWithError("the owner's own request did not pass");
      break;
    }
    benchmark::DoNotOptimize(passes);
  }
}

void BM_RequesterPeer_WholeCheck(benchmark::State& state) {
  checkOwnRequests(state, Connection::New);
}

void BM_RequesterPeer_KeptConnection(benchmark::State& state) {
  checkOwnRequests(state, Connection::Kept);
}

}  // namespace

BENCHMARK(BM_RequesterPeer_Lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequesterPeer_WholeCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequesterPeer_KeptConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequesterPeer_LookupAmongConnections)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnerStart_PeerChecked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnerStart_PeerNotLookedUp)->Unit(benchmark::kMicrosecond);
