#include "libs/http/body_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace taskwren::http::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;

// Charges of named holders on one budget; each records whether it was
// reclaimed.
struct Fixture {
  explicit Fixture(size_t limit, BodyBudget::Order order = BodyBudget::Order::kSlowestFirst) {
    budget.SetLimit(limit);
    budget.SetOrder(order);
  }
  Charge& Open(const std::string& holder, Clock::time_point since = Clock::now()) {
    charges.push_back(std::make_unique<Charge>(&budget));
    Charge& c = *charges.back();
    c.Join(holder);
    c.SetReclaimable(true, since);
    reclaimed.push_back(false);
    c.on_reclaim = [this, i = reclaimed.size() - 1] { reclaimed[i] = true; };
    return c;
  }
  BodyBudget budget;
  std::vector<std::unique_ptr<Charge>> charges;
  std::vector<bool> reclaimed;
};

// One holder may fill the budget alone; another holder's bytes that fit
// half are taken at once, room coming back from the largest holder's
// charges (slowest or oldest first) only while it holds more than half.
TEST(BodyBudget, RoomIsTakenBackFromTheHolderOfMoreThanHalf) {
  const auto t0 = Clock::now() - 10s;
  struct Case {
    const char* name;
    BodyBudget::Order order;
    std::vector<size_t> a_charges;  // what A's charges hold, oldest first
    size_t b_wants;
    bool b_taken;
    std::vector<bool> reclaimed;  // of A's charges
  } cases[] = {
      // A: 3 + 3 + 2 MiB of 10 (large share 8.75): B's 2 MiB does not fit.
      // The newest of A's bodies brought the least a second (2 MiB in 8 s).
      {"slowest body first", BodyBudget::Order::kSlowestFirst, {3 * kMiB, 3 * kMiB, 2 * kMiB}, 2 * kMiB, true,
       {false, false, true}},
      {"oldest answer first", BodyBudget::Order::kOldestFirst, {3 * kMiB, 3 * kMiB, 2 * kMiB}, 2 * kMiB, true,
       {true, false, false}},
      // Taking back goes on until B fits.
      {"as many as needed", BodyBudget::Order::kOldestFirst, {2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB}, 4 * kMiB,
       true, {true, true, false, false}},
      // A holds half or less: nothing is taken back, B is refused.
      {"holder of half keeps it", BodyBudget::Order::kSlowestFirst, {5 * kMiB}, 4 * kMiB, false, {false}},
      // More than the large share is never taken.
      {"past the cap", BodyBudget::Order::kSlowestFirst, {6 * kMiB}, 9 * kMiB, false, {false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(10 * kMiB, tc.order);
    for (size_t i = 0; i < tc.a_charges.size(); ++i) {
      Charge& a = f.Open("alice", t0 + std::chrono::seconds(i));
      ASSERT_TRUE(a.Take(tc.a_charges[i], tc.a_charges[i]));
    }
    Charge& b = f.Open("bob");
    EXPECT_EQ(b.Take(tc.b_wants, tc.b_wants), tc.b_taken);
    for (size_t i = 0; i < tc.reclaimed.size(); ++i) {
      EXPECT_EQ(f.reclaimed[i], tc.reclaimed[i]) << i;
      EXPECT_EQ(f.charges[i]->Reclaimed(), tc.reclaimed[i]) << i;
      if (tc.reclaimed[i]) EXPECT_FALSE(f.charges[i]->Take(1, 1)) << "a reclaimed charge takes nothing more";
    }
    EXPECT_EQ(f.budget.HeldBy("bob"), tc.b_taken ? tc.b_wants : 0);
    // Reclaimed charges give back; everything is free at the end.
    f.charges.clear();
    EXPECT_EQ(f.budget.Used(), 0u);
    EXPECT_EQ(f.budget.HeldBy("alice"), 0u);
    Charge whole(&f.budget);
    EXPECT_TRUE(whole.Take(10 * kMiB - 10 * kMiB / 8, 10 * kMiB)) << "reclaimed bytes are not counted twice";
  }
}

// A holder may fill the budget while nobody else asks, and its own next
// bytes never take back its own room.
TEST(BodyBudget, OneHolderAloneFillsTheBudget) {
  Fixture f(10 * kMiB);
  Charge& a = f.Open("alice");
  Charge& a2 = f.Open("alice");
  EXPECT_TRUE(a.Take(6 * kMiB, 6 * kMiB));
  EXPECT_TRUE(a2.Take(2 * kMiB, 2 * kMiB));
  EXPECT_FALSE(a2.Take(1 * kMiB, 3 * kMiB));
  EXPECT_FALSE(f.reclaimed[0]);
  EXPECT_EQ(f.budget.HeldBy("alice"), 8 * kMiB);
  // Moving to another holder carries what it holds along.
  a2.Join("carol");
  EXPECT_EQ(f.budget.HeldBy("alice"), 6 * kMiB);
  EXPECT_EQ(f.budget.HeldBy("carol"), 2 * kMiB);
}

// Room reclaims like Take without taking: a body's declared length is let
// in before its bytes come.
TEST(BodyBudget, RoomTakesBackWithoutTaking) {
  Fixture f(10 * kMiB);
  Charge& a = f.Open("alice");
  ASSERT_TRUE(a.Take(8 * kMiB, 8 * kMiB));
  Charge& b = f.Open("bob");
  EXPECT_TRUE(b.Room(3 * kMiB));
  EXPECT_TRUE(f.reclaimed[0]);
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.Take(3 * kMiB, 3 * kMiB)) << "the reclaimed bytes count as free before they come back";
}

// A charge whose owner gives its last bytes back just as the budget picks
// it is not left marked: nothing is taken back from it, and its next body
// is taken rather than refused until its connection closes.
TEST(BodyBudget, AChargeGivingAllBackAsItIsPickedTakesAgain) {
  Fixture f(10 * kMiB);
  Charge& a = f.Open("alice");
  ASSERT_TRUE(a.Take(8 * kMiB, 8 * kMiB));
  // The owner's thread gives back between the pick and the mark.
  f.budget.on_pick = [&](Charge& c) {
    if (&c == &a) std::thread([&] { a.Give(8 * kMiB); }).join();
  };
  Charge& b = f.Open("bob");
  EXPECT_TRUE(b.Take(3 * kMiB, 3 * kMiB));
  f.budget.on_pick = nullptr;
  EXPECT_FALSE(f.reclaimed[0]) << "it held nothing to give back";
  EXPECT_FALSE(a.Reclaimed());
  EXPECT_TRUE(a.Take(1 * kMiB, 1 * kMiB)) << "its next body is taken";
  EXPECT_EQ(f.budget.Used(), 4 * kMiB);
}

TEST(HolderOf, TheUserElseThePeersAddress) {
  EXPECT_EQ(HolderOf("u1", "10.0.0.2:5000"), "u1");
  EXPECT_EQ(HolderOf("", "10.0.0.2:5000"), "10.0.0.2");
  EXPECT_EQ(HolderOf("", "[::1]:5000"), "[::1]");
  EXPECT_EQ(HolderOf("", ""), "");
}

// A buffer step that throws leaves the budget as it was before it: the
// room taken just before is given back.
TEST(BodyAccount, AThrowingBufferStepGivesBackWhatItTook) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the process on an allocation this large";
#endif
  BodyBudget budget;
  budget.SetLimit(size_t{1} << 52);
  BodyAccount account;
  account.charge.SetBudget(&budget);
  std::string body;
  // Told to come, a body has its length reserved at once: one past the
  // address space cannot be.
  account.declared = size_t{1} << 50;
  EXPECT_THROW(account.Promise(body), std::bad_alloc);
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(account.promised, 0u);
}

// Between requests nothing is charged; a kept buffer is charged whole
// once the next body starts using it.
TEST(BodyAccount, AKeptBufferIsChargedOnlyOnceABodyUsesIt) {
  BodyBudget budget;
  budget.SetLimit(16 * kMiB);
  BodyAccount account;
  account.charge.SetBudget(&budget);
  std::string body;
  ASSERT_TRUE(account.Append(body, std::string(40000, 'x')));
  const size_t kept = body.capacity();
  body.clear();
  account.Settle(0);
  EXPECT_EQ(budget.Used(), 0u);
  ASSERT_TRUE(account.Append(body, "{}"));
  EXPECT_EQ(budget.Used(), kept);
}

}  // namespace
}  // namespace taskwren::http::detail
