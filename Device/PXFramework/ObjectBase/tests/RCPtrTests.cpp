#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ObjectBase/RefCountedObject.h"
#include "Probes.h"

namespace PX {
namespace {

using testing::LifeRecord;
using testing::LProbe;
using testing::MessageOf;

// A value that can be copied on write, as a string's text buffer is.
class LText : public LProbe {
 public:
  LText(LifeRecord* record, std::string text) : LProbe(record), m_text(std::move(text)) {}
  RCPtr<LRefCountedObject> CreateCopy() const override {
    ++copies;
    return RCPtr<LRefCountedObject>(new LText(m_record, m_text));
  }
  const std::string& Text() const { return m_text; }
  static inline int copies = 0;

 private:
  std::string m_text;
};

// A class whose copy comes back empty; its messages call it LControl.
class LNoCopy : public LProbe {
 public:
  using LProbe::LProbe;
  RCPtr<LRefCountedObject> CreateCopy() const override { return nullptr; }
};

// A copy of another class than the original.
class LWrongCopy : public LProbe {
 public:
  using LProbe::LProbe;
  RCPtr<LRefCountedObject> CreateCopy() const override { return RCPtr<LRefCountedObject>(new LProbe(m_record)); }
};

class LControl : public LProbe {
 public:
  using LProbe::LProbe;
};
class LButton : public LControl {
 public:
  using LControl::LControl;
};
class LLabel : public LControl {
 public:
  using LControl::LControl;
};

}  // namespace
}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LNoCopy, "class PX::LControl");
PX_DEFINE_TYPE_NAME(PX::LWrongCopy, "class PX::LWrongCopy");

