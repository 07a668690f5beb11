// The Linux pipes: Unix-domain stream sockets in the abstract namespace, with real sockets.
#include "platform/pipes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_info.h"
#include "platform/system.h"
#include "support/foreign_peer.h"

namespace tavrune::platform {
namespace {

using namespace std::chrono_literals;

// Long enough never to end a call that has what it needs.
constexpr std::chrono::nanoseconds kAmple = 10s;

// A name no other test or process uses.
std::string uniqueName(const std::string& what) {
  // The process id keeps test processes that run at the same time apart, and the counter keeps
  // calls within one process apart: the first call, with "first", gives
  // "@TavrunePipesTest_<pid>_first_0", the next one ends in _1.
  static int counter = 0;
  return realSystem().pipes.fullName("TavrunePipesTest_" + std::to_string(::getpid()) + "_" + what +
                                     "_" + std::to_string(counter++));
}

// The span owns nothing, so `text` must outlive it. A literal passed in makes a temporary string
// that lives to the end of the full expression, long enough for a writeAll in the same statement.
std::span<const std::byte> bytesOf(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// All or nothing: when fewer than `size` bytes arrive, the caller gets the error and whatever was
// read is dropped with the local string.
Result<std::string> readText(PipeStream& stream, std::size_t size) {
  std::string text(size, '\0');
  if (Status read = stream.readExact(std::as_writable_bytes(std::span(text.data(), size)), kAmple);
      !read) {
    return read.error();
  }
  return text;
}

// A listener switched to non-blocking accept.
std::unique_ptr<PipeListener> listenOn(const std::string& name) {
  auto listener = realSystem().pipes.createListener(name);
  if (!listener) {
    ADD_FAILURE() << listener.error().text;
    return nullptr;
  }
  // Without this, tryAccept on an empty queue would wait for a client instead of answering with a
  // null stream. A failure here is recorded, but the listener is still returned.
  const Status nonBlocking = (*listener)->setNonBlocking();
  EXPECT_TRUE(nonBlocking.ok()) << nonBlocking.error().text;
  return std::move(listener).value();
}

// One connection on a fresh listener of `name`: both ends, or empty ones (the failure recorded).
struct Connection {
  // Declared first, so destroyed last: both streams close before the listener does.
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<PipeStream> client;
  std::unique_ptr<PipeStream> server;
};

// One thread can play both sides because the kernel completes a connect as soon as it is queued on
// the listener, before anyone accepts it. The ends are moved in only when both exist, so a caller
// needs to test just one of them.
Connection connectOn(const std::string& name) {
  Connection connection;
  connection.listener = listenOn(name);
  if (!connection.listener) return connection;
  auto client = realSystem().pipes.openClient(name, kAmple);
  if (!client) {
    ADD_FAILURE() << "open " << name << ": " << client.error().text;
    return connection;
  }
  auto server = connection.listener->tryAccept();
  // Two different failures: an error from the accept, or success with a null stream, which means
  // no client was waiting.
  if (!server || *server == nullptr) {
    ADD_FAILURE() << "accept " << name << ": " << (server ? "none waiting" : server.error().text);
    return connection;
  }
  connection.client = std::move(client).value();
  connection.server = std::move(server).value();
  return connection;
}

TEST(SystemPipes, NamesAreAbstractSocketNamesShownWithAnAt) {
  EXPECT_EQ(realSystem().pipes.fullName("TavrunePipeProbe_12_0"), "@TavrunePipeProbe_12_0");
}

struct NameCase {
  const char* name;
  // A std::string because the Nul case has a zero byte inside. Its length is given explicitly, 8 +
  // 1 + 5 = 14, or the text would end after "@Tavrune".
  std::string fullName;
  std::string error;  // empty: usable
};

class PipeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(PipeNameTest, IsCheckedAlikeForBothSides) {
  for (const Status& checked : {realSystem().pipes.checkServerName(GetParam().fullName),
                                realSystem().pipes.checkClientName(GetParam().fullName)}) {
    if (GetParam().error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().text, GetParam().error);
    }
  }
}

// The limit comes from sun_path, which has 108 bytes. The '@' stands for the leading zero byte of
// an abstract name, so 107 characters remain: '@' plus 107 fills the array exactly, '@' plus 108
// is one too many.
INSTANTIATE_TEST_SUITE_P(
    Names, PipeNameTest,
    ::testing::Values(
        NameCase{"Probe", "@TavrunePipeProbe_12_0", ""},
        NameCase{"LongestName", "@" + std::string(107, 'n'), ""},
        NameCase{"TooLong", "@" + std::string(108, 'n'), "File name too long (os error 36)"},
        NameCase{"NoAt", "TavrunePipeProbe_12_0", "Invalid argument (os error 22)"},
        NameCase{"OnlyAt", "@", "Invalid argument (os error 22)"},
        NameCase{"Nul", std::string("@Tavrune\0Probe", 14), "Invalid argument (os error 22)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SystemPipes, ANameIsOnlyEverCreatedOnceUntilItsListenerCloses) {
  const std::string name = uniqueName("first");
  // Has to stay open during the second attempt, since the name is taken only as long as this
  // socket lives.
  auto first = realSystem().pipes.createListener(name);
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto second = realSystem().pipes.createListener(name);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");

  first.value().reset();  // the name goes with its socket
  auto again = realSystem().pipes.createListener(name);
  EXPECT_TRUE(again.ok()) << again.error().text;
}

TEST(SystemPipes, AcceptsWithoutBlockingAndCarriesBytesBothWays) {
  const std::string name = uniqueName("roundtrip");
  auto listener = listenOn(name);
  ASSERT_TRUE(listener);
  auto none = listener->tryAccept();
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_EQ(*none, nullptr);

  auto client = realSystem().pipes.openClient(name, kAmple);
  ASSERT_TRUE(client.ok()) << client.error().text;
  auto server = listener->tryAccept();
  ASSERT_TRUE(server.ok()) << server.error().text;
  ASSERT_NE(*server, nullptr);

  // Two writes, one read: a stream keeps no message boundaries, so 5 + 5 bytes come out as a
  // single run of ten.
  ASSERT_TRUE((*client)->writeAll(bytesOf("ping-"), kAmple).ok());
  ASSERT_TRUE((*client)->writeAll(bytesOf("frame"), kAmple).ok());
  // The accepted connection blocks: this read waits for all ten bytes.
  EXPECT_EQ(readText(**server, 10).value(), "ping-frame");
  ASSERT_TRUE((*server)->writeAll(bytesOf("pong"), kAmple).ok());
  EXPECT_EQ(readText(**client, 4).value(), "pong");
}

TEST(SystemPipes, APeerThatClosesEndsTheStreamForReadsAndBreaksWrites) {
  Connection connection = connectOn(uniqueName("close"));
  ASSERT_TRUE(connection.server);

  ASSERT_TRUE(connection.client->writeAll(bytesOf("ab"), kAmple).ok());
  connection.client.reset();
  // Asks for four bytes where only two were sent before the close. The end of the stream must
  // finish the read, with a text of its own rather than "timed out".
  auto read = readText(*connection.server, 4);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "failed to fill whole buffer");
  // Without MSG_NOSIGNAL this write would end the test process with SIGPIPE.
  const Status written = connection.server->writeAll(bytesOf("late"), kAmple);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, "Broken pipe (os error 32)");
}

TEST(SystemPipes, AClientOfANameWithoutListenerIsRefused) {
  auto client = realSystem().pipes.openClient(uniqueName("nobody"), kAmple);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text, "Connection refused (os error 111)");
}

TEST(SystemPipes, AClientWaitingBeforeTheListenerClosesReadsTheEnd) {
  const std::string name = uniqueName("unaccepted");
  auto listener = listenOn(name);
  ASSERT_TRUE(listener);
  // Succeeds though nobody ever accepts, because the connection is only queued. Closing the
  // listener must then end the client's read just as a closing peer does, not leave it waiting for
  // the time limit.
  auto client = realSystem().pipes.openClient(name, kAmple);
  ASSERT_TRUE(client.ok());
  listener.reset();
  auto read = readText(**client, 4);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "failed to fill whole buffer");
}

}  // namespace
}  // namespace tavrune::platform

