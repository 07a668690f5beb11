/*
 * Tests the macros TAVRUNE_TRY and TAVRUNE_ASSIGN_OR_RETURN, which leave the enclosing function
 * with the error when a step fails. Small step functions count their evaluations in a Trace, and
 * the code after a macro adds a label to it, so a test can tell a single evaluation and an early
 * return from their opposites. Values are held in unique_ptr, which cannot be copied, so a
 * needless copy would not compile and a moved object can be recognised by its address.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrune {
namespace {

// Every step reports into one trace, so that a test sees which steps ran and how often.
struct Trace {
  int evaluated = 0;
  std::vector<std::string> reached;
};

Status statusStep(Trace& trace, const Result<void>& outcome) {
  ++trace.evaluated;
  return outcome;
}

// Takes the outcome by value because a unique_ptr can only be moved; returning the parameter moves
// it out again.
Result<std::unique_ptr<int>> pointerStep(Trace& trace, Result<std::unique_ptr<int>> outcome) {
  ++trace.evaluated;
  return outcome;
}

Result<std::unique_ptr<int>> succeeding(int value) {
  return std::make_unique<int>(value);
}

// The four shapes a failure travels through: each macro, into a Status and into a Result<U>.
Status tryIntoStatus(Trace& trace, const Error& failure) {
  // The Error converts to a failed Result on the way into the step, so the macro has to return
  // from here and the label below stays unrecorded.
  TAVRUNE_TRY(statusStep(trace, failure));
  trace.reached.emplace_back("after");
  return {};
}

Result<int> tryIntoResult(Trace& trace, const Error& failure) {
  TAVRUNE_TRY(statusStep(trace, failure));
  trace.reached.emplace_back("after");
  return 0;
}

Status assignIntoStatus(Trace& trace, const Error& failure) {
  // The step's success type differs from this function's, so the error alone can be carried over.
  TAVRUNE_ASSIGN_OR_RETURN(auto value, pointerStep(trace, failure));
  trace.reached.emplace_back("after");
  return {};
}

Result<std::string> assignIntoResult(Trace& trace, const Error& failure) {
  TAVRUNE_ASSIGN_OR_RETURN(auto value, pointerStep(trace, failure));
  trace.reached.emplace_back("after");
  return std::to_string(*value);
}

// The label names the macro and the case, since a failure reported from this shared helper would
// not show which call it came from.
void expectSameError(const Error& got, const Error& expected, const std::string& label) {
  EXPECT_EQ(got.code, expected.code) << label;
  EXPECT_EQ(got.text, expected.text) << label;
  EXPECT_EQ(got.causes, expected.causes) << label;
  EXPECT_EQ(got.fullText(), expected.fullText()) << label;
}

TEST(PropagateFailure, ReturnsTheErrorUnchangedAfterOneEvaluationAndRunsNothingAfterIt) {
  const Error opening{2, "opening the file failed", {}};
  // Each wrap builds on the error before it, so the rows cover none, one and two causes; the last
  // row has causes but code 0.
  const struct {
    const char* name;
    Error failure;
  } failures[] = {
      {"an Error without causes", opening},
      {"an Error with one cause", opening.wrap("reading the settings failed")},
      {"an Error with two causes",
       opening.wrap("reading the settings failed").wrap("starting the service failed")},
      {"an Error without a code", Error{0, "no such entry", {"in the table", "of names"}}},
  };
  for (const auto& c : failures) {
    // Fresh for each case, so the counts below belong to one failure.
    Trace trace;
    const Status status = tryIntoStatus(trace, c.failure);
    ASSERT_FALSE(status.ok()) << c.name;
    expectSameError(status.error(), c.failure, std::string("TRY into a Status: ") + c.name);

    const Result<int> result = tryIntoResult(trace, c.failure);
    ASSERT_FALSE(result.ok()) << c.name;
    expectSameError(result.error(), c.failure, std::string("TRY into a Result: ") + c.name);

    const Status assigned = assignIntoStatus(trace, c.failure);
    ASSERT_FALSE(assigned.ok()) << c.name;
    expectSameError(assigned.error(), c.failure,
                    std::string("ASSIGN_OR_RETURN into a Status: ") + c.name);

    const Result<std::string> assignedResult = assignIntoResult(trace, c.failure);
    ASSERT_FALSE(assignedResult.ok()) << c.name;
    expectSameError(assignedResult.error(), c.failure,
                    std::string("ASSIGN_OR_RETURN into a Result: ") + c.name);

    // Four functions with one evaluation each. A macro that evaluated its expression once to check
    // it and again to fetch the error would give 8.
    EXPECT_EQ(trace.evaluated, 4) << c.name;
    EXPECT_TRUE(trace.reached.empty()) << c.name;
  }
}

TEST(PropagateFailure, TryGoesOnAfterOneEvaluationOfASuccess) {
  Trace trace;
  // The macros return from the function around them, so they sit in a lambda with a Result type
  // and the test body can go on to check what came back.
  const auto run = [&trace]() -> Result<int> {
    TAVRUNE_TRY(statusStep(trace, Status{}));
    trace.reached.emplace_back("after the Status");
    // The value 7 is dropped here: this macro looks at success alone.
    TAVRUNE_TRY(pointerStep(trace, succeeding(7)));
    trace.reached.emplace_back("after the Result");
    return 5;
  };
  const Result<int> result = run();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 5);
  EXPECT_EQ(trace.evaluated, 2);
  EXPECT_EQ(trace.reached, (std::vector<std::string>{"after the Status", "after the Result"}));
}

TEST(PropagateFailure, TryOnANamedResultLeavesItsValueInPlace) {
  Result<std::unique_ptr<int>> held = succeeding(9);
  int* const address = held->get();
  const auto run = [&held]() -> Status {
    // Given a named object, the macro must neither move from it nor copy it; the unchanged address
    // afterwards proves that the pointer stayed in held.
    TAVRUNE_TRY(held);
    return {};
  };
  ASSERT_TRUE(run().ok());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->get(), address);
  EXPECT_EQ(**held, 9);
}

TEST(PropagateFailure, AssignMovesTheValueOutAfterOneEvaluation) {
  Trace trace;
  int* address = nullptr;
  const auto run = [&trace, &address]() -> Result<int> {
    auto made = succeeding(11);
    // Noted before the move, because made gives up its pointer in the next statement.
    address = made->get();
    TAVRUNE_ASSIGN_OR_RETURN(std::unique_ptr<int> value, pointerStep(trace, std::move(made)));
    trace.reached.emplace_back("after");
    // The very object that was made, not a copy of its value.
    EXPECT_EQ(value.get(), address);
    return *value;
  };
  const Result<int> result = run();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 11);
  EXPECT_EQ(trace.evaluated, 1);
  EXPECT_EQ(trace.reached, std::vector<std::string>{"after"});
}

TEST(PropagateFailure, AssignIntoADeclaredVariableAndFromAnExpressionWithCommas) {
  const auto run = []() -> Result<int> {
    std::unique_ptr<int> value;
    // The first macro argument is a plain variable here, so it is assigned to instead of declared.
    TAVRUNE_ASSIGN_OR_RETURN(value, succeeding(3));
    // The preprocessor does not treat angle brackets or braces as grouping, so it splits this
    // expression at its commas and the macro has to join the pieces again.
    TAVRUNE_ASSIGN_OR_RETURN(const auto pair, Result<std::pair<int, int>>{std::pair{4, 5}});
    return *value + pair.first * pair.second;
  };
  const Result<int> result = run();
  ASSERT_TRUE(result.ok());
  // 3 + 4 * 5 = 23, so all three numbers arrived in their places.
  EXPECT_EQ(*result, 23);
}

}  // namespace
}  // namespace tavrune
