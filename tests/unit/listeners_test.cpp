// Listeners that come and go while an event goes out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/Listeners.h"

namespace {

struct Ear {
  std::string name;
  std::vector<std::string>* heard;
  void Hear(int event) { heard->push_back(name + std::to_string(event)); }
};

TEST(ListenersTest, OneRemovedOrAddedDuringAnEventHearsFromTheNextOn) {
  std::vector<std::string> heard;
  Ear a{"a", &heard}, b{"b", &heard}, c{"c", &heard};
  Listeners<Ear> ears;
  EXPECT_EQ(ears.First(), nullptr);
  const auto tokenA = ears.Add(a);
  const auto tokenB = ears.Add(b);
  std::optional<Listeners<Ear>::Token> tokenC;
  // a removes b and adds c while event 1 goes out: b hears nothing more,
  // c hears from event 2 on.
  ears.ForEach([&](Ear& ear) {
    ear.Hear(1);
    if (&ear == &a) {
      ears.Remove(tokenB);
      tokenC = ears.Add(c);
    }
  });
  ears.ForEach([](Ear& ear) { ear.Hear(2); });
  EXPECT_EQ(heard, (std::vector<std::string>{"a1", "a2", "c2"}));
  EXPECT_EQ(ears.First(), &a);

  ears.Remove(tokenA);
  EXPECT_EQ(ears.First(), &c);
  ears.Remove(tokenA);  // twice: nothing more happens
  ears.Remove(*tokenC);
  EXPECT_EQ(ears.First(), nullptr);
  heard.clear();
  ears.ForEach([](Ear& ear) { ear.Hear(3); });
  EXPECT_TRUE(heard.empty());
}

}  // namespace
