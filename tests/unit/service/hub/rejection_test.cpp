/*
 * Checks how route rejections are merged and answered. The factories make a rejection,
 * combineRejections picks one of two, and rejectionAnswer turns the survivor into a response with
 * status, text and headers. Both functions are tested from tables, with not found handled apart
 * because its answer is empty.
 */
#include "service/hub/rejection.h"

#include <gtest/gtest.h>

#include <vector>

#include "hub_test_support.h"

namespace tavrune::hub {
namespace {

struct CombineCase {
  const char* name;
  Rejection earlier;
  Rejection later;
  Rejection kept;
};

// Several pairs are tried in both orders, because only a full tie may depend on which came first.
// With 400 then 415 the later is kept, with 415 then 400 the earlier.
TEST(RejectionTest, CombinesPairwiseByKindThenStatusThenOrder) {
  const Rejection nf = notFound();
  const Rejection mna = methodNotAllowed();
  const Rejection media = unsupportedMediaType();
  const Rejection bad = bodyDeserializeError("first");
  const Rejection bad2 = bodyDeserializeError("second");
  // Shares status 400 with the deserialize errors but is another kind, which shows that the tie
  // rule does not look at which body error it is.
  const Rejection read = bodyReadError("cut");
  const std::vector<CombineCase> cases = {
      {"not found gives way to method not allowed", nf, mna, mna},
      {"... also when it comes later", mna, nf, mna},
      {"not found gives way to a body error", nf, bad, bad},
      {"method not allowed gives way to a body error", mna, bad, bad},
      {"... also when the body error came first", bad, mna, bad},
      {"method not allowed gives way to a media type error", mna, media, media},
      {"higher status wins", bad, media, media},
      {"higher status wins when earlier", media, read, media},
      {"equal status: the earlier stays", bad, bad2, bad},
      {"equal status, other kind: the earlier stays", read, bad, read},
      {"two not found stay not found", nf, nf, nf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combineRejections(c.earlier, c.later), c.kept);
  }
}

TEST(RejectionTest, AnswersCarryStatusTextAndPlainTextType) {
  struct Expected {
    Rejection rejection;
    unsigned status;
    std::string body;
  };
  const std::vector<Expected> cases = {
      {methodNotAllowed(), 405, "HTTP method not allowed"},
      {unsupportedMediaType(), 415, "The request's content-type is not supported"},
      {bodyDeserializeError("missing field `arg`"), 400,
       "Request body deserialize error: missing field `arg`"},
      {bodyReadError("connection reset"), 400, "Request body read error: connection reset"},
  };
  for (const auto& c : cases) {
    // The expected body serves as the case name, since each row has a different one.
    SCOPED_TRACE(c.body);
    const HttpResponse answer = rejectionAnswer(c.rejection);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers.size(), 1U);
    EXPECT_FALSE(answer.closeConnection);
  }
}

// The missing Content-Type goes with the empty body: there is no text to describe.
TEST(RejectionTest, NotFoundAnswersEmpty404WithoutContentType) {
  const HttpResponse answer = rejectionAnswer(notFound());
  EXPECT_EQ(answer.status, 404U);
  EXPECT_EQ(answer.body, "");
  EXPECT_TRUE(answer.headers.empty());
}

}  // namespace
}  // namespace tavrune::hub
