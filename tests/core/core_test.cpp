// Context, Channel, timestamps and text helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/ring.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "support/eventually.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Cancellation flows down the tree only. The child's cancel reaches the grandchild's error and
// stop token but never the parent.
TEST(Context, CancelEndsChildrenButNotParent) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  EXPECT_FALSE(grandchild.err());
  child.cancel();
  EXPECT_EQ(grandchild.err()->text, "context canceled");
  EXPECT_TRUE(grandchild.token().stop_requested());
  EXPECT_FALSE(parent.err());
  parent.cancel();
  EXPECT_EQ(parent.err()->text, "context canceled");
}

TEST(Context, DeadlineEndsContextAndItsDescendants) {
  // A deadline already in the past ends the context at creation, with the deadline error set and
  // stop requested.
  Context ctx = Context::background().withDeadline(SteadyClock::now() - 1ms);
  EXPECT_EQ(ctx.err()->text, "context deadline exceeded");
  EXPECT_TRUE(ctx.token().stop_requested());

  // A child sees its parent's earlier deadline.
  Context parent = Context::background().withDeadline(SteadyClock::now() + 1h);
  // withTimeout(2h) under a parent due in 1h keeps the nearer deadline, so both compare equal.
  Context child = parent.withTimeout(2h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  // A parent's cancellation reason passes to the child.
  Context p2 = Context::background().withDeadline(SteadyClock::now() - 1ms);
  Context c2 = Context::background().withCancel();
  (void)p2.err();
  // A child made from an ended parent reports the parent's reason, not plain cancellation. c2 is
  // unrelated and stays live.
  EXPECT_EQ(p2.withCancel().err()->text, "context deadline exceeded");
  EXPECT_FALSE(c2.err());
}

TEST(Context, BackgroundNeverEnds) {
  // Cancelling the shared background context has no effect, so it never reports an error.
  Context::background().cancel();
  EXPECT_FALSE(Context::background().err());
}

TEST(Channel, OfferRefusesWhenFullAndReceiveIsFirstInFirstOut) {
  // With capacity 2, the third offer is refused without blocking. After one tryReceive there is
  // room for 4, and order stays 1, 2, 4.
  Channel<int> ch(2);
  EXPECT_TRUE(ch.offer(1));
  EXPECT_TRUE(ch.offer(2));
  EXPECT_FALSE(ch.offer(3));
  EXPECT_EQ(ch.tryReceive(), 1);
  EXPECT_TRUE(ch.offer(4));
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), 4);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

TEST(Channel, OfferAllAddsWhatFitsInOrderAndDropsTheRest) {
  struct Case {
    std::size_t capacity, waiting;
    std::vector<int> batch, queued;
  } cases[] = {
      {4, 0, {1, 2, 3}, {1, 2, 3}},
      {4, 1, {1, 2, 3, 4}, {0, 1, 2, 3}},
      {2, 2, {1}, {0, 0}},
      {2, 0, {}, {}},
  };
  for (auto& c : cases) {
    auto waker = std::make_shared<Waker>();
    Channel<int> ch(c.capacity, waker);
    for (std::size_t i = 0; i < c.waiting; ++i) ASSERT_TRUE(ch.offer(0));
    std::vector<int> batch = c.batch;
    // The return value counts only items added by this call: the queued length minus the zeros
    // placed before it. In the second case that is 4 − 1 = 3; in the full third case it is 0.
    EXPECT_EQ(ch.offerAll(batch), c.queued.size() - c.waiting);
    EXPECT_TRUE(batch.empty());  // emptied whatever was dropped
    std::vector<int> queued;
    // 100 exceeds every capacity here, so drain returns all queued items.
    ch.drain(queued, 100);
    EXPECT_EQ(queued, c.queued);
  }
}

