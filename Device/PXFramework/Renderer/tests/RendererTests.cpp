/*
 * Checks the context stack, the state stack with its clips and translations, and the renderer
 * factory. Most frame tests run on a recording renderer with one started context: they set the
 * state directly, call an operation, then compare both the resulting state and the calls the base
 * made to the backend. Keeping the two in step is the main rule under test, since a backend draws
 * by the calls while later operations compute from the state. The factory tests add the
 * placeholder renderer and contexts that belong to another renderer.
 */
#include "Renderer/Renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Renderer/D3D9Renderer.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "Win32Test.h"

namespace PX {
namespace {

using ::testing::ElementsAre;

// The message of what fn throws as E; empty when it throws nothing.
template <class E, class F>
std::string ThrownMessage(F&& fn) {
  // The framework's exceptions can be caught as ExceptionBase, read through What(), or as a
  // standard type, read through what(). The constexpr branch compiles only the one that E has. An
  // exception of another type passes through and fails the test.
  try {
    fn();
  } catch (const E& e) {
    if constexpr (std::is_same_v<E, ExceptionBase>) {
      return e.What();
    } else {
      return e.what();
    }
  }
  return {};
}

// A recording renderer with one started context: a frame in progress.
class FrameTest : public ::testing::Test {
 protected:
  // The set-up calls are cleared so that each test sees only what it caused itself.
  FrameTest() {
    renderer->InitRenderContextInfo({0, 0, 200, 100}, nullptr, false, context);
    renderer->RenderStart(context);
    renderer->ClearCalls();
  }
  ~FrameTest() override {
    // Finishing a context that is not current throws, and an exception leaving a destructor ends
    // the program. The check covers tests that have already finished the context themselves.
    if (renderer->GetCurrentContext() == context.Get()) {
      renderer->RenderFinish(context);
    }
  }

  // A live reference into the context. Writing through it bypasses the renderer and leaves no
  // entry in the record.
  RenderState& State() { return context->GetState(); }

  RCPtr<LRecordingRenderer> renderer{new LRecordingRenderer};
  RCPtr<LRenderContextInfo> context;
};

// --- Context stack --------------------------------------------------------

TEST_F(FrameTest, ContextStackRefusesNullReenteredAndMismatchedContexts) {
  RCPtr<LRenderContextInfo> offscreen;
  // This only makes the second context; it is not on the stack until it is started further down.
  renderer->InitRenderContextInfo({0, 0, 50, 50}, nullptr, true, offscreen);

  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { renderer->RenderStart(nullptr); }),
            "Runtime Error : Render context is NULL : PX::LRenderer::RenderStart : "
            "Device\\PXFramework\\Renderer\\Renderer : Line 231");
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { renderer->RenderStart(context); }),
            "Runtime Error : Render context reentered. : PX::LRenderer::RenderStart : "
            "Device\\PXFramework\\Renderer\\Renderer : Line 237");
  EXPECT_EQ(renderer->GetContextDepth(), 1u);

  // Nested: only the last started context can finish.
  renderer->RenderStart(offscreen);
  EXPECT_EQ(renderer->GetCurrentContext(), offscreen.Get());
  const std::string mismatch =
      "Runtime Error : RenderFinish context does not match RenderStart context : PX::LRenderer::RenderFinish : "
      "Device\\PXFramework\\Renderer\\Renderer : Line 250";
  // A mismatch must leave the stack alone: the depth stays 2 and both contexts can still be
  // finished in the right order, offscreen first.
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { renderer->RenderFinish(context); }), mismatch);
  EXPECT_EQ(renderer->GetContextDepth(), 2u);
  EXPECT_EQ(renderer->RenderFinish(offscreen), S_OK);
  EXPECT_EQ(renderer->RenderFinish(context), S_OK);
  EXPECT_EQ(renderer->GetCurrentContext(), nullptr);

  // Nothing started: finishing is a mismatch too, and the framework's
  // handlers catch it as one of theirs.
  EXPECT_EQ(ThrownMessage<ExceptionBase>([&] { renderer->RenderFinish(context); }), mismatch);
}

