/*
 * Tests StateMap: objects are stored and found by their type, and manage returns true for the
 * first object of a type and false for later ones, keeping the first, also when eight threads
 * race.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wexel/app.h"

namespace wexel {
namespace {

struct Counter { int value = 0; };
struct Other { std::string text; };

TEST(StateMap, FindsObjectsByTypeAndKeepsTheFirst) {
  StateMap state;
  EXPECT_EQ(state.try_get<Counter>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(state.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_TRUE(state.manage(std::make_shared<Other>(Other{"x"})));
  EXPECT_EQ(state.try_get<Counter>()->value, 1);
  EXPECT_EQ(state.try_get<Other>()->text, "x");
}

TEST(StateMap, RegistersFromManyThreadsOnce) {
  StateMap state;
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Only a thread whose manage returns true counts, so exactly one win is expected, whichever
      // value of i it carried.
      if (state.manage(std::make_shared<Counter>(Counter{i}))) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_NE(state.try_get<Counter>(), nullptr);
}

}  // namespace
}  // namespace wexel
