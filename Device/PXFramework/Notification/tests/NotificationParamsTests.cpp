/*
 * Exercises the parameter objects that notifications carry, chiefly how they are allocated. Create
 * takes an object from the static pool of its class, and dropping the last RCPtr gives the block
 * back, which the tests observe through the pool's block and free counts. Because those pools are
 * shared by the whole process, most checks compare against counts read earlier in the same test.
 * The remaining checks cover field values, defaults, and the RCPtr conversions a receiver uses to
 * get at the concrete class.
 */
#include <gtest/gtest.h>

#include "Notification/Notification.h"
#include "Notification/NotificationParams.h"

namespace PX {
namespace {

TEST(NotificationParams, LiveValuesAreDistinctAndTheLastReleasedIsReusedFirst) {
  RCPtr<LValueParam> a = LValueParam::Create(0.25, 25.0);
  RCPtr<LValueParam> b = LValueParam::Create(0.5, 50.0);
  ASSERT_NE(a.Get(), b.Get());
  EXPECT_EQ(a->position, 0.25);
  EXPECT_EQ(b->value, 50.0);
  // Read while both objects are live, so an equal count at the end proves that the later creations
  // needed no new block.
  const std::uint32_t blocks = LValueParam::Pool().GetBlockCount();
  const LValueParam* first = a.Get();
  const LValueParam* second = b.Get();
  a = nullptr;
  b = nullptr;
  // b was released after a, so its block comes out first. The temporary dies at the end of this
  // statement and returns that block, leaving both free again for c and d.
  EXPECT_EQ(LValueParam::Create(1, 1).Get(), second);
  RCPtr<LValueParam> c = LValueParam::Create(0, 0);
  RCPtr<LValueParam> d = LValueParam::Create(0, 0);
  EXPECT_TRUE(c.Get() == second || d.Get() == second);
  EXPECT_TRUE(c.Get() == first || d.Get() == first);
  EXPECT_EQ(LValueParam::Pool().GetBlockCount(), blocks);
}

TEST(NotificationParams, EachPooledClassUsesItsOwnPool) {
  // One creation per class: each takes a block of its own pool and gives it
  // back when released.
  struct Case {
    const char* what;
    std::function<RCPtr<LRefCountedObject>()> create;
    std::function<std::uint32_t()> freeBlocks;
  };
  // The "conditions" lambda captures this array by reference, so it has to outlive the loop over
  // the cases.
  const std::uint64_t snapshot[2] = {1, 2};
  const Case cases[] = {
      {"value", [] { return RCPtr<LRefCountedObject>(LValueParam::Create(0, 0)); },
       [] { return LValueParam::Pool().GetFreeCount(); }},
      {"conditions", [&] { return RCPtr<LRefCountedObject>(LConditionsParam::Create(1, 2, snapshot)); },
       [] { return LConditionsParam::Pool().GetFreeCount(); }},
      {"point", [] { return RCPtr<LRefCountedObject>(LPointWithModifiersParam::Create({3, 4}, 8)); },
       [] { return LPointWithModifiersParam::Pool().GetFreeCount(); }},
      {"button", [] { return RCPtr<LRefCountedObject>(LMouseButtonParam::Create(kMouseButtonLeft, {3, 4}, 1, 0, 1)); },
       [] { return LMouseButtonParam::Pool().GetFreeCount(); }},
      {"wheel", [] { return RCPtr<LRefCountedObject>(LMouseWheelParam::Create({3, 4}, 0, -120)); },
       [] { return LMouseWheelParam::Pool().GetFreeCount(); }},
      {"menu", [] { return RCPtr<LRefCountedObject>(LMenuActivationParam::Create(nullptr, 2)); },
       [] { return LMenuActivationParam::Pool().GetFreeCount(); }},
  };
  for (const Case& c : cases) {
    RCPtr<LRefCountedObject> held = c.create();
    // Read while the object is held, so that a pool which had to grow for this creation has
    // already done so. The release must then add exactly one free block.
    const std::uint32_t freeWhileHeld = c.freeBlocks();
    held = nullptr;
    EXPECT_EQ(c.freeBlocks(), freeWhileHeld + 1) << c.what;
  }
}

TEST(NotificationParams, FieldsAreKeptAsCreated) {
  RCPtr<LMouseButtonParam> press = LMouseButtonParam::Create(kMouseButtonRight, {-5, 7}, 0x8, 1, 5);
  EXPECT_EQ(press->x, -5);
  EXPECT_EQ(press->y, 7);
  EXPECT_EQ(press->modifiers, 0x8u);
  EXPECT_EQ(press->button, kMouseButtonRight);
  EXPECT_EQ(press->doubleClick, 1);
  EXPECT_EQ(press->buttons, 5);
  // A receiver casts the parameter by the class its id carries.
  RCPtr<LNotification> n = LNotification::Create(u"NID_MOUSE_DOWN", RCPtr<LRefCountedObject>(press));
  // A failed conversion gives an empty RCPtr. The button parameter also passes as a point with
  // modifiers, so a receiver interested only in position can read it that way.
  EXPECT_TRUE(RCPtr<LPointWithModifiersParam>(n->GetParameter()));
  EXPECT_FALSE(RCPtr<LValueParam>(n->GetParameter()));

  // The first word needs more than 32 bits, so a copy through a narrower type would show.
  const std::uint64_t snapshot[2] = {0x1122334455667788u, 42};
  RCPtr<LConditionsParam> conditions = LConditionsParam::Create(0x1, 0x3, snapshot);
  EXPECT_EQ(conditions->previous, 0x1u);
  EXPECT_EQ(conditions->conditions, 0x3u);
  EXPECT_EQ(conditions->snapshot[0], snapshot[0]);
  EXPECT_EQ(conditions->snapshot[1], 42u);

  const std::uint32_t key[3] = {0x41, 0, 2};
  RCPtr<LSiblingKeyParam> sibling(new LSiblingKeyParam(key, nullptr));
  // These defaults are what a sender reads back if no receiver touches the parameter: result -1,
  // valid true, cancel false.
  EXPECT_EQ(sibling->result, -1);
  RCPtr<LTextValidationParams> text(new LTextValidationParams(WString(u"12"), WString(u"10")));
  EXPECT_TRUE(text->valid);
  RCPtr<LCancelArgs> cancel(new LCancelArgs);
  EXPECT_FALSE(cancel->cancel);
}

TEST(NotificationParams, ItemConditionsComeFromTheHeapNotTheConditionsPool) {
  const std::uint64_t snapshot[2] = {0, 0};
  RCPtr<LConditionsParam> own = LConditionsParam::Create(0, 1, snapshot);
  const std::uint32_t blocks = LConditionsParam::Pool().GetBlockCount();
  const std::uint32_t spare = LConditionsParam::Pool().GetFreeCount();
  {
    // Held through the base class on purpose: the release goes through LConditionsParam as well,
    // and the counts after the scope would rise if the heap object were handed to that class's
    // pool.
    RCPtr<LConditionsParam> item(new LItemConditionsParam(0, 1, snapshot, 3, 4, 5));
    EXPECT_EQ(RCPtr<LItemConditionsParam>(item)->itemIndex, 3);
    EXPECT_EQ(LConditionsParam::Pool().GetBlockCount(), blocks);
    EXPECT_EQ(LConditionsParam::Pool().GetFreeCount(), spare);
  }
  EXPECT_EQ(LConditionsParam::Pool().GetBlockCount(), blocks);
  EXPECT_EQ(LConditionsParam::Pool().GetFreeCount(), spare);
}

TEST(NotificationParams, ACreateAndReleaseStormReusesAFewBlocks) {
  for (int round = 0; round < 1000; ++round) {
    RCPtr<LMouseButtonParam> down = LMouseButtonParam::Create(1, {round, round}, 0, 0, 1);
    RCPtr<LMouseButtonParam> up = LMouseButtonParam::Create(1, {round, round}, 0, 0, 0);
    RCPtr<LPointWithModifiersParam> move = LPointWithModifiersParam::Create({round, 0}, 0);
  }
  // Each round holds two button parameters and one move at once, then frees them, so 1000 rounds
  // need no more blocks than one round. The limit of 4 leaves room for blocks that other tests
  // have already added.
  EXPECT_LE(LMouseButtonParam::Pool().GetBlockCount(), 4u);
  EXPECT_LE(LPointWithModifiersParam::Pool().GetBlockCount(), 4u);
}

}  // namespace
}  // namespace PX
