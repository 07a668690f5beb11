// The Linux pipes: Unix-domain stream sockets in the abstract namespace, with real sockets.
#include "platform/pipes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace tavrune::platform {
namespace {

// A name no other test or process uses.
std::string uniqueName(const std::string& what) {
  static int counter = 0;
  return systemPipes().fullName("TavrunePipesTest_" + std::to_string(::getpid()) + "_" + what +
                                "_" + std::to_string(counter++));
}

std::span<const std::byte> bytesOf(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

Result<std::string> readText(PipeStream& stream, std::size_t size) {
  std::string text(size, '\0');
  if (Status read = stream.readExact(std::as_writable_bytes(std::span(text.data(), size))); !read) {
    return read.error();
  }
  return text;
}

// A listener switched to non-blocking accept.
std::unique_ptr<PipeListener> listenOn(const std::string& name) {
  auto listener = systemPipes().createListener(name);
  if (!listener) {
    ADD_FAILURE() << listener.error().text;
    return nullptr;
  }
  const Status nonBlocking = (*listener)->setNonBlocking();
  EXPECT_TRUE(nonBlocking.ok()) << nonBlocking.error().text;
  return std::move(listener).value();
}

TEST(SystemPipes, NamesAreAbstractSocketNamesShownWithAnAt) {
  EXPECT_EQ(systemPipes().fullName("TavrunePipeProbe_12_0"), "@TavrunePipeProbe_12_0");
}

struct NameCase {
  const char* name;
  std::string fullName;
  std::string error;  // empty: usable
};

class PipeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(PipeNameTest, IsCheckedAlikeForBothSides) {
  for (const Status& checked : {systemPipes().checkServerName(GetParam().fullName),
                                systemPipes().checkClientName(GetParam().fullName)}) {
    if (GetParam().error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().text, GetParam().error);
    }
  }
}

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
  auto first = systemPipes().createListener(name);
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto second = systemPipes().createListener(name);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");

  first.value().reset();  // the name goes with its socket
  auto again = systemPipes().createListener(name);
  EXPECT_TRUE(again.ok()) << again.error().text;
}

TEST(SystemPipes, AcceptsWithoutBlockingAndCarriesBytesBothWays) {
  const std::string name = uniqueName("roundtrip");
  auto listener = listenOn(name);
  ASSERT_TRUE(listener);
  auto none = listener->tryAccept();
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_EQ(*none, nullptr);

  auto client = systemPipes().openClient(name);
  ASSERT_TRUE(client.ok()) << client.error().text;
  auto server = listener->tryAccept();
  ASSERT_TRUE(server.ok()) << server.error().text;
  ASSERT_NE(*server, nullptr);

  ASSERT_TRUE((*client)->writeAll(bytesOf("ping-")).ok());
  ASSERT_TRUE((*client)->writeAll(bytesOf("frame")).ok());
  // The accepted connection blocks: this read waits for all ten bytes.
  EXPECT_EQ(readText(**server, 10).value(), "ping-frame");
  ASSERT_TRUE((*server)->writeAll(bytesOf("pong")).ok());
  EXPECT_EQ(readText(**client, 4).value(), "pong");
}

TEST(SystemPipes, APeerThatClosesEndsTheStreamForReadsAndBreaksWrites) {
  const std::string name = uniqueName("close");
  auto listener = listenOn(name);
  ASSERT_TRUE(listener);
  auto client = systemPipes().openClient(name);
  ASSERT_TRUE(client.ok());
  auto server = listener->tryAccept();
  ASSERT_TRUE(server.ok() && *server != nullptr);

  ASSERT_TRUE((*client)->writeAll(bytesOf("ab")).ok());
  client.value().reset();
  auto read = readText(**server, 4);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "failed to fill whole buffer");
  // Without MSG_NOSIGNAL this write would end the test process with SIGPIPE.
  const Status written = (*server)->writeAll(bytesOf("late"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, "Broken pipe (os error 32)");
}

TEST(SystemPipes, AClientOfANameWithoutListenerIsRefused) {
  auto client = systemPipes().openClient(uniqueName("nobody"));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text, "Connection refused (os error 111)");
}

TEST(SystemPipes, AClientWaitingBeforeTheListenerClosesReadsTheEnd) {
  const std::string name = uniqueName("unaccepted");
  auto listener = listenOn(name);
  ASSERT_TRUE(listener);
  auto client = systemPipes().openClient(name);
  ASSERT_TRUE(client.ok());
  listener.reset();
  auto read = readText(**client, 4);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "failed to fill whole buffer");
}

}  // namespace
}  // namespace tavrune::platform
