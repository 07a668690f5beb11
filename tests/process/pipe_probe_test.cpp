// The pipe probe of the native service as a process: the start-up probe's lines in helper.log,
// GET /pipe-probe over real abstract Unix-domain sockets, a name another process created first,
// and another process that connects to a probe's pipe before the probe's own client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "build_config.h"
#include "process/process_harness.h"
#include "process/service_fixture.h"

namespace tavrune::testing {
namespace {

using namespace std::chrono_literals;

std::string healthyJson(pid_t pid, std::uint64_t n) {
  return R"({"ok":true,"listener_ok":true,"client_connect_ok":true,"roundtrip_ok":true,)"
         R"("timed_out":false,"error_layer":null,"error":null,"pipe_name":"@TavrunePipeProbe_)" +
         std::to_string(pid) + "_" + std::to_string(n) + R"("})";
}

const std::string kBusyJson =
    R"({"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,)"
    R"("timed_out":false,"error_layer":"busy","error":"another pipe probe is still running",)"
    R"("pipe_name":""})";

// The messages of helper.log's lines ("{timestamp}\t{message}").
std::vector<std::string> logMessages(const std::filesystem::path& log) {
  static const std::regex kLine(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z\t(.*)$)");
  std::vector<std::string> out;
  std::istringstream text(readFile(log));
  std::string line;
  while (std::getline(text, line)) {
    std::smatch match;
    out.push_back(std::regex_match(line, match, kLine) ? match[1].str() : "<malformed> " + line);
  }
  return out;
}

// A listening socket on an abstract name, as another program on the machine could make it.
class AbstractSocketHolder {
 public:
  explicit AbstractSocketHolder(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
             ::listen(fd_, 1) == 0;
  }
  ~AbstractSocketHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  AbstractSocketHolder(const AbstractSocketHolder&) = delete;
  AbstractSocketHolder& operator=(const AbstractSocketHolder&) = delete;
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// How a connection of this process (a stranger to the service) to one probe's pipe went.
struct StrangerRun {
  bool connected = false;
  bool endedInOrder = false;  // accepted and closed by the service; a connection never accepted
                              // is reset when the listener closes
  std::string received;
};

// Connects to the abstract name over and over until it gets in or `stop` is set, sends nothing
// and reads until the connection ends.
StrangerRun connectAsStranger(const std::string& name, const std::atomic<bool>& stop) {
  StrangerRun run;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = -1;
  while (!stop.load()) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return run;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return run;
  run.connected = true;
  const timeval limit{10, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char chunk[256];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      run.received.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    run.endedInOrder = n == 0;
    break;
  }
  ::close(fd);
  return run;
}

class NativePipeProbe : public ServiceTest {
 protected:
  void SetUp() override {
    startService({"PATH=/usr/bin:/bin"});
    if (HasFatalFailure()) return;
    // The start-up probe runs beside serving; wait for its result line.
    ASSERT_TRUE(eventually([this] { return logMessages(logPath()).size() >= 2; }))
        << readFile(logPath());
  }

  [[nodiscard]] std::filesystem::path logPath() const {
    return data_.path() / "Tavrune" / "helper.log";
  }
  [[nodiscard]] pid_t pid() const { return service_->pid(); }
};

TEST_F(NativePipeProbe, StartupProbeIsNumberZeroAndRequestsCountOnFromOne) {
  EXPECT_EQ(logMessages(logPath()),
            (std::vector<std::string>{"[startup-pipe-probe] begin",
                                      "[startup-pipe-probe] result " + healthyJson(pid(), 0)}));

  for (const std::uint64_t n : {1U, 2U}) {
    auto answer = httpGet(config::kPort, "/pipe-probe");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers["content-type"], "application/json");
    EXPECT_EQ(answer->body, healthyJson(pid(), n));  // byte for byte: the member order too
  }

  // The start-up lines went to helper.log only, not through the log sink.
  const auto logs = httpGet(config::kPort, "/logs");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->body.find("startup-pipe-probe"), std::string::npos) << logs->body;
  EXPECT_EQ(logMessages(logPath()).size(), 2U);
}

TEST_F(NativePipeProbe, ANameAnotherProcessCreatedFirstFailsTheListener) {
  const AbstractSocketHolder squatter("TavrunePipeProbe_" + std::to_string(pid()) + "_1");
  ASSERT_TRUE(squatter.bound());

  const auto collided = httpGet(config::kPort, "/pipe-probe");
  ASSERT_TRUE(collided);
  EXPECT_EQ(collided->status, 200);
  EXPECT_EQ(collided->body,
            R"({"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,)"
            R"("timed_out":false,"error_layer":"listener",)"
            R"j("error":"listener create error: Address already in use (os error 98)",)j"
            R"("pipe_name":"@TavrunePipeProbe_)" +
                std::to_string(pid()) + R"(_1"})");

  // The failed probe used its number; the next one has a fresh name.
  const auto next = httpGet(config::kPort, "/pipe-probe");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, healthyJson(pid(), 2));
}

