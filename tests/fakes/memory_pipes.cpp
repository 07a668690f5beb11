/*
 * Every pipe end, listener and test control works on one shared State, under its one mutex and one
 * condition variable. createListener enters a name in `held`; openClient queues a Connection there
 * and wraps it as the client end; tryAccept takes it off the queue and wraps the same Connection
 * as the server end. From then on the two ends meet only through the Connection's two byte queues.
 * A call that has a scripted fault asks for it under the lock, and the holds make threads wait
 * until the test releases them. Listeners and streams share ownership of the State, so they work
 * on after the MemoryPipes is gone.
 */
#include "fakes/memory_pipes.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace tavrune::testing {
namespace {

using Step = MemoryPipes::Step;

// Closing stops further waiting but keeps the queued bytes: with 4 bytes left in a closed channel,
// a read of 4 still succeeds and the next read of 1 fails.
struct Channel {
  std::string bytes;
  bool closed = false;
};

// The two `Gone` flags say that an end's stream was destroyed. They are kept apart from the
// channels' `closed`, which a scripted failure or a dying listener also sets.
struct Connection {
  Channel toServer;
  Channel toClient;
  bool serverGone = false;
  bool clientGone = false;
  bool replyReplaced = false;
  std::uint32_t clientProcess = 0;
  std::uint32_t serverProcess = 0;

  // Needs the State's mutex held, and a notify afterwards, or a reader already waiting would not
  // see the change.
  void breakBoth() {
    toServer.closed = true;
    toClient.closed = true;
  }
};

struct Listening {
  std::deque<std::shared_ptr<Connection>> pending;
  // Never reset, so only the accepts before the first client's attempt wait; later ones on the
  // same listener answer at once.
  bool clientTried = false;
};

Error shortRead() {
  return plainError(platform::kShortReadText);
}

}  // namespace

struct MemoryPipes::State {
  explicit State(std::uint32_t ownProcess) : processId(ownProcess), serverProcess(ownProcess) {}

  const std::uint32_t processId;
  mutable std::mutex mutex;
  // Shared by waits with different conditions, so each change must use notify_all: notify_one
  // could wake a thread whose condition is still false and leave the right one asleep.
  std::condition_variable changed;
  std::map<Step, Error> failures;  // all under mutex
  std::set<Step> throws;
  std::set<std::string, std::less<>> occupied;
  std::map<std::string, Listening, std::less<>> held;
  std::vector<std::string> created;
  std::optional<std::string> reply;
  bool holdServerReads = false;
  bool holdClientCloses = false;
  bool holdAccepts = false;
  std::size_t waitingClientReads = 0;
  std::size_t heldServerReads = 0;
  std::size_t heldClientCloses = 0;
  std::size_t heldAccepts = 0;
  std::size_t emptyAccepts = 0;
  std::string serverReceived;
  // Copied into each connection when it is opened, so a later change leaves open connections as
  // they were.
  std::uint32_t serverProcess;
  std::optional<std::uint32_t> firstStranger;
  std::vector<std::shared_ptr<Connection>> strangers;
  std::vector<std::chrono::nanoseconds> clientTimeLimits;

  // With mutex held: the scripted outcome of `step`, or nothing.
  std::optional<Error> scripted(Step step) const {
    // Checked before `failures`, so a step given both a throw and an error throws. The callers'
    // lock objects release the mutex as the exception leaves.
    if (throws.count(step) != 0) throw std::runtime_error("scripted throw");
    const auto it = failures.find(step);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  void markClientTried(std::string_view name) {
    // A try at a name that no listener holds leaves no mark: a listener created afterwards still
    // waits for a client of its own.
    if (const auto it = held.find(name); it != held.end()) it->second.clientTried = true;
    changed.notify_all();
  }
};

namespace {

using State = MemoryPipes::State;

class MemoryStream final : public platform::PipeStream {
 public:
  enum class End { Client, Server };

  MemoryStream(std::shared_ptr<State> state, std::shared_ptr<Connection> connection, End end)
      : state_(std::move(state)), connection_(std::move(connection)), end_(end) {}

  ~MemoryStream() override {
    std::unique_lock lock(state_->mutex);
    // The hold comes before the end is marked as gone, so until the release the server still sees
    // a living client. The wait gives up the mutex, which lets releaseHolds get in.
    if (end_ == End::Client && state_->holdClientCloses) {
      ++state_->heldClientCloses;
      state_->changed.notify_all();
      state_->changed.wait(lock, [this] { return !state_->holdClientCloses; });
      --state_->heldClientCloses;
    }
    // Closes only the direction this end writes to. What it sent before stays readable for the
    // peer, which meets the end of the stream after those bytes.
    if (end_ == End::Client) {
      connection_->clientGone = true;
      connection_->toServer.closed = true;
    } else {
      connection_->serverGone = true;
      connection_->toClient.closed = true;
    }
    state_->changed.notify_all();
  }

