// The driver in the simulated machine: loaded through DriverEntry, the
// virtual Tessaro plugged in and started, the filters it publishes, and the
// plug-and-play and power sequences that follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AudioFilter.h"
#include "DriverTest.h"

namespace {

struct PublishedFilter {
  const char16_t* reference;
  const GUID* category;  // render or capture
  const char16_t* name;  // FriendlyName
};

const PublishedFilter kProductFilters[] = {
    {u"CORVANEDJTESSAROOUT12", &KSCATEGORY_RENDER, u"Corvane DJ Tessaro Out 1-2"},
    {u"CORVANEDJTESSAROOUT34", &KSCATEGORY_RENDER, u"Corvane DJ Tessaro Out 3-4"},
    {u"CORVANEDJTESSAROMULTIOUT", &KSCATEGORY_RENDER, u"Corvane DJ Tessaro Multi Out"},
    {u"CORVANEDJTESSAROIN12", &KSCATEGORY_CAPTURE, u"Corvane DJ Tessaro In 1-2"},
    {u"CORVANEDJTESSAROIN34", &KSCATEGORY_CAPTURE, u"Corvane DJ Tessaro In 3-4"},
    {u"CORVANEDJTESSAROIN56", &KSCATEGORY_CAPTURE, u"Corvane DJ Tessaro In 5-6"},
    {u"CORVANEDJTESSAROMULTIIN", &KSCATEGORY_CAPTURE, u"Corvane DJ Tessaro Multi In"},
};

class PlugAndPlayTest : public DriverTest {};

TEST_F(PlugAndPlayTest, LoadsStartsTheEngineAndPublishesTheControlAndAudioFilters) {
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_EQ(Adapter()->RunState(), Started);
  EXPECT_TRUE(Adapter()->IsDeviceStarted());
  EXPECT_FALSE(ControlPath().empty());
  for (const auto& f : kProductFilters) {
    SCOPED_TRACE(std::string(f.reference, f.reference + std::char_traits<char16_t>::length(f.reference)));
    EXPECT_FALSE(AudioPath(*f.category, f.reference).empty());
    EXPECT_FALSE(AudioPath(KSCATEGORY_AUDIO, f.reference).empty());
  }
}

}  // namespace