namespace tavrune::platform {
namespace {

TEST(SystemPipes, BothEndsOfAConnectionWithinThisProcessNameIt) {
  Connection connection = connectOn(uniqueName("peers"));
  ASSERT_TRUE(connection.server);
  for (const PipeStream* end : {connection.client.get(), connection.server.get()}) {
    const auto peer = end->peerProcessId();
    ASSERT_TRUE(peer.ok()) << peer.error().text;
    EXPECT_EQ(*peer, currentProcessId());
  }
}

TEST(SystemPipes, AnotherProcessAtEitherEndIsNamedByItsOwnId) {
  // Kept without the '@': fullName adds it for this side, while ForeignPeer is given the bare
  // name. The suffixes _client and _server keep the two halves of the test apart.
  const std::string base = "TavrunePipesTest_" + std::to_string(::getpid()) + "_stranger";
  {
    auto listener = listenOn(realSystem().pipes.fullName(base + "_client"));
    ASSERT_TRUE(listener);
    auto stranger = testsupport::ForeignPeer::connectTo(base + "_client");
    // Must come before tryAccept, which does not wait: a stranger not yet connected would give a
    // null stream.
    ASSERT_TRUE(stranger.ready());
    auto server = listener->tryAccept();
    ASSERT_TRUE(server.ok() && *server != nullptr);
    const auto peer = (*server)->peerProcessId();
    ASSERT_TRUE(peer.ok()) << peer.error().text;
    EXPECT_EQ(*peer, stranger.pid());
  }
  {
    auto stranger = testsupport::ForeignPeer::listenOn(base + "_server");
    // The stranger has to be listening before the open, or the client would be refused.
    ASSERT_TRUE(stranger.ready());
    auto client =
        realSystem().pipes.openClient(realSystem().pipes.fullName(base + "_server"), kAmple);
    ASSERT_TRUE(client.ok()) << client.error().text;
    const auto peer = (*client)->peerProcessId();
    ASSERT_TRUE(peer.ok()) << peer.error().text;
    EXPECT_EQ(*peer, stranger.pid());
  }
}

TEST(SystemPipes, AReadThatGetsTooLittleInTimeTimesOut) {
  Connection connection = connectOn(uniqueName("slow"));
  ASSERT_TRUE(connection.server);
  // A limit of zero is valid and gives the same error as one that runs out.
  for (const std::chrono::nanoseconds limit : {0ms, 20ms}) {
    std::array<std::byte, 4> buffer{};
    const Status nothing = connection.server->readExact(buffer, limit);
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error().text, "timed out");
  }
  ASSERT_TRUE(connection.client->writeAll(bytesOf("ab"), kAmple).ok());
  std::array<std::byte, 4> buffer{};
  const Status half = connection.server->readExact(buffer, 20ms);
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().text, "timed out");
  // Bytes that are there are read even with no time left.
  ASSERT_TRUE(connection.client->writeAll(bytesOf("cdef"), kAmple).ok());
  // Four bytes are waiting whether or not the timed-out read consumed "ab", as the second write
  // alone brings four. Only success is checked, not which bytes arrived.
  EXPECT_TRUE(connection.server->readExact(buffer, 0ms).ok());
}