  Status readExact(std::span<std::byte> buffer, std::chrono::nanoseconds timeLimit) override {
    std::unique_lock lock(state_->mutex);
    Channel* channel = nullptr;
    if (end_ == End::Client) {
      // Recorded before the scripted failure is looked up, so reads that fail by script are in the
      // list too.
      state_->clientTimeLimits.push_back(timeLimit);
      if (auto failure = state_->scripted(Step::ClientRead)) {
        connection_->breakBoth();
        state_->changed.notify_all();
        return *failure;
      }
      channel = &connection_->toClient;
    } else {
      // Looked at only on entry: a server read already waiting for bytes is not caught by a hold
      // set later. A held read fails after the release even if enough bytes have arrived
      // meanwhile.
      if (state_->holdServerReads) {
        ++state_->heldServerReads;
        state_->changed.notify_all();
        state_->changed.wait(lock, [this] { return !state_->holdServerReads; });
        --state_->heldServerReads;
        return shortRead();
      }
      channel = &connection_->toServer;
    }
    const bool client = end_ == End::Client;
    // If the bytes are already there, the wait below never gives up the mutex, so no test can see
    // this count raised; it shows only reads that really block.
    if (client) ++state_->waitingClientReads;
    state_->changed.notify_all();
    state_->changed.wait(lock,
                         [&] { return channel->bytes.size() >= buffer.size() || channel->closed; });
    if (client) --state_->waitingClientReads;
    // All or nothing, judged by size and not by `closed`: with 5 bytes in a closed channel a read
    // of 8 fails and the 5 stay queued, while a read of 5 succeeds.
    if (channel->bytes.size() < buffer.size()) return shortRead();
    std::memcpy(buffer.data(), channel->bytes.data(), buffer.size());
    if (!client) state_->serverReceived.append(channel->bytes, 0, buffer.size());
    channel->bytes.erase(0, buffer.size());
    return {};
  }

  Status writeAll(std::span<const std::byte> bytes, std::chrono::nanoseconds timeLimit) override {
    const std::lock_guard lock(state_->mutex);
    if (end_ == End::Client) {
      state_->clientTimeLimits.push_back(timeLimit);
      if (auto failure = state_->scripted(Step::ClientWrite)) {
        connection_->breakBoth();
        state_->changed.notify_all();
        return *failure;
      }
    }
    const bool peerGone = end_ == End::Client ? connection_->serverGone : connection_->clientGone;
    Channel& channel = end_ == End::Client ? connection_->toServer : connection_->toClient;
    // With a replaced reply, openClient has already closed `toClient`, so that closure must not
    // count as a broken pipe for the server. A client that has gone still makes the write fail.
    if (peerGone || (channel.closed && !(end_ == End::Server && connection_->replyReplaced))) {
      return MemoryPipes::brokenPipe();
    }
    if (end_ == End::Server && connection_->replyReplaced) return {};  // dropped
    channel.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    state_->changed.notify_all();
    return {};
  }