// The calls are still recorded, but there is no state to change. Setting the viewport or stencil
// reports S_OK all the same.
TEST(RendererWithoutFrame, StateOperationsDoNothingWhileNoContextIsCurrent) {
  RCPtr<LRecordingRenderer> renderer(new LRecordingRenderer);
  renderer->PushState();
  renderer->PushClip({0, 0, 10, 10}, {0, 0, 10, 10}, LStencil::Create(4, 4), true);
  renderer->PushTranslation({3, 3});
  renderer->Translate({1, 1});
  renderer->SetClipRect({0, 0, 1, 1});
  EXPECT_EQ(renderer->SetViewport({0, 0, 1, 1}), S_OK);
  EXPECT_EQ(renderer->SetStencil(nullptr), S_OK);
  renderer->PopState();
  EXPECT_EQ(renderer->GetCurrentContext(), nullptr);
}

// --- State stack ----------------------------------------------------------

TEST_F(FrameTest, PushTranslationNeedsASavedStateAndMovesByWholePixels) {
  // No state has been saved yet, so the push has no effect. The record proves it: no Translate
  // follows PushTranslation, and the pop finds nothing to restore.
  renderer->PushTranslation({2.5, -2.5});
  renderer->PopState();
  EXPECT_EQ(State(), RenderState());
  EXPECT_THAT(renderer->TakeCalls(), ElementsAre("PushTranslation(2.5 -2.5)", "PopState()"));

  State().clip = {10, 10, 50, 50};
  renderer->PushState();
  renderer->PushTranslation({2.5, -2.5});
  // Halves round away from zero, so (2.5, -2.5) becomes (3, -3). The clip is kept in local
  // coordinates and must move the other way to stay in place: 10 - 3 = 7 and 10 + 3 = 13.
  EXPECT_EQ(State().translation, (PointT<double>{3, -3}));
  EXPECT_EQ(State().clip, (RectT<double>{7, 13, 50, 50}));  // same place in window pixels
  // One state comes from PushState and one from PushTranslation, which saves its own, so each
  // needs its own pop.
  EXPECT_EQ(context->GetSavedStates().size(), 2u);
  EXPECT_THAT(renderer->CallsNamed("Translate"), ElementsAre("Translate(3 -3)"));
}