TEST(SystemPipes, AWriteThatThePeerDoesNotReadTimesOut) {
  Connection connection = connectOn(uniqueName("full"));
  ASSERT_TRUE(connection.server);
  // Far more than the socket buffers hold; nobody reads it.
  const std::string lots(8U << 20, 'x');
  // The server end stays open inside `connection`; if it were closed, the error would be a broken
  // pipe instead of a timeout.
  const Status written = connection.client->writeAll(bytesOf(lots), 50ms);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, "timed out");
}

// A listener whose backlog is full keeps a client waiting; the open gives up at its time limit.
TEST(SystemPipes, AnOpenThatFindsNoRoomTimesOut) {
  const std::string name = uniqueName("backlog");
  // A socket of the test's own with the smallest backlog: one connection waits, the next finds
  // the queue full.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Skips the '@' and leaves sun_path[0] at zero, which marks the name as abstract.
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  // Abstract names are compared over their full given length, so passing sizeof(address) would
  // bind a longer, zero-padded name that openClient never finds. name.size() is right as it
  // stands: its '@' accounts for the leading zero byte.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<std::unique_ptr<PipeStream>> waiting;
  // Starts as a success holding null, so only a failed open can end the loop early and satisfy the
  // check after it.
  Result<std::unique_ptr<PipeStream>> opened = std::unique_ptr<PipeStream>();
  // The first open takes the one place and the second should time out after 50 ms, leaving one
  // stream in `waiting`. Four tries bound the loop if room keeps turning up.
  for (int i = 0; i < 4; ++i) {
    opened = realSystem().pipes.openClient(name, 50ms);
    if (!opened) break;
    waiting.push_back(std::move(opened).value());
  }
  ::close(fd);
  // Checked only after the socket is closed, because a failed ASSERT returns at once and would
  // leave it open.
  ASSERT_FALSE(opened.ok()) << "every open found room";
  EXPECT_EQ(opened.error().text, "timed out");
  // Shows that the name was reachable, so the timeout came from the full queue.
  EXPECT_GE(waiting.size(), 1U);
}

}  // namespace
}  // namespace tavrune::platform
