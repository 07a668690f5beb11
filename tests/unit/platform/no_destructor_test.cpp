// A NoDestructor builds its object once, hands out that object, and never runs its destructor.
#include "platform/no_destructor.h"

#include <gtest/gtest.h>

namespace tavrune::platform {
namespace {

struct Probe {
  Probe(int* built, bool* destroyed) : destroyed_(destroyed), value(*built += 1) {}
  ~Probe() { *destroyed_ = true; }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool* destroyed_;
  int value;
};

TEST(NoDestructor, BuildsItsObjectOnceWithItsArgumentsAndNeverDestroysIt) {
  int built = 0;
  bool destroyed = false;
  {
    NoDestructor<Probe> held(&built, &destroyed);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(held->value, 1);
    EXPECT_EQ(&*held, held.operator->());
    const NoDestructor<Probe>& same = held;
    EXPECT_EQ(&*same, &*held);
  }
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace tavrune::platform
