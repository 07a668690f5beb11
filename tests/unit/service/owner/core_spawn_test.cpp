/*
 * Checks the two steps that lead to a running core: admitting an executable by its digest, and
 * spawning it from the handle held since that check. Admission returns either the held executable
 * or a refusal with the digest that was found. Spawning then takes the held executable, the path
 * and one argument, and passes platform errors on.
 */
#include "service/owner/core_spawn.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fake_processes.h"
#include "owner_test_support.h"

namespace tavrune::owner {
namespace {

using testing::ProcessCallKind;
using testsupport::kAdmitted;
using testsupport::kAdmittedContents;

const std::string kCorePath = R"(C:\Tavrune\core.exe)";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class CoreSpawnTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  testing::FakeProcesses processes_{clock_};
};

TEST_F(CoreSpawnTest, AdmittedExecutableIsHeldAndSpawnedFromTheSameHandle) {
  processes_.addExecutable(kCorePath, kAdmittedContents);
  processes_.queueSpawn({.pid = 31});
  auto admission = admitExecutable(processes_, kCorePath, kAdmitted);
  // A refusal would give a null pointer here, so this also checks which of the two outcomes came
  // back.
  auto* admitted = std::get_if<AdmittedExecutable>(&admission);
  ASSERT_NE(admitted, nullptr);
  auto child = spawnCore(processes_, *admitted->executable, kCorePath, "two words");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->pid(), 31u);
  EXPECT_TRUE(child->hasStandardError());
  // One hold covers both steps. Opening the file again for the spawn could start contents that
  // were never checked.
  EXPECT_EQ(processes_.count(ProcessCallKind::HoldExecutable), 1u);
  const auto spawns = processes_.calls(ProcessCallKind::Spawn);
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0].path, kCorePath);
  EXPECT_EQ(spawns[0].arg, "two words");
}

TEST_F(CoreSpawnTest, EmptyArgumentIsPassedAsOneArgument) {
  processes_.addExecutable(kCorePath, kAdmittedContents);
  processes_.queueSpawn({.pid = 31});
  auto held = processes_.holdExecutable(kCorePath);
  // The file is held directly, without admission, since only the passing of the argument matters
  // here.
  ASSERT_TRUE(spawnCore(processes_, *held.value(), kCorePath, ""));
  EXPECT_EQ(processes_.calls(ProcessCallKind::Spawn).at(0).arg, "");
}

TEST_F(CoreSpawnTest, OtherExecutableIsRefusedWithItsDigest) {
  processes_.addExecutable(kCorePath, "");
  const auto admission = admitExecutable(processes_, kCorePath, kAdmitted);
  ASSERT_TRUE(std::holds_alternative<RefusedExecutable>(admission));
  // The refusal reports the digest that was found, not the expected one.
  EXPECT_EQ(std::get<RefusedExecutable>(admission).actualDigest, kEmptyDigest);
}

TEST_F(CoreSpawnTest, UnreadableExecutableIsRefusedWithAnEmptyDigest) {
  // This file exists but fails when read, while the missing one is never added. Both have to end
  // in the same refusal.
  processes_.addExecutable(R"(C:\broken.exe)", kAdmittedContents, testing::otherProcessError());
  for (const std::string& path :
       {std::string(R"(C:\missing.exe)"), std::string(R"(C:\broken.exe)")}) {
    const auto admission = admitExecutable(processes_, path, kAdmitted);
    ASSERT_TRUE(std::holds_alternative<RefusedExecutable>(admission)) << path;
    // No digest could be computed, which the empty text tells apart from a digest that did not
    // match.
    EXPECT_EQ(std::get<RefusedExecutable>(admission).actualDigest, "") << path;
  }
}

TEST_F(CoreSpawnTest, SpawnFailureIsThePlatformError) {
  processes_.addExecutable(kCorePath, kAdmittedContents);
  processes_.queueSpawnFailure(testing::accessDeniedError());
  auto held = processes_.holdExecutable(kCorePath);
  const auto child = spawnCore(processes_, *held.value(), kCorePath, "x");
  ASSERT_FALSE(child);
  // Code and text both arrive unchanged from the platform.
  EXPECT_EQ(child.error().code, testing::accessDeniedError().code);
  EXPECT_EQ(child.error().text, testing::accessDeniedError().text);
}

}  // namespace
}  // namespace tavrune::owner