// One PushClip from a state with translation (10, 20) and clip
// (0, 0, 100, 100) in its local coordinates.
TEST_F(FrameTest, PushClipInstallsTheClipAndMovesTheOrigin) {
  // The stored clip and the device calls use different coordinates when intersect is set:
  // SetClipRect still works in the old ones, stored is already in the new ones.
  struct Case {
    const char* name;
    RectT<double> origin;
    RectT<double> clip;
    bool intersect;
    PointT<double> translation;  // afterwards
    RectT<double> stored;        // the state's clip afterwards, in the new coordinates
    std::vector<std::string> device;  // the base's calls of the backend, in order
  };
  // First case: the origin spans x 20 to 70 and y 30 to 80, the clip y 10 to 50, so the overlap is
  // (20, 30, 50, 20). Taking off the origin (20, 30) gives the stored (0, 0, 50, 20), and the
  // translation becomes (10 + 20, 20 + 30). In the fractional case the clip's x edges 2.5 and 13
  // snap to 2 and 13, width 11, while the origin 2.5 rounds to 3, so the stored x is 2 - 3 = -1.
  // An empty overlap is applied as all zeros and then shifted by the origin like any other clip.
  const Case cases[] = {
      {"nested clip shrinks to the overlap",
       {20, 30, 50, 50}, {10, 10, 200, 40}, true, {30, 50}, {0, 0, 50, 20},
       {"SetClipRect(20 30 50 20)", "Translate(20 30)"}},
      {"clip only touching the origin leaves nothing visible",
       {20, 30, 50, 50}, {10, 10, 200, 20}, true, {30, 50}, {-20, -30, 0, 0},
       {"SetClipRect(0 0 0 0)", "Translate(20 30)"}},
      {"clip inside origin",
       {20, 30, 50, 50}, {25, 35, 10, 10}, true, {30, 50}, {5, 5, 10, 10},
       {"SetClipRect(25 35 10 10)", "Translate(20 30)"}},
      {"fractional origin rounds half away from zero, the clip edges snap down",
       {2.5, -2.5, 50, 50}, {2.5, 0.25, 10.5, 10}, true, {13, 17}, {-1, 3, 11, 10},
       {"SetClipRect(2 0 11 10)", "Translate(3 -3)"}},
      {"negative extents are turned round",
       {10, 20, 100, 100}, {30, 30, -20, -10}, false, {10, 20}, {10, 20, 20, 10},
       {"Translate(0 0)", "SetClipRect(10 20 20 10)"}},
      {"clip beside the origin leaves nothing visible",
       {0, 0, 10, 10}, {40, 40, 10, 10}, true, {10, 20}, {0, 0, 0, 0},
       {"SetClipRect(0 0 0 0)", "Translate(0 0)"}},
      {"origin outside the current clip leaves nothing visible",
       {150, 0, 10, 10}, {150, 0, 10, 10}, true, {160, 20}, {-150, 0, 0, 0},
       {"SetClipRect(0 0 0 0)", "Translate(150 0)"}},
      {"window origin: moved there, clip taken in the new coordinates",
       {15, 25, 40, 40}, {0.5, 0, 30.5, 30.2}, false, {15, 25}, {0, 0, 31, 30},
       {"Translate(5 5)", "SetClipRect(0 0 31 30)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PushClip leaves its saved state behind and the cases do not pop, so stack, state and record
    // are reset by hand before each one.
    context->GetSavedStates().clear();
    State() = RenderState();
    State().translation = {10, 20};
    State().clip = {0, 0, 100, 100};
    const RenderState before = State();
    renderer->ClearCalls();

    renderer->PushClip(c.origin, c.clip, nullptr, c.intersect);
    EXPECT_EQ(State().translation, c.translation);
    EXPECT_EQ(State().clip, c.stored);
    ASSERT_EQ(context->GetSavedStates().size(), 1u);
    // The saved entry must be the state from before the push, or the matching pop could not bring
    // it back.
    EXPECT_EQ(context->GetSavedStates().back(), before);
    // Keeps only the two calls that move or clip the device. The PushClip entry itself is left
    // out.
    std::vector<std::string> device;
    for (const RecordedCall& call : renderer->GetCalls()) {
      if (call.name == "SetClipRect" || call.name == "Translate") {
        device.push_back(call.ToString());
      }
    }
    EXPECT_EQ(device, c.device);
  }
}

// The clip a backend applies and the clip the state keeps must name the same
// window pixels, whichever way the origin was given.
TEST_F(FrameTest, AppliedAndStoredClipNameTheSameWindowPixels) {
  for (bool intersect : {true, false}) {
    SCOPED_TRACE(intersect ? "intersect" : "window origin");
    context->GetSavedStates().clear();
    State() = RenderState();
    State().translation = {10, 20};
    renderer->ClearCalls();
    // With intersect the clip is relative to the old translation: 10 + 16 = 26, 20 + 26 = 46 in
    // the window. Without it the origin (15, 25) becomes the translation first, and the same clip
    // lands at 15 + 16 = 31, 25 + 26 = 51.
    renderer->PushClip({15, 25, 40, 40}, {16, 26, 5, 5}, nullptr, intersect);
    const RecordedCall* applied = nullptr;
    for (const RecordedCall& call : renderer->GetCalls()) {
      if (call.name == "SetClipRect") {
        // Points into the renderer's record, so no further call may be recorded while it is in
        // use.
        applied = &call;
      }
    }
    ASSERT_NE(applied, nullptr);
    // Window pixels of the applied clip: its argument in the translation
    // current when SetClipRect came.
    const std::string argument = applied->arguments;
    double x, y, w, h;
    // Reading the numbers back from the text loses nothing here, because small whole numbers
    // survive %g exactly.
    ASSERT_EQ(std::sscanf(argument.c_str(), "%lf %lf %lf %lf", &x, &y, &w, &h), 4);
    const double translationX = applied->translation.x;
    const double translationY = applied->translation.y;
    EXPECT_EQ(x + translationX, State().clip.x + State().translation.x);
    EXPECT_EQ(y + translationY, State().clip.y + State().translation.y);
    EXPECT_EQ(w, State().clip.width);
    EXPECT_EQ(h, State().clip.height);
  }
}

TEST_F(FrameTest, PopStateRestoresEveryFieldThroughTheBackend) {
  RCPtr<LStencil> stencil = LStencil::Create(8, 8);
  State().translation = {10, 20};
  State().opacity = 0.5f;
  const RenderState saved = State();

  renderer->PushClip({3, 4, 50, 50}, {0, 0, 20, 20}, stencil, true);
  State().opacity = 0.25f;
  // A direct Translate is not rounded and saves no state, so the pop has to undo it together with
  // the clip's origin: 3 + 0.3 and 4 + 0.1 make the Translate(-3.3 -4.1) below.
  renderer->Translate({0.3, 0.1});
  ASSERT_NE(State(), saved);
  renderer->ClearCalls();

  renderer->PopState();
  // Exact equality is required. Adding the rounded difference back in floating point does not
  // promise that, so the saved values themselves must return.
  EXPECT_EQ(State(), saved);
  // Opacity has no backend call in the record; it comes back with the state alone.
  EXPECT_EQ(State().opacity, 0.5f);
  EXPECT_FALSE(State().stencilActive);
  EXPECT_THAT(renderer->TakeCalls(),
              ElementsAre("PopState()", "Translate(-3.3 -4.1)",
                          "SetClipRect(-5e+15 -5e+15 1e+16 1e+16)", "SetStencil(null)"));
  renderer->PopState();  // nothing saved: nothing happens
  EXPECT_EQ(State(), saved);
  EXPECT_THAT(renderer->TakeCalls(), ElementsAre("PopState()"));
}

TEST_F(FrameTest, NonFiniteOriginsAreUndoneExactlyByThePop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  State().translation = {10, 20};
  const RenderState saved = State();
  // Once NaN or infinity is in the translation, no subtraction can bring back the old value, and
  // NaN does not even equal itself. Only a restored copy passes the final comparison.
  renderer->PushClip({nan, inf, 10, 10}, {0, 0, 5, 5}, nullptr, true);
  EXPECT_EQ(State().clip.width, 0.0);  // nothing can be visible
  renderer->PushState();
  renderer->PushTranslation({1e300, nan});
  // Three pops match the three saved states: those of PushTranslation, PushState and PushClip.
  renderer->PopState();
  renderer->PopState();
  renderer->PopState();
  EXPECT_EQ(State(), saved);
}

TEST_F(FrameTest, ASecondStencilIsAFreshOneOfTheSameSize) {
  RCPtr<LStencil> first = LStencil::Create(16, 9);
  RCPtr<LStencil> second = LStencil::Create(4, 4);
  const RectT<double> all{0, 0, 100, 100};

  // A clip without a stencil leaves the stencil alone and makes no SetStencil call.
  renderer->PushClip(all, all, nullptr, true);
  EXPECT_FALSE(State().stencilActive);
  EXPECT_TRUE(renderer->CallsNamed("SetStencil").empty());

  renderer->PushClip(all, all, first, true);
  EXPECT_EQ(State().stencil, first);
  EXPECT_TRUE(State().stencilActive);

  // While one stencil is active, a further one is not installed itself. The state gets a new
  // object with the bounds of the one passed in, here 4 by 4.
  renderer->PushClip(all, all, second, true);
  ASSERT_TRUE(State().stencil);
  EXPECT_NE(State().stencil, second);
  EXPECT_NE(State().stencil, first);
  EXPECT_EQ(State().stencil->GetBounds(), (RectT<LONG>{0, 0, 4, 4}));
  EXPECT_THAT(renderer->CallsNamed("SetStencil"), ElementsAre("SetStencil(16 9)", "SetStencil(4 4)"));

  // The pop must return the very object that was active before, not another fresh one.
  renderer->PopState();
  EXPECT_EQ(State().stencil, first);
  renderer->PopState();
  EXPECT_EQ(State().stencil, nullptr);
  EXPECT_FALSE(State().stencilActive);
}

// What a control tree does: its clip, a child's clip and translation inside
// it, drawing at each level. The recording shows where each fill landed.
TEST_F(FrameTest, NestedClipsAndTranslationsPlaceTheDrawing) {
  {
    // The colours serve as marks for telling the three fills apart. The guards undo their clips in
    // reverse order as their scopes end.
    CAutoClip outer(renderer, ClipParams::Clip({10, 10, 100, 50}, {10, 10, 100, 50}));
    renderer->FillRect({0, 0, 5, 5}, ColorT::FromARGB(0xFF000001), true);
    {
      CAutoClip inner(renderer, ClipParams::Clip({90, 40, 30, 30}, {90, 40, 30, 30}));
      // The offset rounds to (1, 1). It takes effect only because the clips around it have already
      // saved a state.
      CAutoClip shifted(renderer, ClipParams::Translation({0.5, 1.4}));
      renderer->FillRect({0, 0, 5, 5}, ColorT::FromARGB(0xFF000002), false);
    }
    renderer->FillRect({1, 1, 5, 5}, ColorT::FromARGB(0xFF000003), true);
  }
  std::vector<const RecordedCall*> fills;
  for (const RecordedCall& call : renderer->GetCalls()) {
    if (call.name == "FillRect") {
      // These pointers refer to the renderer's own record and stay valid only because nothing more
      // is recorded before they are read.
      fills.push_back(&call);
    }
  }
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0]->translation, (PointT<double>{10, 10}));
  EXPECT_EQ(fills[0]->clip, (RectT<double>{0, 0, 100, 50}));
  // Inner: (100, 50) in the window, clipped to the outer's (10..110, 10..60),
  // then one pixel further right and down.
  EXPECT_EQ(fills[1]->translation, (PointT<double>{101, 51}));
  // The inner clip starts at (90, 40) in an outer one of 100 by 50, so 10 by 10 is left of its 30
  // by 30. The shift by one pixel then moves its corner to (-1, -1).
  EXPECT_EQ(fills[1]->clip, (RectT<double>{-1, -1, 10, 10}));
  EXPECT_EQ(fills[2]->ToString(), "FillRect(1 1 5 5, #FF000003, blend)");
  EXPECT_EQ(fills[2]->translation, (PointT<double>{10, 10}));
  EXPECT_EQ(State(), RenderState());
  EXPECT_TRUE(context->GetSavedStates().empty());
}

