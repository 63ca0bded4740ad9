// The chunked log against std::deque, across chunk boundaries: order,
// indexing, the reuse of the chunk emptied at the front, and what a quiet
// log gives back.
#include "service/chunked_log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>

namespace qv {
namespace {

TEST(ChunkedLog, KeepsOrderAcrossChunksAndReusesTheChunkEmptiedAtTheFront) {
  using Log = ChunkedLog<std::uint32_t>;
  constexpr std::size_t kChunk = Log::kPerChunk;
  Log log;
  std::deque<std::uint32_t> model;
  std::uint32_t next = 0;
  auto same = [&] {
    ASSERT_EQ(log.size(), model.size());
    for (std::size_t i = 0; i < model.size(); i += 4099) ASSERT_EQ(log[i], model[i]) << i;
    if (!model.empty()) {
      ASSERT_EQ(log.front(), model.front());
      ASSERT_EQ(log[model.size() - 1], model.back());
    }
  };
  auto push = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      log.push_back(next);
      model.push_back(next++);
    }
  };
  auto pop = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(log.front(), model.front());
      log.pop_front();
      model.pop_front();
    }
  };

  // Fills two and a half chunks, then runs busy: a chunk's worth comes and
  // goes each round, and the log holds one chunk more than it fills at most.
  push(2 * kChunk + kChunk / 2);
  same();
  for (int round = 0; round < 4; ++round) {
    pop(kChunk);
    push(kChunk);
    log[7] += 1;  // written through the index, read back through front()
    model[7] += 1;
    same();
    EXPECT_LE(log.chunks(), 4u) << round;
  }

  // Quiet: less than a chunk left, the spare goes; empty, everything goes.
  pop(log.size() - 10);
  log.shrink();
  EXPECT_LE(log.chunks(), 2u);
  same();
  pop(10);
  log.shrink();
  EXPECT_EQ(log.chunks(), 0u);
  push(kChunk + 3);  // usable again
  pop(2);
  same();
}

}  // namespace
}  // namespace qv