// The storage grows while items wrap around its end, up to a capacity that
// is no power of two, and keeps first-in first-out order throughout.
TEST(Channel, KeepsOrderWhileItsStorageWrapsAndGrows) {
  Channel<std::string> ch(100);
  int next = 0, expected = 0;
  std::vector<std::string> out;
  for (int round = 0; round < 40; ++round) {
    // round % 7 * 9 adds 0 to 54 items per round and round % 5 * 11 drains 0 to 44, so the count
    // drifts up and down while the storage wraps. The size check keeps offer from reaching the
    // limit.
    for (int i = 0; i < round % 7 * 9 && ch.size() < 100; ++i) ASSERT_TRUE(ch.offer(std::to_string(next++)));
    out.clear();
    ch.drain(out, round % 5 * 11);
    for (const auto& item : out) ASSERT_EQ(item, std::to_string(expected++));
  }
  while (ch.size() < 100) ASSERT_TRUE(ch.offer(std::to_string(next++)));
  // After filling to exactly 100, one more offer must be refused, which shows the odd capacity is
  // enforced.
  EXPECT_FALSE(ch.offer("full"));
  while (auto item = ch.tryReceive()) ASSERT_EQ(*item, std::to_string(expected++));
  EXPECT_EQ(expected, next);
}

// An unbounded ring against std::deque: it grows while items wrap around
// its end, every item stays where indexing says, and after the burst it
// gives back all but twice what is left.
TEST(Ring, KeepsOrderThroughGrowthAndShrink) {
  Ring<std::uint32_t> ring;
  std::deque<std::uint32_t> model;
  std::uint32_t next = 0;
  auto same = [&] {
    ASSERT_EQ(ring.size(), model.size());
    // Sampling every 997th index keeps each check cheap on a ring of hundreds of thousands of
    // items.
    for (std::size_t i = 0; i < model.size(); i += 997) ASSERT_EQ(ring[i], model[i]) << i;
    if (!model.empty()) {
      ASSERT_EQ(ring.back(), model.back());
    }
  };
  for (int round = 0; round < 12; ++round) {
    // Each round adds 50,000 and removes 20,000, a net 30,000. After 12 rounds 360,000 remain, so
    // capacity has grown several times.
    for (int i = 0; i < 50'000; ++i) {
      ring.push_back(next);
      model.push_back(next++);
    }
    for (int i = 0; i < 20'000; ++i) {
      ASSERT_EQ(ring.front(), model.front());
      ring.pop_front();
      model.pop_front();
    }
    ring[0] += 1;  // written through the index, read back through front()
    model[0] += 1;
    ring.shrink();  // three fifths used: keeps its storage
    same();
  }
  // peak is the capacity after all the growth. Dropping to 1000 items and shrinking must release
  // storage yet keep two to four times what is left.
  const std::size_t peak = ring.capacity();
  while (model.size() > 1000) {
    ring.pop_front();
    model.pop_front();
  }
  ring.shrink();
  EXPECT_LT(ring.capacity(), peak);
  EXPECT_GE(ring.capacity(), 2 * model.size());
  EXPECT_LE(ring.capacity(), 4 * model.size());
  same();
  for (int i = 0; i < 5000; ++i) {  // usable on after the shrink, wrapping again
    ring.push_back(next);
    model.push_back(next++);
    ring.pop_front();
    model.pop_front();
  }
  same();
}

TEST(Channel, SendWaitsForRoomAndGivesUpWhenContextEnds) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.offer(1));
  Context ctx = Context::background().withCancel();
  // The cancel may land before or after send starts waiting. Either way, a send into a full
  // channel returns false once the context ends.
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_FALSE(ch.send(2, ctx));
  canceller.join();

  // The consumer's receive frees the only slot, letting the blocking send of 3 finish.
  std::thread consumer([&] { EXPECT_EQ(ch.receive(), 1); });
  EXPECT_TRUE(ch.send(3));
  consumer.join();
  EXPECT_EQ(ch.tryReceive(), 3);
}

TEST(Channel, ReceiveEndsWithContext) {
  Channel<int> ch(1);
  // A deadline of now is already reached, so a receive on an empty channel returns nothing instead
  // of blocking.
  EXPECT_EQ(ch.receive(Context::background().withDeadline(SteadyClock::now())), std::nullopt);
}