TEST_F(FrameTest, EveryAutoClipFlavorLeavesOnePop) {
  for (ClipParams params : {ClipParams::State(), ClipParams::Clip({1, 2, 3, 4}, {0, 0, 9, 9}),
                            ClipParams::Translation({5, 5})}) {
    renderer->PushState();  // a translation is only pushed inside a pushed state
    {
      CAutoClip clip(renderer, params);
      // One state is the test's own PushState, the other belongs to the guard. Back at 1 after the
      // scope, the guard has removed exactly what it added.
      EXPECT_EQ(context->GetSavedStates().size(), 2u);
    }
    EXPECT_EQ(context->GetSavedStates().size(), 1u);
    renderer->PopState();
  }
  {
    // The guard's scope must also end without effect when its push did nothing.
    CAutoClip nothing(renderer, ClipParams::Translation({5, 5}));  // nothing saved: no push
    EXPECT_TRUE(context->GetSavedStates().empty());
  }
  EXPECT_EQ(State(), RenderState());
}

TEST_F(FrameTest, UnknownAutoClipFlavorThrowsAndGivesTheRendererBack) {
  ClipParams params;
  params.flavor = static_cast<ClipFlavor>(7);
  // A constructor that throws gets no destructor call for its object, so a reference it took on
  // the renderer has to be dropped on the way out. The count afterwards shows that.
  const std::int32_t references = renderer->GetRefCount();
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { CAutoClip clip(renderer, params); }),
            "Runtime Error : Unknown PushClip flavor : PX::CAutoClip::CAutoClip : "
            "Device\\PXFramework\\Renderer\\Renderer : Line 404");
  EXPECT_EQ(renderer->GetRefCount(), references);
  EXPECT_TRUE(context->GetSavedStates().empty());
}

