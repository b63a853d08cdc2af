/*
 * Exercises the reference counting of LRefCountedObject and the small classes built on it. Probe
 * objects report their destruction and cycle breaks into a LifeRecord on the test's stack, because
 * an object can't be asked anything once its last reference is gone. For the same reason the
 * record is declared before the objects that write to it. Tests that need exact return values call
 * AddRef and Release on raw pointers and must balance them by hand; the others let RCPtr do the
 * counting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ObjectBase/RefCountedObject.h"
#include "Probes.h"

namespace PX {
namespace {

using testing::LClient;
using testing::LifeRecord;
using testing::LProbe;
using testing::MessageOf;
using testing::Registry;

TEST(LRefCountedObject, ReleaseOfTheLastReferenceDestroysOnce) {
  LifeRecord record;
  auto* probe = new LProbe(&record);
  // A new object has no reference yet; whoever creates it must take the first one.
  EXPECT_EQ(probe->GetRefCount(), 0);
  EXPECT_EQ(probe->AddRef(), 1);
  EXPECT_EQ(probe->AddRef(), 2);
  EXPECT_EQ(probe->Release(), 1);
  EXPECT_EQ(record.destroyed, 0);
  // The pointer dangles after this call, so only the record is read from here on.
  EXPECT_EQ(probe->Release(), 0);
  EXPECT_EQ(record.destroyed, 1);
}

// Release with outside references and registrations (each registration is
// one reference and one circular reference): when only the registrations and
// the caller are left, the cycle is broken once and the object goes.
TEST(LRefCountedObject, ReleaseBreaksCyclesOnlyWhenJustTheCallerIsLeftOutside) {
  struct Case {
    int outside;        // references held by the test
    int registrations;  // references held by registries, counted as circular
    int released;       // outside references released
    int expectedCycleBreaks;
    bool expectedDestroyed;
  };
  const Case cases[] = {
      {1, 0, 1, 0, true},   // (1, 0): destroyed without a cycle break
      {2, 1, 1, 0, false},  // (3, 1): only decrements
      {1, 1, 1, 1, true},   // (2, 1): one break, nested release does not call again
      {1, 3, 1, 1, true},   // three registrations in three registries
      {2, 1, 2, 1, true},   // the second outside release breaks the cycle
      {3, 2, 2, 0, false},
  };
  for (const Case& c : cases) {
    LifeRecord record;
    // One registry for each registration, so that a break has to reach several registries and not
    // just empty one.
    std::vector<Registry> registries(c.registrations);
    auto* client = new LClient(&record);
    for (int i = 0; i < c.outside; ++i) {
      client->AddRef();
    }
    for (Registry& registry : registries) {
      client->Subscribe(&registry);
    }
    // The count includes the circular references: with {2, 1} it is 3, of which 1 is circular.
    EXPECT_EQ(client->GetRefCount(), c.outside + c.registrations);
    EXPECT_EQ(client->GetCircularRefCount(), c.registrations);
    for (int i = 0; i < c.released; ++i) {
      // The release that breaks the cycle returns 0, because the registrations' references go
      // within the same call. With {1, 3, 1} the result is therefore 0 and not 3. Other releases
      // lower the count by one: with {2, 1, 2} the first returns 2 + 1 - 0 - 1 = 2 and the second
      // 0.
      const int expected = c.expectedDestroyed && i == c.released - 1 ? 0 : c.outside + c.registrations - i - 1;
      EXPECT_EQ(client->Release(), expected);
    }
    // One break covers all registrations, so {1, 3, 1} expects 1 and not 3.
    EXPECT_EQ(record.cycleBreaks, c.expectedCycleBreaks) << c.outside << "/" << c.registrations;
    EXPECT_EQ(record.destroyed, c.expectedDestroyed ? 1 : 0) << c.outside << "/" << c.registrations;
    if (c.expectedDestroyed) {
      for (const Registry& registry : registries) {
        EXPECT_EQ(registry.GetCount(), 0u);
      }
    } else {
      // Clean up: the remaining outside references, the last of which breaks the cycle.
      for (int i = c.released; i < c.outside; ++i) {
        // For {3, 2, 2} this runs once, at a count of 3 with 2 circular references.
        client->Release();
      }
      EXPECT_EQ(record.destroyed, 1);
    }
  }
}

TEST(LRefCountedObject, OverrideSeesTheBaseCheckPassAfterDroppingItsRegistrations) {
  LifeRecord record;
  Registry registry;
  RCPtr<LClient> client(new LClient(&record));
  client->Subscribe(&registry);
  // Subscribing twice to the same registry makes two registrations, which with the smart pointer's
  // own reference gives the count of 3 below.
  client->Subscribe(&registry);
  EXPECT_EQ(client->GetRefCount(), 3);
  client = nullptr;
  EXPECT_EQ(record.cycleBreaks, 1);
  // The base check gives S_OK only at one reference and no circular ones, so both registrations
  // must already have been dropped when it ran.
  EXPECT_EQ(record.lastCheck, S_OK);
  EXPECT_EQ(record.destroyed, 1);
  EXPECT_EQ(registry.GetCount(), 0u);
}

TEST(LRefCountedObject, BaseCycleCheckAllowsFreeingOnlyAtOneReferenceWithoutCircularOnes) {
  struct Case {
    int count;
    int circular;
    PXRESULT expected;
  };
  // Only {1, 0} may be freed. {0, 0} fails too: the check expects the caller to still hold its
  // reference.
  const Case cases[] = {{1, 0, S_OK}, {1, 1, E_FAIL}, {2, 0, E_FAIL}, {0, 0, E_FAIL}};
  for (const Case& c : cases) {
    LifeRecord record;
    auto* probe = new LProbe(&record);
    for (int i = 0; i < c.count; ++i) {
      probe->AddRef();
    }
    probe->AddCircularReferences(c.circular);
    // The qualified name bypasses virtual dispatch, so the base version is what runs here.
    EXPECT_EQ(probe->LRefCountedObject::ReleaseCircularReferences(), c.expected) << c.count << "/" << c.circular;
    // The circular references were added without any registry behind them. They are taken back so
    // that the loop below releases ordinary references only.
    probe->AddCircularReferences(-c.circular);
    // The extra reference gives the case with count 0 something to release. With count 2 there are
    // now three, and the loop ends when the third Release returns 0, without touching the object
    // again.
    probe->AddRef();
    while (probe->Release() > 0) {
    }
    EXPECT_EQ(record.destroyed, 1);
  }
}

TEST(LRefCountedObject, MarksUnshareableOnlyWhileAtMostOneReferenceExists) {
  struct Case {
    int count;
    bool unshareable;
    bool throws;
    bool shareableAfter;
  };
  // Two references are the first count at which marking throws, and the object then stays
  // shareable. Clearing the mark is accepted at 5 references as well.
  const Case cases[] = {
      {0, true, false, false}, {1, true, false, false}, {2, true, true, true},
      {0, false, false, true}, {2, false, false, true}, {5, false, false, true},
  };
  for (const Case& c : cases) {
    LifeRecord record;
    auto* probe = new LProbe(&record);
    for (int i = 0; i < c.count; ++i) {
      probe->AddRef();
    }
    // MessageOf gives "nothing thrown" when the call returns normally, so both outcomes can be
    // compared as text.
    const std::string message = MessageOf([&] { probe->SetUnshareable(c.unshareable); });
    if (c.throws) {
      EXPECT_EQ(message, "Runtime Error : PX::LRefCountedObject::SetUnshareable : ObjectBase\\RefCountedObject : Line 29");
    } else {
      EXPECT_EQ(message, "nothing thrown");
    }
    EXPECT_EQ(probe->IsShareable(), c.shareableAfter) << c.count << " " << c.unshareable;
    // The mark is cleared before the cleanup takes another reference, so that the object is an
    // ordinary shareable one again.
    probe->SetUnshareable(false);
    probe->AddRef();
    while (probe->Release() > 0) {
    }
  }
}

TEST(LRefCountedObject, UndoAndCreateCopyOfTheBaseThrowTheirLogicErrors) {
  LifeRecord record;
  RCPtr<LProbe> probe(new LProbe(&record));
  EXPECT_EQ(MessageOf([&] { probe->Undo(); }),
            "Logic Error : Undo() not implemented for RefCountedObject : PX::LRefCountedObject::Undo : "
            "objectbase\\RefCountedObject : Line 155");
  EXPECT_EQ(MessageOf([&] { probe->CreateCopy(); }),
            "Logic Error : CreateCopy() not implemented for RefCountedObject : PX::LRefCountedObject::CreateCopy : "
            "objectbase\\RefCountedObject : Line 228");
  // The failed calls must leave the count as it was.
  EXPECT_EQ(probe->GetRefCount(), 1);
}

// Two framework bases over one virtual LRefCountedObject: one count.
TEST(LRefCountedObject, VirtualBaseGivesOneCountToObjectsWithSeveralBases) {
  struct LFirst : public virtual LRefCountedObject {};
  struct LSecond : public virtual LRefCountedObject {};
  // LProbe is a third path to LRefCountedObject. Without virtual inheritance on each path the
  // object would hold several counts, and releasing through one base would ignore holders of
  // another.
  struct LBoth : public LFirst, public LSecond, public LProbe {
    explicit LBoth(LifeRecord* r) : LProbe(r) {}
  };
  LifeRecord record;
  RCPtr<LBoth> both(new LBoth(&record));
  RCPtr<LFirst> first = both;
  RCPtr<LSecond> second = both;
  // One reference each for both, first and second, although they point to different base parts.
  EXPECT_EQ(both->GetRefCount(), 3);
  both = nullptr;
  first = nullptr;
  EXPECT_EQ(record.destroyed, 0);
  // The last holder knows the object only as an LSecond, yet the whole object must go, including
  // the LProbe part that reports to the record.
  second = nullptr;
  EXPECT_EQ(record.destroyed, 1);
}

TEST(LTaggableObject, StartsWithoutTagAndReleasesItWhenDestroyed) {
  LifeRecord record;
  auto* taggable = new LTaggableObject();
  RCPtr<LTaggableObject> holder(taggable);
  EXPECT_TRUE(holder->GetTag().IsNull());
  holder->SetTag(RCPtr<LRefCountedObject>(new LProbe(&record)));
  // The temporary pointer passed to SetTag is gone by now, so the single reference is the one the
  // taggable object keeps.
  EXPECT_EQ(holder->GetTag()->GetRefCount(), 1);
  holder = nullptr;
  EXPECT_EQ(record.destroyed, 1);
}

TEST(LHolder, StartsAtZeroAndKeepsWhatIsWritten) {
  RCPtr<LHolder<double>> real(new LHolder<double>());
  RCPtr<LHolder<bool>> flag(new LHolder<bool>());
  RCPtr<LHolder<LONG>> number(new LHolder<LONG>());
  EXPECT_EQ(real->GetValue(), 0.0);
  EXPECT_FALSE(flag->GetValue());
  EXPECT_EQ(number->GetValue(), 0);
  *real->GetPointer() = 2.5;
  // One value is written through its pointer and the other through the setter, and each is read
  // back the opposite way, which shows that both reach the same storage.
  number->SetValue(-7);
  EXPECT_EQ(real->GetValue(), 2.5);
  EXPECT_EQ(*number->GetPointer(), -7);
}

TEST(LWrapper, HoldsADeepCopyThatGoesWithTheWrapper) {
  struct Values {
    std::vector<int> items;
  };
  Values original{{1, 2, 3}};
  RCPtr<LWrapper<Values>> wrapped(new LWrapper<Values>(original));
  // Changing the original after wrapping would show up below if the wrapper shared its vector.
  original.items.push_back(4);
  EXPECT_EQ(wrapped->items, (std::vector<int>{1, 2, 3}));
  wrapped = nullptr;  // the vector goes with it (checked by the leak checker)
}

}  // namespace
}  // namespace PX
