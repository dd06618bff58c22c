// The ledger of sectors a read left as zeros: what it reports after sectors are added, read after
// all, and retried in place. Every reader's summary and log come from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/ReaderSupport.h"

namespace {

struct Step {
  bool add;  // else Remove
  u32 lba;
  u32 count;
};

TEST(ZeroedSectors, RunsAreCarvedAndJoined) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<LbaRange> ranges;
  };
  const Case cases[] = {
      {"one run", {{true, 10, 5}}, {{10, 14}}},
      {"a run continued", {{true, 10, 5}, {true, 15, 5}}, {{10, 19}}},
      {"the middle read after all", {{true, 10, 10}, {false, 13, 2}}, {{10, 12}, {15, 19}}},
      {"the ends read after all", {{true, 10, 10}, {false, 8, 4}, {false, 18, 9}}, {{12, 17}}},
      {"across two runs", {{true, 10, 5}, {true, 20, 5}, {false, 12, 10}}, {{10, 11}, {22, 24}}},
      {"added over itself", {{true, 10, 5}, {true, 12, 6}}, {{10, 17}}},
      {"everything read", {{true, 10, 5}, {false, 0, 100}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZeroedSectors zeroed;
    for (const Step& s : c.steps) {
      if (s.add) {
        zeroed.Add(s.lba, s.count, u64{s.lba} * 2048, 2048, false);
      } else {
        zeroed.Remove(s.lba, s.count);
      }
    }
    EXPECT_EQ(zeroed.Ranges(), c.ranges);
    u32 count = 0;
    for (const LbaRange& r : c.ranges) count += r.last - r.first + 1;
    EXPECT_EQ(zeroed.Count(), count);
    EXPECT_EQ(zeroed.AnyWaiting(), count != 0);
  }
}

// A stopping read asks whether a block it retried still holds zeros: any overlap counts, the
// sectors just outside a run do not.
TEST(ZeroedSectors, AnyInFindsOverlapsOnly) {
  ZeroedSectors zeroed;
  zeroed.Add(10, 5, 0, 2048, false);  // 10-14
  zeroed.Add(20, 5, 0, 2048, false);  // 20-24
  struct Query {
    u32 lba;
    u32 count;
    bool any;
  };
  const Query queries[] = {{5, 5, false}, {5, 6, true}, {12, 1, true}, {14, 1, true}, {15, 5, false},
                           {15, 6, true}, {0, 100, true}, {24, 10, true}, {25, 3, false}, {12, 0, false}};
  for (const Query& q : queries) {
    EXPECT_EQ(zeroed.AnyIn(q.lba, q.count), q.any) << q.lba << "+" << q.count;
  }
}

}  // namespace