TEST_F(FrameTest, FillAndFrameDrawOnlyTheVisibleParts) {
  // White with zero alpha: what is skipped is decided by the alpha, not by the colour part. The
  // first call therefore only fills and the second only frames.
  const ColorT none = ColorT::FromARGB(0x00FFFFFF);
  const ColorT red = ColorT::FromARGB(0xFFFF0000);
  renderer->FillAndFrameRect({1, 2, 3, 4}, red, none, 2);
  renderer->FillAndFrameRect({1, 2, 3, 4}, none, red, 2);
  EXPECT_THAT(renderer->CallsNamed("FillRect"), ElementsAre("FillRect(1 2 3 4, #FFFF0000, blend)"));
  EXPECT_THAT(renderer->CallsNamed("DrawRect"), ElementsAre("DrawRect(1 2 3 4, #FFFF0000, 2)"));
}

TEST_F(FrameTest, ViewportChangesTheCurrentContext) {
  // The base passes the viewport on to the context that is current, here the fixture's.
  renderer->SetViewport({5, 6, 70, 80});
  EXPECT_EQ(context->GetViewport(), (RectT<LONG>{5, 6, 70, 80}));
  std::int32_t width = 0, height = 0;
  context->GetMaxViewportSize(width, height);
  EXPECT_EQ(width, 4096);
}