  Result<std::uint32_t> peerProcessId() const override {
    const std::lock_guard lock(state_->mutex);
    if (auto failure = state_->scripted(Step::PeerId)) return *failure;
    return end_ == End::Client ? connection_->serverProcess : connection_->clientProcess;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Connection> connection_;
  End end_;
};

class MemoryListener final : public platform::PipeListener {
 public:
  MemoryListener(std::shared_ptr<State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

  // Frees the name for a new listener. Accepted connections are no longer in `pending`, so they
  // live on; those still queued are closed both ways, which ends their clients' reads and fails
  // their writes.
  ~MemoryListener() override {
    const std::lock_guard lock(state_->mutex);
    if (const auto it = state_->held.find(name_); it != state_->held.end()) {
      for (const auto& connection : it->second.pending)
        connection->breakBoth();
      state_->held.erase(it);
    }
    state_->changed.notify_all();
  }

  Status setNonBlocking() override {
    const std::lock_guard lock(state_->mutex);
    if (auto failure = state_->scripted(Step::SetNonBlocking)) return *failure;
    return {};
  }

  Result<std::unique_ptr<platform::PipeStream>> tryAccept() override {
    std::unique_lock lock(state_->mutex);
    if (state_->holdAccepts) {
      ++state_->heldAccepts;
      state_->changed.notify_all();
      state_->changed.wait(lock, [this] { return !state_->holdAccepts; });
      --state_->heldAccepts;
    }
    // The reference stays good across the wait because map nodes do not move and only this
    // listener's destructor erases the entry. The listener must therefore outlive any tryAccept
    // running on it.
    Listening& listening = state_->held.at(name_);
    (void)state_->changed.wait_for(lock, MemoryPipes::kSafetyLimit,
                                   [&] { return listening.clientTried; });
    // Comes after the wait, so a scripted failure is also reported only once a client has tried or
    // the limit has passed. A queued connection stays in the queue.
    if (auto failure = state_->scripted(Step::Accept)) return *failure;
    if (listening.pending.empty()) {
      ++state_->emptyAccepts;
      state_->changed.notify_all();
      return std::unique_ptr<platform::PipeStream>();
    }
    auto connection = std::move(listening.pending.front());
    listening.pending.pop_front();
    return std::unique_ptr<platform::PipeStream>(
        std::make_unique<MemoryStream>(state_, std::move(connection), MemoryStream::End::Server));
  }

 private:
  std::shared_ptr<State> state_;
  const std::string name_;
};

}  // namespace

MemoryPipes::MemoryPipes(std::uint32_t processId) : state_(std::make_shared<State>(processId)) {}

// Lets held threads go on; the State they wait on stays alive through their own shared pointers.
MemoryPipes::~MemoryPipes() {
  releaseHolds();
}

std::string MemoryPipes::fullName(std::string_view name) const {
  return "\\\\.\\pipe\\" + std::string(name);
}

Status MemoryPipes::checkServerName(std::string_view /*fullName*/) const {
  const std::lock_guard lock(state_->mutex);
  if (auto failure = state_->scripted(Step::ServerName)) return *failure;
  return {};
}

Status MemoryPipes::checkClientName(std::string_view fullName) const {
  const std::lock_guard lock(state_->mutex);
  if (auto failure = state_->scripted(Step::ClientName)) {
    // A client that stops here may never reach openClient. Without the mark, tryAccept would wait
    // out its whole 10 second limit.
    state_->markClientTried(fullName);
    return *failure;
  }
  return {};
}

Result<std::unique_ptr<platform::PipeListener>> MemoryPipes::createListener(
    std::string_view fullName) {
  const std::lock_guard lock(state_->mutex);
  if (auto failure = state_->scripted(Step::Create)) return *failure;
  // An occupied name stays refused for good, while a held one becomes free when its listener is
  // destroyed.
  if (state_->occupied.count(fullName) != 0 || state_->held.count(fullName) != 0) {
    return nameTaken();
  }
  Listening listening;
  // Queued without setting `clientTried`, so the first accept still waits for a real client's
  // attempt and then hands out the stranger before it.
  if (state_->firstStranger) {
    auto stranger = std::make_shared<Connection>();
    stranger->clientProcess = *state_->firstStranger;
    stranger->serverProcess = state_->processId;
    // This second owner keeps the connection after the server end has closed it, for
    // strangersDropped and strangersReceived to look at.
    state_->strangers.push_back(stranger);
    listening.pending.push_back(std::move(stranger));
  }
  // The entry must exist before the listener is handed out, since tryAccept looks its name up with
  // `at`, which throws for a missing key.
  state_->held.emplace(std::string(fullName), std::move(listening));
  state_->created.emplace_back(fullName);
  return std::unique_ptr<platform::PipeListener>(
      std::make_unique<MemoryListener>(state_, std::string(fullName)));
}

Result<std::unique_ptr<platform::PipeStream>> MemoryPipes::openClient(
    std::string_view fullName, std::chrono::nanoseconds timeLimit) {
  const std::lock_guard lock(state_->mutex);
  state_->clientTimeLimits.push_back(timeLimit);
  // Marked before the outcome is known, so a failed open also ends the accept's wait. The mutex is
  // held until the connection is queued, so an accept cannot see the mark of a successful open
  // without its connection.
  state_->markClientTried(fullName);
  if (auto failure = state_->scripted(Step::Connect)) return *failure;
  const auto it = state_->held.find(fullName);
  if (it == state_->held.end()) return noSuchPipe();
  auto connection = std::make_shared<Connection>();
  connection->clientProcess = state_->processId;
  connection->serverProcess = state_->serverProcess;
  // The whole reply is put in place and the channel closed up front, so the client can read it
  // without the server ever accepting.
  if (state_->reply) {
    connection->toClient.bytes = *state_->reply;
    connection->toClient.closed = true;
    connection->replyReplaced = true;
  }
  it->second.pending.push_back(connection);
  state_->changed.notify_all();
  return std::unique_ptr<platform::PipeStream>(
      std::make_unique<MemoryStream>(state_, std::move(connection), MemoryStream::End::Client));
}

void MemoryPipes::fail(Step step, Error error) {
  const std::lock_guard lock(state_->mutex);
  // A second error for the same step replaces the first, and it stays in force for later calls.
  state_->failures.insert_or_assign(step, std::move(error));
}

void MemoryPipes::throwOn(Step step) {
  const std::lock_guard lock(state_->mutex);
  state_->throws.insert(step);
}

void MemoryPipes::occupy(std::string fullName) {
  const std::lock_guard lock(state_->mutex);
  state_->occupied.insert(std::move(fullName));
}

void MemoryPipes::replaceReplies(std::string bytes) {
  const std::lock_guard lock(state_->mutex);
  state_->reply = std::move(bytes);
}

void MemoryPipes::holdServerReads() {
  const std::lock_guard lock(state_->mutex);
  state_->holdServerReads = true;
}

void MemoryPipes::holdClientCloses() {
  const std::lock_guard lock(state_->mutex);
  state_->holdClientCloses = true;
}

void MemoryPipes::holdAccepts() {
  const std::lock_guard lock(state_->mutex);
  state_->holdAccepts = true;
}

// Clears the flags for later calls as well. Setting a hold again before a woken thread has
// rechecked its flag keeps that thread waiting.
void MemoryPipes::releaseHolds() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->holdAccepts = false;
    state_->holdServerReads = false;
    state_->holdClientCloses = false;
  }
  state_->changed.notify_all();
}

void MemoryPipes::serveAs(std::uint32_t processId) {
  const std::lock_guard lock(state_->mutex);
  state_->serverProcess = processId;
}

void MemoryPipes::strangerConnectsFirst(std::uint32_t processId) {
  const std::lock_guard lock(state_->mutex);
  state_->firstStranger = processId;
}

Error MemoryPipes::nameTaken() {
  return Error{5, "Access is denied. (os error 5)", {}};
}

Error MemoryPipes::noSuchPipe() {
  return Error{2, "The system cannot find the file specified. (os error 2)", {}};
}

Error MemoryPipes::brokenPipe() {
  return Error{232, "The pipe is being closed. (os error 232)", {}};
}

bool MemoryPipes::waitForWaitingClientRead(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The count is of reads blocked now, not of past ones: a read that has since got its bytes no
  // longer makes this true. The three waits below work the same way.
  return state_->changed.wait_for(lock, limit, [this] { return state_->waitingClientReads > 0; });
}

bool MemoryPipes::waitForHeldServerRead(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] { return state_->heldServerReads > 0; });
}

