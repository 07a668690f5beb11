// The native service as a process: started with ProgramData in a temporary directory, driven over
// 127.0.0.1, stopped with SIGTERM.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/asio/ip/tcp.hpp>

#include "build_config.h"
#include "process/process_harness.h"
#include "process/service_fixture.h"
#include "support/built_programs.h"

namespace tavrune::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t kPort = config::kPort;

// Runs the sha256sum tool through a shell and keeps the first 64 characters it prints, which are
// the hex digest in front of the file name. The result is empty when the pipe cannot be opened and
// shorter than 64 when the tool prints less, so a failed run does not match a real digest. The
// path is set between single quotes and must not contain one.
std::string sha256sumOf(const std::string& path) {
  std::string command = "sha256sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[65] = {};
  const std::size_t n = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buffer, n);
}

std::vector<std::string> serviceEnvironment(const TempDir& data,
                                            const std::string& notifySocket = "") {
  std::vector<std::string> env{"ProgramData=" + data.path().string(), "PATH=/usr/bin:/bin"};
  // Without a socket path the variable is left out altogether, not set to an empty value.
  if (!notifySocket.empty()) env.push_back("NOTIFY_SOCKET=" + notifySocket);
  return env;
}

class NativeService : public ServiceTest {
 protected:
  void SetUp() override { startService({"PATH=/usr/bin:/bin"}); }
};

TEST_F(NativeService, PingAnswersTheAdmittedDigestWithBothHelperHeaders) {
  auto first = httpGet(kPort, "/ping");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, sha256sumOf(tavrune::testsupport::kTestcoreBinary));
  EXPECT_EQ(first->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(first->headers["x-pelorin-helper-owner-protocol"], "1");
  const std::string epoch = first->headers["x-pelorin-helper-boot-epoch"];
  // An empty value would pass the digits check below, because find_first_not_of finds nothing in
  // it, and std::stoull would then throw.
  ASSERT_FALSE(epoch.empty());
  EXPECT_EQ(epoch.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(std::stoull(epoch) % 4, 0U);

  // A longer path under /ping with a query must give the same digest, and the same epoch shows
  // that the value holds from one request to the next.
  auto second = httpGet(kPort, "/ping/anything?x=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, first->body);
  EXPECT_EQ(second->headers["x-pelorin-helper-boot-epoch"], epoch);
}

TEST_F(NativeService, LogsBeginWithTheStartupMarker) {
  auto logs = httpGet(kPort, "/logs");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->status, 200);
  EXPECT_EQ(logs->headers["content-type"], "text/plain");
  // Searching backwards from position 0 can match only at the very start, so 0 means the log
  // begins with the marker.
  EXPECT_EQ(logs->body.rfind("[helper] startup marker ZQ_HELPER_PORT=47991\n", 0), 0U)
      << logs->body;
}

// One raw request and the answer it must get. The name becomes the suffix of the test's name, so
// it has to be unique and made of letters and digits.
struct StatusCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
};

// Each case is a test of its own, so the inherited SetUp starts a service for every request.
class NativeRouting : public NativeService, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(NativeRouting, AnswersWithTheRoutingStatus) {
  const auto answer = httpExchange(kPort, GetParam().request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, GetParam().status);
  // An empty body in the case means the body is not compared, not that it must be empty.
  if (!GetParam().body.empty()) {
    EXPECT_EQ(answer->body, GetParam().body);
  }
}

const std::string kClose = "Connection: close\r\n";
// Paths are matched with their case, so /Ping gets 405, while the host name LOCALHOST is accepted
// in capitals. An unknown path gets 405 too, not 404. BodyOverLimit announces 67108865 bytes,
// which is 64 * 1024 * 1024 + 1, and sends none of them, so the 413 has to follow from the header
// alone.
INSTANTIATE_TEST_SUITE_P(
    Requests, NativeRouting,
    ::testing::Values(
        StatusCase{"PostPing", "POST /ping HTTP/1.1\r\nContent-Length: 0\r\n" + kClose + "\r\n",
                   405, "HTTP method not allowed"},
        StatusCase{"UnknownPath", "GET /nothing HTTP/1.1\r\n" + kClose + "\r\n", 405,
                   "HTTP method not allowed"},
        StatusCase{"CapitalPing", "GET /Ping HTTP/1.1\r\n" + kClose + "\r\n", 405,
                   "HTTP method not allowed"},
        StatusCase{"HeadPing", "HEAD /ping HTTP/1.1\r\n" + kClose + "\r\n", 405, ""},
        StatusCase{"Origin",
                   "GET /ping HTTP/1.1\r\nOrigin: http://example.com\r\n" + kClose + "\r\n", 403,
                   ""},
        StatusCase{"ForeignHost",
                   "GET /logs HTTP/1.1\r\nHost: attacker.example:47991\r\n" + kClose + "\r\n", 403,
                   ""},
        StatusCase{"CrossSite",
                   "GET /ping HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n" + kClose + "\r\n", 403,
                   ""},
        StatusCase{"LocalhostHost",
                   "GET /ping HTTP/1.1\r\nHost: LOCALHOST:47991\r\n" + kClose + "\r\n", 200, ""},
        StatusCase{"BodyOverLimit",
                   "POST /start HTTP/1.1\r\nContent-Length: 67108865\r\n" + kClose + "\r\n", 413,
                   ""}),
    [](const auto& p) { return std::string(p.param.name); });