// --- Render contexts --------------------------------------------------------

TEST(RenderContextInfo, AWindowContextHoldsADeviceContextUntilItGoes) {
  // Counted relative to this value, so device contexts opened elsewhere do not matter. The window
  // context adds one and must give it back when its last reference goes at the end of the scope.
  const long open = Win32Test::OpenDeviceContexts();
  HWND window = reinterpret_cast<HWND>(0x1230);
  {
    RCPtr<LRenderContextInfo> context(new LD3D9RenderContextInfo({0, 0, 10, 10}, window, false));
    EXPECT_NE(context->GetDeviceContext(), nullptr);
    EXPECT_EQ(WindowFromDC(context->GetDeviceContext()), window);
    EXPECT_EQ(Win32Test::OpenDeviceContexts(), open + 1);
    RCPtr<LRenderContextInfo> offscreen(new LD3D9RenderContextInfo({0, 0, 10, 10}, nullptr, true));
    EXPECT_EQ(offscreen->GetDeviceContext(), nullptr);
    EXPECT_TRUE(offscreen->IsOffscreenOnly());
    EXPECT_EQ(context->GetState(), RenderState());
    // The default clip is made from float values, so the doubles are the nearest floats widened:
    // 1e16f is 10000000272564224. In the record %g shortens them to -5e+15 and 1e+16.
    EXPECT_EQ(context->GetState().clip.x, -5000000136282112.0);
    EXPECT_EQ(context->GetState().clip.width, 10000000272564224.0);
    EXPECT_EQ(context->GetState().clip.width, static_cast<double>(1e16f));
  }
  EXPECT_EQ(Win32Test::OpenDeviceContexts(), open);
}

