// The scratch buffers of the hot paths: a nested lease never shares its outer lease's buffer,
// every depth is reused once it exists, and a bound drops what grew past it.
#include "utils/scratch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Scratch, NestedLeasesGetTheirOwnBuffersAndKeepThem) {
  utils::Scratch<std::string> scratch;
  std::string* outerBuf = nullptr;
  std::string* innerBuf = nullptr;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto outer = scratch.Take();
    outer->assign("outer");
    EXPECT_EQ(scratch.Depth(), 1u);
    {
      std::string* next = &scratch.Next();
      auto inner = scratch.Take();
      EXPECT_EQ(&*inner, next) << "Next is the buffer Take lends";
      EXPECT_NE(&*inner, &*outer);
      inner->assign("inner");
      {
        auto third = scratch.Take();
        EXPECT_NE(&*third, &*inner);
        EXPECT_NE(&*third, &*outer);
        EXPECT_EQ(scratch.Depth(), 3u);
      }
      EXPECT_EQ(*inner, "inner");
      // The same buffers come back in the next round: nothing is made again.
      if (round == 0) innerBuf = &*inner;
      EXPECT_EQ(&*inner, innerBuf);
    }
    EXPECT_EQ(*outer, "outer");  // untouched by the nested leases
    if (round == 0) outerBuf = &*outer;
    EXPECT_EQ(&*outer, outerBuf);
  }
  EXPECT_EQ(scratch.Depth(), 0u);
  // A buffer is handed back as its last user left it.
  EXPECT_EQ(*scratch.Take(), "outer");
}

// A record of several buffers bounds each of them.
struct Pair {
  std::string a, b;
};
void TrimScratch(Pair& p, size_t keep) {
  utils::TrimScratch(p.a, keep);
  utils::TrimScratch(p.b, keep);
}

TEST(Scratch, ABoundDropsWhatGrewPastIt) {
  constexpr size_t kKeep = 1024;
  utils::Scratch<std::string> bounded(kKeep);
  {
    auto lease = bounded.Take();
    lease->assign(kKeep, 'x');  // at the bound: kept
  }
  EXPECT_GE(bounded.Next().capacity(), kKeep);
  {
    auto outer = bounded.Take();
    outer->assign(100 * kKeep, 'x');
    auto inner = bounded.Take();
    inner->assign(100 * kKeep, 'y');
  }
  EXPECT_LT(bounded.Next().capacity(), kKeep);
  {
    auto outer = bounded.Take();
    EXPECT_LT(bounded.Next().capacity(), kKeep) << "a nested buffer is bounded too";
  }

  utils::Scratch<Pair> pairs(kKeep);
  {
    auto lease = pairs.Take();
    lease->a.assign(10, 'a');
    lease->b.assign(100 * kKeep, 'b');
  }
  EXPECT_EQ(pairs.Next().a, "aaaaaaaaaa");
  EXPECT_LT(pairs.Next().b.capacity(), kKeep);

  // Without a bound a buffer keeps what it grew to.
  utils::Scratch<std::string> unbounded;
  unbounded.Take()->assign(100 * kKeep, 'x');
  EXPECT_GE(unbounded.Next().capacity(), 100 * kKeep);
}

}  // namespace