namespace PX {
namespace {

TEST(RCPtr, CopiesShareAShareableObject) {
  LifeRecord record;
  RCPtr<LProbe> first(new LProbe(&record));
  EXPECT_EQ(first->GetRefCount(), 1);
  RCPtr<LProbe> second = first;
  ConstRCPtr<LProbe> third = first;
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(third.Get(), first.Get());
  EXPECT_EQ(first->GetRefCount(), 3);
  first = nullptr;
  second = nullptr;
  EXPECT_EQ(record.destroyed, 0);
  third = nullptr;
  EXPECT_EQ(record.destroyed, 1);
}

TEST(RCPtr, AssignmentTakesTheNewReferenceBeforeDroppingTheOld) {
  LifeRecord record;
  RCPtr<LProbe> a(new LProbe(&record));
  RCPtr<LProbe> b = a;
  RCPtr<LProbe>& alias = a;
  a = alias;  // itself
  a = b;  // same object
  EXPECT_EQ(a->GetRefCount(), 2);
  b = nullptr;
  EXPECT_EQ(a->GetRefCount(), 1);

  // An object reachable only through the old pointer survives assigning it
  // from a pointer that it owns itself.
  struct LNode : public LProbe {
    using LProbe::LProbe;
    RCPtr<LNode> next;
  };
  RCPtr<LNode> head(new LNode(&record));
  head->next = RCPtr<LNode>(new LNode(&record));
  head = head->next;
  EXPECT_EQ(record.destroyed, 1);
  EXPECT_EQ(head->GetRefCount(), 1);

  RCPtr<LProbe> empty;
  empty = RCPtr<LProbe>();  // nothing to release
  a = empty;                // releases the old object
  EXPECT_EQ(record.destroyed, 2);
}

TEST(RCPtr, MovingHandsOverTheReference) {
  LifeRecord record;
  RCPtr<LProbe> a(new LProbe(&record));
  RCPtr<LProbe> b(std::move(a));
  EXPECT_TRUE(a.IsNull());
  EXPECT_EQ(b->GetRefCount(), 1);
  RCPtr<LProbe> c(new LProbe(&record));
  c = std::move(b);
  EXPECT_EQ(record.destroyed, 1);
  EXPECT_EQ(c->GetRefCount(), 1);
}

TEST(RCPtr, DynamicCastYieldsAnEmptyPointerForAnotherClass) {
  LifeRecord record;
  RCPtr<LControl> label(new LLabel(&record));
  RCPtr<LControl> button(new LButton(&record));

  RCPtr<LButton> notAButton(label);
  EXPECT_TRUE(notAButton.IsNull());
  EXPECT_EQ(label->GetRefCount(), 1);

  RCPtr<LButton> isAButton(button);
  EXPECT_EQ(isAButton.Get(), button.Get());
  EXPECT_EQ(button->GetRefCount(), 2);

  RCPtr<LButton> fromEmpty{RCPtr<LControl>()};
  EXPECT_TRUE(fromEmpty.IsNull());
  RCPtr<LControl> upFromEmpty = RCPtr<LButton>();
  EXPECT_TRUE(upFromEmpty.IsNull());

  // Through the root class, as notification payloads arrive.
  RCPtr<LRefCountedObject> payload = label;
  ConstRCPtr<LLabel> asLabel(static_cast<const ConstRCPtr<LRefCountedObject>&>(payload));
  EXPECT_EQ(asLabel.Get(), label.Get());
  EXPECT_EQ(label->GetRefCount(), 3);
}

// Counts through a copy on write: the unshareable original keeps its one
// holder, the new holder gets a private, shareable copy.
TEST(RCPtr, TakingAnUnshareableObjectGivesAPrivateCopy) {
  LifeRecord record;
  LText::copies = 0;
  RCPtr<LText> owner(new LText(&record, "abc"));
  owner->SetUnshareable(true);

  RCPtr<LText> other = owner;
  EXPECT_NE(other.Get(), owner.Get());
  EXPECT_EQ(LText::copies, 1);
  EXPECT_EQ(owner->GetRefCount(), 1);
  EXPECT_FALSE(owner->IsShareable());
  EXPECT_EQ(other->GetRefCount(), 1);
  EXPECT_TRUE(other->IsShareable());
  EXPECT_EQ(other->Text(), "abc");

  RCPtr<LText> assigned;
  assigned = owner;
  EXPECT_NE(assigned.Get(), owner.Get());
  EXPECT_EQ(owner->GetRefCount(), 1);
  EXPECT_EQ(assigned->GetRefCount(), 1);

  // Marked shareable again, it is shared like any object.
  owner->SetUnshareable(false);
  RCPtr<LText> shared = owner;
  EXPECT_EQ(shared.Get(), owner.Get());
  EXPECT_EQ(LText::copies, 2);
  owner = shared = other = assigned = nullptr;
  EXPECT_EQ(record.destroyed, 3);
}

TEST(RCPtr, UnshareLeavesAnObjectWithOneReferenceAlone) {
  LifeRecord record;
  LText::copies = 0;
  RCPtr<LText> owner(new LText(&record, "x"));
  owner->SetUnshareable(true);
  LText* before = owner.Get();
  owner.Unshare();
  EXPECT_EQ(owner.Get(), before);
  EXPECT_EQ(LText::copies, 0);
}

TEST(RCPtr, UnshareWithoutACopyOfTheClassReleasesTheSharedObjectAndThrows) {
  LifeRecord record;
  RCPtr<LNoCopy> owner(new LNoCopy(&record));
  LNoCopy* shared = owner.Get();
  shared->AddRef();  // a second holder
  EXPECT_EQ(MessageOf([&] { owner.Unshare(); }),
            "Logic Error : class PX::LControl : PX::ConstRCPtr<class PX::LControl>::Unshare : "
            "objectbase\\RefCountedObject : Line 369");
  EXPECT_TRUE(owner.IsNull());
  EXPECT_EQ(shared->GetRefCount(), 1);

  RCPtr<LWrongCopy> wrong(new LWrongCopy(&record));
  wrong->AddRef();
  LWrongCopy* rawWrong = wrong.Get();
  EXPECT_EQ(MessageOf([&] { wrong.Unshare(); }),
            "Logic Error : class PX::LWrongCopy : PX::ConstRCPtr<class PX::LWrongCopy>::Unshare : "
            "objectbase\\RefCountedObject : Line 369");
  EXPECT_TRUE(wrong.IsNull());
  EXPECT_EQ(record.destroyed, 1);  // the copy of the other class is gone
  shared->Release();
  rawWrong->Release();
  EXPECT_EQ(record.destroyed, 3);
}

// A failed copy on write loses no reference: the new holder is not made,
// or an assigned one keeps what it held.
TEST(RCPtr, FailedCopyOnWriteLeaksNothingAndKeepsTheAssignedObject) {
  LifeRecord record;
  RCPtr<LNoCopy> owner(new LNoCopy(&record));
  owner->SetUnshareable(true);
  EXPECT_NE(MessageOf([&] { RCPtr<LNoCopy> copy = owner; }), "nothing thrown");
  EXPECT_EQ(owner->GetRefCount(), 1);

  RCPtr<LProbe> base(new LProbe(&record));  // the base CreateCopy throws
  base->SetUnshareable(true);
  RCPtr<LProbe> kept(new LProbe(&record));
  LProbe* keptRaw = kept.Get();
  EXPECT_NE(MessageOf([&] { kept = base; }), "nothing thrown");
  EXPECT_EQ(kept.Get(), keptRaw);
  EXPECT_EQ(kept->GetRefCount(), 1);
  EXPECT_EQ(base->GetRefCount(), 1);
  owner = nullptr;
  base = nullptr;
  kept = nullptr;
  EXPECT_EQ(record.destroyed, 3);
}

}  // namespace
}  // namespace PX