// --- Factory ------------------------------------------------------------------

RCPtr<LRenderer> CreateRecording(const RectT<LONG>&, HWND) { return RCPtr<LRenderer>(new LRecordingRenderer(1)); }

TEST(RendererFactory, BuildsTheRegisteredTypesAndThePlaceholder) {
  // A type outside the known range is a domain error, whereas a known type with no creator
  // registered is a runtime error, checked below.
  EXPECT_EQ(ThrownMessage<std::domain_error>([] { LRenderer::Create(3, {}, nullptr); }),
            "Domain Error : PX::LRenderer::Create : Renderer\\Renderer : Line 114");
  EXPECT_FALSE(ThrownMessage<std::domain_error>([] { LRenderer::Create(-1, {}, nullptr); }).empty());

  // Registering returns the function it replaces. It is kept so that the registry can be put back
  // as it was, and putting it back must in turn return CreateRecording.
  const LRenderer::CreateFunction before = LRenderer::RegisterRendererType(kRendererGdiPlus, &CreateRecording);
  RCPtr<LRenderer> gdi = LRenderer::Create(1, {0, 0, 640, 480}, reinterpret_cast<HWND>(0x40));
  EXPECT_NE(dynamic_cast<LRecordingRenderer*>(gdi.Get()), nullptr);
  EXPECT_EQ(LRenderer::RegisterRendererType(kRendererGdiPlus, before), &CreateRecording);
  // Registering an unknown type has no effect: it returns null, and creating that type still
  // fails.
  EXPECT_EQ(LRenderer::RegisterRendererType(3, &CreateRecording), nullptr);
  EXPECT_FALSE(ThrownMessage<std::domain_error>([] { LRenderer::Create(3, {}, nullptr); }).empty());

  // Can be checked only if the program had no creator of its own for this type; otherwise Create
  // would succeed.
  if (before == nullptr) {
    EXPECT_EQ(ThrownMessage<std::runtime_error>([] { LRenderer::Create(1, {}, nullptr); }),
              "Runtime Error : Renderer type not available : PX::LRenderer::Create : Renderer\\Renderer : Line 114");
  }
  RCPtr<LRenderer> placeholder = LRenderer::Create(2, {}, nullptr);
  EXPECT_EQ(placeholder->GetRendererType(), kRendererDirect3D9);
}

TEST(RendererFactory, ThePlaceholderDrawsNothingAndStartsNothing) {
  RCPtr<LRenderer> renderer = LRenderer::Create(2, {0, 0, 100, 100}, nullptr);
  RCPtr<LRenderContextInfo> context;
  ASSERT_EQ(renderer->InitRenderContextInfo({0, 0, 100, 100}, nullptr, true, context), S_OK);
  // Starting from 7 shows that the zeros are really written.
  std::int32_t width = 7, height = 7;
  context->GetMaxViewportSize(width, height);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);

  EXPECT_EQ(renderer->RenderStart(context), S_OK);
  EXPECT_EQ(renderer->RenderStart(context), S_OK);  // nothing was pushed to find again
  EXPECT_EQ(renderer->GetContextDepth(), 0u);
  {
    // Neither the clip, the translation nor the drawing may touch the context, as no context is
    // ever current here. Its state is compared with the default one after the scope.
    CAutoClip clip(renderer, ClipParams::Clip({0, 0, 10, 10}, {0, 0, 10, 10}));
    renderer->PushTranslation({4, 4});
    renderer->FillAndFrameRect({0, 0, 5, 5}, ColorT::FromARGB(0xFFFFFFFF), ColorT::FromARGB(0xFF000000), 1);
  }
  EXPECT_EQ(context->GetState(), RenderState());
  EXPECT_EQ(renderer->BlitContext(context, {0, 0}), E_NOTIMPL);
  EXPECT_EQ(renderer->BlitContextRect(context, {0, 0}, {0, 0, 1, 1}), E_NOTIMPL);
  std::int32_t h = -1, a = 1, d = 1;
  EXPECT_EQ(renderer->GetFontMetrics(nullptr, h, a, d), S_OK);
  // Success with the height still at -1 means the metrics are not known, the same answer a
  // recording renderer gives when set to a negative height.
  EXPECT_EQ(h, -1);
  EXPECT_EQ(renderer->MeasureText(u"text", nullptr), (RectT<float>{}));
  EXPECT_EQ(renderer->RenderFinish(context), S_OK);
}