// True once the process has ended (a zombie that is not yet reaped) or is gone.
bool hasEnded(pid_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return true;
  char state = '?';
  // The pid and the command name in parentheses are skipped without being counted, so a return of
  // 1 means the state letter was read. For "42 (helper) Z" that letter is Z.
  const int read = std::fscanf(stat, "%*d (%*[^)]) %c", &state);
  std::fclose(stat);
  return read == 1 && (state == 'Z' || state == 'X');
}

// SIGTERM after SIGTERM until the process has ended, so that some arrive while the runtime shuts
// down after STOPPED was reported: the stop stays clean.
TEST_F(NativeService, SigtermsUntilTheEndStillExitCleanly) {
  int sent = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 30s;  // a guard, not a measure
  // The loop has to treat a zombie as ended: a child keeps its /proc entry until it is reaped, and
  // that is left to waitExit below. Waiting for the entry to vanish would run until giveUp.
  while (!hasEnded(service_->pid()) && std::chrono::steady_clock::now() < giveUp) {
    service_->signal(SIGTERM);
    ++sent;
  }
  EXPECT_EQ(service_->waitExit(20s), 0) << sent << " SIGTERMs sent";
}

// Three connections are open when SIGTERM arrives: one that sent nothing, one cut off inside its
// head, and one whose head is complete. Only the last counts as a request that must still be
// answered.
TEST_F(NativeService, SigtermAnswersTheOpenRequestClosesTheRestAndExitsCleanly) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  asio::ip::tcp::socket halfSent(io);
  asio::ip::tcp::socket open(io);
  for (auto* socket : {&idle, &halfSent, &open}) {
    socket->connect({asio::ip::address_v4::loopback(), kPort});
  }
  asio::write(halfSent, asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: 127.")));
  // A complete head with half its body: this request has begun and must get its answer.
  asio::write(open,
              asio::buffer(std::string("POST /stop HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234")));
  std::this_thread::sleep_for(100ms);  // let the service see all three

  service_->signal(SIGTERM);
  std::string idleRest;
  std::string halfRest;
  boost::system::error_code ec;
  // These reads go on until the service closes the connection, so their return shows the close and
  // the empty strings show that nothing was sent first. The error code overload keeps the end of
  // the stream from throwing.
  asio::read(idle, asio::dynamic_buffer(idleRest), ec);
  asio::read(halfSent, asio::dynamic_buffer(halfRest), ec);
  EXPECT_EQ(idleRest, "");
  EXPECT_EQ(halfRest, "");
  EXPECT_FALSE(service_->waitExit(200ms))
      << "the service stopped before the open request was answered";

  // These five bytes complete the announced ten, "01234" and "56789", and the answer is then read
  // up to the close.
  asio::write(open, asio::buffer(std::string("56789")));
  std::string raw;
  asio::read(open, asio::dynamic_buffer(raw), ec);
  const auto answer = parseAnswer(raw);
  ASSERT_TRUE(answer) << raw;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  // The status is fetched before reset gives up the process object, and the port is tried only
  // after the exit.
  const auto status = service_->waitExit(10s);
  service_.reset();
  ASSERT_TRUE(status) << "the service did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(portAnswers(kPort));
}

// Uses no fixture, because the port must be held by the test itself before the service starts.
TEST(NativeServiceStart, PortAlreadyTakenExitsOneAndLogsTheBindFailure) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io);
  holder.open(asio::ip::tcp::v4());
  // The holder may itself need SO_REUSEADDR to get past connections of earlier tests lingering in
  // TIME_WAIT; a listening holder still keeps the service out.
  holder.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  holder.bind({asio::ip::address_v4::loopback(), kPort});
  holder.listen();

  TempDir data;
  ServiceProcess service(tavrune::testsupport::kHelperBinary, serviceEnvironment(data));
  ASSERT_TRUE(service.started());
  const auto status = service.waitExit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string log = readFile(data.path() / "Tavrune" / "helper.log");
  // The leading tab ties the match to the start of the message, after whatever precedes it on the
  // line. Error 98 is EADDRINUSE on Linux.
  EXPECT_NE(log.find("\t[scm] service body failed: bind 127.0.0.1:47991 failed: error creating "
                     "server listener: Address already in use (os error 98)\n"),
            std::string::npos)
      << log;
}

TEST(NativeServiceStart, NotifiesReadyOnlyOnceListeningAndStoppingOnSigterm) {
  TempDir data;
  const std::string socketPath = (data.path() / "notify.sock").string();
  // A datagram socket keeps message boundaries, so each recv yields one whole notification. It has
  // to be bound before the service starts, or READY would have nowhere to go.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, and a longer path would be cut here, so the temporary
  // directory's path has to stay short.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bounds each recv to 20 seconds. On a timeout receive returns an empty string, which fails the
  // comparison instead of hanging the test.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  ServiceProcess service(tavrune::testsupport::kHelperBinary, serviceEnvironment(data, socketPath));
  ASSERT_TRUE(service.started());
  auto receive = [fd] {
    char buffer[128] = {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  EXPECT_EQ(receive(), "READY=1");
  EXPECT_TRUE(portAnswers(kPort));  // bound before READY was sent
  service.signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  const auto status = service.waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  ::close(fd);
}

}  // namespace
}  // namespace tavrune::testing