bool MemoryPipes::waitForHeldClientClose(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] { return state_->heldClientCloses > 0; });
}

bool MemoryPipes::waitForHeldAccept(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] { return state_->heldAccepts > 0; });
}

bool MemoryPipes::nameHeld(std::string_view fullName) const {
  const std::lock_guard lock(state_->mutex);
  return state_->held.count(fullName) != 0;
}

std::vector<std::string> MemoryPipes::createdNames() const {
  const std::lock_guard lock(state_->mutex);
  // Names stay listed after their listeners are gone; nameHeld tells which are still in use.
  return state_->created;
}

std::string MemoryPipes::serverReceived() const {
  const std::lock_guard lock(state_->mutex);
  return state_->serverReceived;
}

std::size_t MemoryPipes::emptyAccepts() const {
  const std::lock_guard lock(state_->mutex);
  return state_->emptyAccepts;
}

}  // namespace tavrune::testing

namespace tavrune::testing {

// Counts a stranger once the stream accepted for it is destroyed. One still queued when its
// listener goes away is broken but not counted.
std::size_t MemoryPipes::strangersDropped() const {
  const std::lock_guard lock(state_->mutex);
  std::size_t dropped = 0;
  for (const auto& stranger : state_->strangers)
    if (stranger->serverGone) ++dropped;
  return dropped;
}

std::string MemoryPipes::strangersReceived() const {
  const std::lock_guard lock(state_->mutex);
  std::string received;
  // No client stream exists for a stranger, so nothing takes bytes out of `toClient` and the queue
  // still holds all that was written to it.
  for (const auto& stranger : state_->strangers)
    received += stranger->toClient.bytes;
  return received;
}

std::vector<std::chrono::nanoseconds> MemoryPipes::clientTimeLimits() const {
  const std::lock_guard lock(state_->mutex);
  return state_->clientTimeLimits;
}

}  // namespace tavrune::testing