// The placeholder starts, finishes and blits nothing, so it answers every
// context alike: its own, another renderer's and null.
TEST(RendererFactory, ThePlaceholderAnswersAnyContextAsItAnswersItsOwn) {
  RCPtr<LRenderer> placeholder = LRenderer::Create(2, {}, nullptr);
  RCPtr<LRecordingRenderer> recording(new LRecordingRenderer);
  RCPtr<LRenderContextInfo> own, foreign;
  ASSERT_EQ(placeholder->InitRenderContextInfo({0, 0, 10, 10}, nullptr, true, own), S_OK);
  ASSERT_EQ(recording->InitRenderContextInfo({0, 0, 10, 10}, nullptr, true, foreign), S_OK);
  const struct {
    const char* label;
    RCPtr<LRenderContextInfo> context;
  } contexts[] = {{"its own", own}, {"another renderer's", foreign}, {"null", nullptr}};
  // Null is answered with S_OK as well, where a drawing renderer throws for it in RenderStart. The
  // depth stays 0 after each round, so no context is carried over to the next.
  for (const auto& c : contexts) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(placeholder->RenderStart(c.context), S_OK);
    EXPECT_EQ(placeholder->BlitContext(c.context, {0, 0}), E_NOTIMPL);
    EXPECT_EQ(placeholder->BlitContextRect(c.context, {0, 0}, {0, 0, 4, 4}), E_NOTIMPL);
    EXPECT_EQ(placeholder->RenderFinish(c.context), S_OK);
    EXPECT_EQ(placeholder->GetContextDepth(), 0u);
  }
}

// A renderer that draws refuses to start another renderer's context, and
// finishing one (it is never the current context) is the mismatch error; the
// frame in progress stays current either way.
TEST(RendererFactory, ADrawingRendererRefusesToStartOrFinishThePlaceholdersContext) {
  RCPtr<LRenderer> placeholder = LRenderer::Create(2, {}, nullptr);
  RCPtr<LRecordingRenderer> recording(new LRecordingRenderer);
  RCPtr<LRenderContextInfo> foreign, frame;
  ASSERT_EQ(placeholder->InitRenderContextInfo({0, 0, 10, 10}, nullptr, true, foreign), S_OK);
  ASSERT_EQ(recording->InitRenderContextInfo({0, 0, 10, 10}, nullptr, false, frame), S_OK);
  ASSERT_EQ(recording->RenderStart(frame), S_OK);
  // Refused by a result code, while finishing the same context below throws. The first check sits
  // in the recording renderer, the second in the base, which compares with the current context.
  EXPECT_EQ(recording->RenderStart(foreign), E_INVALIDARG);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { recording->RenderFinish(foreign); }),
            "Runtime Error : RenderFinish context does not match RenderStart context : PX::LRenderer::RenderFinish : "
            "Device\\PXFramework\\Renderer\\Renderer : Line 250");
  // Neither failed attempt may disturb the stack, so the frame can still be finished normally at
  // the end.
  EXPECT_EQ(recording->GetCurrentContext(), frame.Get());
  EXPECT_EQ(recording->GetContextDepth(), 1u);
  EXPECT_EQ(recording->RenderFinish(frame), S_OK);
}

}  // namespace
}  // namespace PX