// Requests sent at the same moment on connections opened beforehand, so that their probes
// overlap; rounds go on until at least one answer was "busy".
TEST_F(NativePipeProbe, BusyAnswersUseNoNumber) {
  namespace asio = boost::asio;
  constexpr int kRequesters = 12;
  constexpr int kMaxRounds = 40;
  const std::regex healthyProbe(R"(\{"ok":true,.*"pipe_name":"@TavrunePipeProbe_)" +
                                std::to_string(pid()) + R"j(_([0-9]+)"\})j");
  const std::string request =
      "GET /pipe-probe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(config::kPort) +
      "\r\nConnection: close\r\n\r\n";

  std::vector<std::uint64_t> numbers;
  int busy = 0;
  int answers = 0;
  int rounds = 0;
  while (busy == 0 && rounds < kMaxRounds) {
    ++rounds;
    std::vector<std::string> raw(kRequesters);
    std::barrier start(kRequesters);
    std::vector<std::thread> requesters;
    for (int i = 0; i < kRequesters; ++i) {
      requesters.emplace_back([&, i] {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), config::kPort}, ec);
        start.arrive_and_wait();
        if (ec) return;
        asio::write(socket, asio::buffer(request), ec);
        asio::read(socket, asio::dynamic_buffer(raw[static_cast<std::size_t>(i)]), ec);
      });
    }
    for (auto& t : requesters)
      t.join();
    for (const std::string& r : raw) {
      const auto answer = parseAnswer(r);
      ASSERT_TRUE(answer) << r;
      ASSERT_EQ(answer->status, 200);
      ++answers;
      std::smatch match;
      if (answer->body == kBusyJson) {
        ++busy;
      } else if (std::regex_match(answer->body, match, healthyProbe)) {
        numbers.push_back(std::stoull(match[1].str()));
        EXPECT_EQ(answer->body, healthyJson(pid(), numbers.back()));
      } else {
        ADD_FAILURE() << "neither a healthy probe nor busy: " << answer->body;
      }
    }
  }
  RecordProperty("rounds", rounds);
  RecordProperty("busy", busy);
  ASSERT_GT(busy, 0) << "no two probes overlapped in " << rounds << " rounds";
  EXPECT_EQ(answers, rounds * kRequesters);
  // Every probe that ran drew the next number: 1, 2, ... with no gap for the busy answers.
  const std::set<std::uint64_t> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), numbers.size()) << "a number was drawn twice";
  ASSERT_FALSE(distinct.empty());
  EXPECT_EQ(*distinct.begin(), 1U);
  EXPECT_EQ(*distinct.rbegin(), distinct.size());
  // The next probe follows on.
  const auto next = httpGet(config::kPort, "/pipe-probe");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, healthyJson(pid(), distinct.size() + 1));
}

}  // namespace
}  // namespace tavrune::testing

namespace tavrune::testing {
namespace {

// Rounds of a probe whose pipe this process tries to reach first, until it did in one round:
// the service drops that connection unanswered and the probe succeeds all the same.
TEST_F(NativePipeProbe, AStrangerThatConnectsFirstIsDroppedAndTheProbeStillSucceeds) {
  constexpr int kMaxRounds = 60;
  int strangerFirst = 0;
  int rounds = 0;
  for (std::uint64_t n = 1; strangerFirst == 0 && rounds < kMaxRounds; ++n) {
    ++rounds;
    std::atomic<bool> stop{false};
    StrangerRun run;
    std::thread stranger([&] {
      run = connectAsStranger("TavrunePipeProbe_" + std::to_string(pid()) + "_" + std::to_string(n),
                              stop);
    });
    const auto answer = httpGet(config::kPort, "/pipe-probe");
    stop = true;
    stranger.join();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->body, healthyJson(pid(), n)) << "round " << rounds;
    EXPECT_EQ(run.received, "") << "round " << rounds;
    if (run.connected && run.endedInOrder) ++strangerFirst;
  }
  RecordProperty("rounds", rounds);
  ASSERT_GT(strangerFirst, 0) << "the stranger never got in first in " << rounds << " rounds";
}

}  // namespace
}  // namespace tavrune::testing
