// Micro-benchmarks of what the peer check adds to every owner-start and owner-stop: finding the
// process at the other end of a loopback connection (the client's socket in /proc/net/tcp, then
// the process whose descriptors hold it), and the whole check (that lookup, then opening the named
// process and comparing its start time). The connection is one of this process's own, so the
// lookup walks every process's descriptors as it does in the service.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/connection_peer.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "service/hub/requester_peer.h"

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

void BM_RequesterPeer_Lookup(benchmark::State& state) {
  LoopbackPair pair;
  const auto& peers = tavrune::platform::systemConnectionPeers();
  for (auto _ : state) {
    auto peer = peers.peerProcess(pair.serviceSide);
    if (!peer) {
      state.SkipWithError("the peer was not found");
      break;
    }
    benchmark::DoNotOptimize(peer);
  }
}

void BM_RequesterPeer_WholeCheck(benchmark::State& state) {
  LoopbackPair pair;
  auto& processes = tavrune::platform::systemProcesses();
  const std::uint32_t self = tavrune::platform::currentProcessId();
  auto opened = processes.open(self, tavrune::platform::ProcessAccess::QueryLimitedInformation);
  if (!opened) return state.SkipWithError("this process cannot be opened");
  auto start = opened.value()->creationTime();
  if (!start) return state.SkipWithError("no start time");
  const auto check =
      tavrune::hub::connectionRequesterCheck(tavrune::platform::systemConnectionPeers(), processes,
                                             pair.serviceSide, tavrune::hub::UnknownPeer::Refuse);
  for (auto _ : state) {
    const bool passes = check(self, start.value());
    if (!passes) {
      state.SkipWithError("the owner's own request did not pass");
      break;
    }
    benchmark::DoNotOptimize(passes);
  }
}

}  // namespace

BENCHMARK(BM_RequesterPeer_Lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequesterPeer_WholeCheck)->Unit(benchmark::kMicrosecond);
