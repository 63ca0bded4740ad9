// The flat address table against std::map: lookups, inserts, removal while
// visiting, growth and the shrink after a mass removal.
#include "service/address_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace qv {
namespace {

TEST(AddressTable, BehavesAsAMapThroughGrowthAndRemoval) {
  // Neighbouring addresses, addresses that differ only in their top bits,
  // and random ones: each key set probes the table differently.
  struct Case {
    const char* name;
    std::uint32_t (*key)(std::uint32_t i, std::minstd_rand& random);
  } cases[] = {
      {"neighbours", [](std::uint32_t i, std::minstd_rand&) { return 0xC6336400u + i % 3000; }},
      {"top bits", [](std::uint32_t i, std::minstd_rand&) { return (i % 3000) << 20 | 7u; }},
      {"random", [](std::uint32_t, std::minstd_rand& r) { return static_cast<std::uint32_t>(r() % 5000); }},
  };
  for (const auto& c : cases) {
    std::minstd_rand random(3);
    AddressTable<int> table;
    std::map<std::uint32_t, int> model;
    for (std::uint32_t i = 0; i < 60'000; ++i) {
      const std::uint32_t k = c.key(i, random);
      ASSERT_EQ(table.find(k) != nullptr, model.contains(k)) << c.name << " " << i;
      ++table[k];
      ++model[k];
      ASSERT_EQ(*table.find(k), model[k]) << c.name << " " << i;
      if (i % 7919 == 0) {  // drop the odd counts now and then
        std::size_t visited = 0;
        table.eraseIf([&](std::uint32_t key, const int& v) {
          ++visited;
          EXPECT_EQ(model.at(key), v) << c.name;
          return v % 2 == 1;
        });
        ASSERT_EQ(visited, model.size()) << c.name;
        std::erase_if(model, [](const auto& kv) { return kv.second % 2 == 1; });
      }
      ASSERT_EQ(table.size(), model.size()) << c.name << " " << i;
    }
    for (const auto& [k, v] : model) ASSERT_EQ(*table.find(k), v) << c.name;
    EXPECT_LE(4 * table.size(), 3 * table.capacity()) << c.name;
  }
}

TEST(AddressTable, MassRemovalGivesTheStorageBack) {
  AddressTable<int> table;
  for (std::uint32_t k = 0; k < 100'000; ++k) table[k] = 1;
  EXPECT_GE(table.capacity(), 100'000u);
  table.eraseIf([](std::uint32_t k, const int&) { return k >= 10; });
  EXPECT_EQ(table.size(), 10u);
  EXPECT_LE(table.capacity(), 32u);
  for (std::uint32_t k = 0; k < 10; ++k) EXPECT_NE(table.find(k), nullptr);
  EXPECT_EQ(table.find(10), nullptr);
  table.eraseIf([](std::uint32_t, const int&) { return true; });
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.capacity(), 0u);
  EXPECT_EQ(table.find(3), nullptr);
  table[3] = 5;  // usable again after emptying
  EXPECT_EQ(*table.find(3), 5);
}

}  // namespace
}  // namespace qv
