#include <gtest/gtest.h>

#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/WrapperStringable.h"
#include "Probes.h"
#include "Utilities/Storage/StringT.h"

namespace PX {
namespace {

using testing::LifeRecord;
using testing::LProbe;

TEST(IStringable, BaseTextIsTheClassNameOfTheDynamicType) {
  LifeRecord record;
  RCPtr<LRefCountedObject> probe(new LProbe(&record));
  EXPECT_TRUE(probe->ToString() == u"class PX::testing::LProbe");
  RCPtr<LTaggableObject> taggable(new LTaggableObject());
  EXPECT_TRUE(taggable->ToString() == u"class PX::LTaggableObject");
}

TEST(LWrapperStringable, AnswersToStringWithTheWrappedText) {
  RCPtr<LWrapperStringable<>> wrapped = LWrapperStringable<>::Create(u"abc");
  EXPECT_TRUE(wrapped->ToString() == u"abc");
  EXPECT_EQ(wrapped->GetLength(), 3);  // the string itself is part of the object
  EXPECT_EQ(wrapped->GetRefCount(), 1);

  RCPtr<LTaggableObject> data = LWrapperStringable<>::CreateAsTaggable(u"44100 Hz");
  EXPECT_EQ(data->GetRefCount(), 1);
  EXPECT_TRUE(data->ToString() == u"44100 Hz");
  // The entry's data turns back into the wrapper by a dynamic cast.
  RCPtr<LWrapperStringable<>> back(data);
  ASSERT_FALSE(back.IsNull());
  EXPECT_TRUE(*back == u"44100 Hz");

  // A tag that is itself a text.
  data->SetTag(RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(u"tag")));
  EXPECT_TRUE(data->GetTag()->ToString() == u"tag");
}

}  // namespace
}  // namespace PX