TEST(Channel, WakerIsNotifiedOfArrivals) {
  auto waker = std::make_shared<Waker>();
  // One Waker shared by both channels lets a single wait cover arrivals on either.
  Channel<int> a(4, waker), b(4, waker);
  // The item comes only once the consumer sleeps in the wait, so nothing but
  // the arrival's notify can end the wait before its far deadline.
  std::thread producer([&] {
    // waiting reading 1 means the consumer is inside the wait; only then does the producer offer
    // to b.
    if (test::eventually([&] { return waker->waiting.load() == 1; }, 30s)) b.offer(7);
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  waker->wait(std::stop_token{}, deadline, [&] { return a.ready() || b.ready(); });
  // Finishing before the 30-second deadline shows the offer's notify ended the wait.
  const bool woken = std::chrono::steady_clock::now() < deadline;
  producer.join();
  EXPECT_TRUE(woken) << "the wait ran to its deadline: the arrival did not notify";
  EXPECT_EQ(b.tryReceive(), 7);
}

TEST(Timestamps, RFC3339InUTCWithWholeSeconds) {
  using namespace std::chrono;
  // The 999 ms is dropped, not rounded up.
  sys_time<milliseconds> t = sys_days{2026y / 3 / 1} + 18h + 4min + 5s + 999ms;
  EXPECT_EQ(rfc3339(t), "2026-03-01T18:04:05Z");
  EXPECT_EQ(rfc3339(sys_days{1999y / 12 / 31}), "1999-12-31T00:00:00Z");
}

TEST(Text, TrimSpaceRemovesASCIIAndUnicodeSpaces) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  // Multi-byte UTF-8 spaces at either end are trimmed too. An invalid byte is kept and not treated
  // as space.
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Text, ShortestGFormUsesExponentFromOneMillionAndBelowOneTenThousandth) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {{1e6, "1e+06"},     {999999, "999999"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
               {0.00001, "1e-05"}, {-2.5, "-2.5"},     {0, "0"},                   {1e21, "1e+21"}};
  // %g-style form: an exponent is used when the decimal exponent is at least 6 or below -4. So 1e6
  // gives 1e+06 while 999999 stays plain.
  for (const auto& c : cases) EXPECT_EQ(formatShortestG(c.v), c.out);
}

TEST(Text, QuoteLikeACommandLineTool) {
  // Backslashes and quotes are escaped and valid non-ASCII UTF-8 passes through. Control bytes and
  // invalid bytes become \x escapes.
  EXPECT_EQ(quote("C:\\ProgramData\\Quorvex\\config.json"), R"("C:\\ProgramData\\Quorvex\\config.json")");
  EXPECT_EQ(quote("x\"y\n"), R"("x\"y\n")");
  EXPECT_EQ(quote("ação"), "\"ação\"");
  EXPECT_EQ(quote("\x01\xff"), R"("\x01\xff")");
}

TEST(Text, UpperCaseMapsEveryLetterOneForOne) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"fra-1", "FRA-1"},
      {"são-paulo", "SÃO-PAULO"},            // Portuguese
      {"lisboa-açores", "LISBOA-AÇORES"},
      {"münchen-straße", "MÜNCHEN-STRAßE"},  // ß has no simple upper case
      {"αθήνα", "ΑΘΉΝΑ"},                    // Greek, with a tonos
      {"москва-ёж", "МОСКВА-ЁЖ"},            // Cyrillic
      {"ǆ ı ſ", "Ǆ I S"},                    // one code point each, not ASCII
      {"ﬀ 東京 ✓", "ﬀ 東京 ✓"},              // no mapping: unchanged
      {"", ""},
      {"a\xff" "b", "A\xff" "B"},            // not UTF-8: the byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(toUpper(c.in), c.out) << c.in;
}

TEST(Text, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HTTP 400: \x1b[2Jgone", "HTTP 400: \\x1b[2Jgone"},
      {"over\rwrite", "over\\rwrite"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f"},
      {"next\u0085line", "next\\u0085line"},  // C1, as UTF-8
      {"tab\tand\nlines stay", "tab\tand\nlines stay"},
      {"não, Ωμέγα ✓", "não, Ωμέγα ✓"},
      {std::string("nul\0!", 5), "nul\\x00!"},
  };
  for (const auto& c : cases) EXPECT_EQ(visibleControls(c.in), c.out) << c.in;
}

TEST(Text, FoldedSearchIgnoresCaseOfASCIILettersOnly) {
  // "TIME=" begins at byte 9; an absent needle gives npos.
  EXPECT_EQ(findFoldASCII("bytes=32 TIME=40ms", "time="), 9u);
  EXPECT_EQ(findFoldASCII("tempo", "time="), std::string_view::npos);
}

}  // namespace
}  // namespace qv
