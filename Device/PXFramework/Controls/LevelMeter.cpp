/*
 * Shows a level, a peak and a clip light by moving and resizing child controls that the skin
 * provides. Initialize looks the children up, OnLayout measures where the peak marker may travel,
 * and SetLevel does the updates. Values set through the base class reach SetLevel by way of
 * OnValueChanged, and a flag stops the two from calling each other in a circle. Missing children
 * are held as null, so their part of the display is skipped.
 */
#include "Controls/LevelMeter.h"

#include <cmath>
#include <stdexcept>

#include "Controls/ControlsInternal.h"
#include "ObjectBase/Exception.h"

namespace PX {

namespace {

constexpr char16_t kNidClipLightUnlatched[] = u"NID_CLIPLIGHT_UNLATCHED";

}  // namespace

LLevelMeter::LLevelMeter(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

PXRESULT LLevelMeter::ReleaseCircularReferences() {
  // These are counted references to the meter's children, so they must be dropped for the controls
  // to be freed.
  m_peakMarker = m_activeOverlay = m_clipButton = nullptr;
  return LControl::ReleaseCircularReferences();
}

void LLevelMeter::OnValueChanged() {
  // A value from outside moves the bar and hides the peak.
  if (!m_inSetLevel) SetLevel(GetValue(), 0.0, m_clipCount);
}

PXRESULT LLevelMeter::Initialize() {
  const PXRESULT result = LControl::Initialize();
  CreateHandler();
  m_peakMarker = RCPtr<LControl>(FindChild(u"peakLo"));
  m_activeOverlay = RCPtr<LControl>(FindChild(u"activeOverlay"));
  m_clipButton = RCPtr<LControl>(FindChild(u"clipButton"));
  try {
    // The check runs before m_activeOverlay is used below, so a skin without it ends in the catch
    // instead of a null access.
    for (const char16_t* required : {u"activeOverlay", u"clipButton"}) {
      if (FindChild(required) == nullptr) {
        ThrowNullPointer(std::string("LLevelMeter couldn't find ") + WString(required).ToUTF8().GetData(),
                         {"PX::LLevelMeter::Initialize", "Controls\\LevelMeter", __LINE__});
      }
    }
    if (m_peakMarker != nullptr) m_peakMarker->SetUsesParentToolTip(true);
    m_activeOverlay->SetUsesParentToolTip(true);
  } catch (const std::runtime_error&) {
    // The meter stays, inert where the skin left out a part.
  }
  return result;
}

PXRESULT LLevelMeter::OnLayout() {
  RCPtr<LControl> self(this);
  m_isVertical = GetRect().height > GetRect().width;
  if (m_peakMarker != nullptr) {
    m_peakMarker->SetVisible(false);
    m_peakMarker->SetNotFocusable(true);
    // Where the marker stands for a peak of 0; peakHi below gives the place for 1.
    m_peakLoPosition = {m_peakMarker->GetRect().x, m_peakMarker->GetRect().y};
    // The marker's offset is added to where its skin places it.
    const LLayoutDescriptor* skin =
        m_peakMarker->GetDescriptor() != nullptr ? m_peakMarker->GetDescriptor()->GetLayout().Get() : nullptr;
    m_peakSkinOffset = skin != nullptr ? PointT<double>{skin->XPositionAbs, skin->YPositionAbs} : PointT<double>{};
    // peakHi is only a measuring mark and stays hidden. Without it there is no span to travel, so
    // the marker is given up too.
    if (LControl* high = FindChild(u"peakHi")) {
      high->SetVisible(false);
      high->SetNotFocusable(true);
      m_peakHiPosition = {high->GetRect().x, high->GetRect().y};
    } else {
      m_peakMarker = nullptr;
    }
  }
  if (m_activeOverlay != nullptr) {
    m_activeOverlay->SetVisible(false);
    m_activeOverlay->SetNotFocusable(true);
  }
  if (m_clipButton != nullptr) m_clipButton->SetNotFocusable(true);
  SetNotFocusable(true);
  // Passing the stored clip count again keeps a new layout from lighting the clip light.
  SetLevel(GetValue(), 0.0, m_clipCount);
  return S_OK;
}

PXRESULT LLevelMeter::SetLevelAndPeak(double level, double peak) { return SetLevel(level, peak, m_clipCount); }

PXRESULT LLevelMeter::SetLevel(double level, double peak, std::int32_t clipCount) {
  RCPtr<LControl> self(this);
  if (m_clipButton != nullptr) {
    // Any change of the count lights the clip light, a lower count included. The same count again
    // puts it out, unless latching holds it: 3 then 5 lights it, and another 5 clears it.
    if (clipCount != m_clipCount) {
      m_clipButton->SetValue(1.0);
    } else if (!m_clipLatching) {
      m_clipButton->SetValue(0.0);
    }
  }
  m_clipCount = clipCount;

  m_inSetLevel = true;
  LControl::SetValue(level);
  m_inSetLevel = false;

  const std::int32_t axis = m_isVertical ? 1 : 0;
  if (m_activeOverlay != nullptr) {
    // The stored level: clamped to 0..1, and kept when level is no number.
    const double fraction = m_isVertical ? 1.0 - GetValue() : GetValue();
    const double length = RoundHalfAway(fraction * (m_isVertical ? GetRect().height : GetRect().width));
    if (!(length >= 1.0)) {
      m_activeOverlay->SetVisible(false);
    } else {
      m_activeOverlay->SetVisible(true);
      LayoutPositionSpec position;
      LayoutSizeSpec size;
      // The layout is read first so that the position is written back unchanged and only the size
      // differs.
      m_activeOverlay->GetLayout()->GetAxis(axis, position, size);
      size.Kind = kSizeToSelf;
      size.Rel = 0.0f;
      size.Abs = length;
      m_activeOverlay->SetAxisLayout(axis, position, size);
    }
  }

  if (m_peakMarker != nullptr) {
    // The span has a sign. With peakLo at y 190 and peakHi at y 10 it is -180, so a peak of 0.5
    // moves the marker by -90, which is up.
    const double span = Along(m_peakHiPosition, axis) - Along(m_peakLoPosition, axis);
    // A peak that is no number shows no marker.
    const double offset = std::isfinite(peak) ? RoundHalfAway(span * peak) : 0.0;
    if (offset == 0.0) {
      m_peakMarker->SetVisible(false);
    } else {
      m_peakMarker->SetVisible(true);
      LayoutPositionSpec position;
      LayoutSizeSpec size;
      m_peakMarker->GetLayout()->GetAxis(axis, position, size);
      // Counted from the skin's own offset each time, not from the current place, so that repeated
      // updates do not add up.
      position.Abs = Along(m_peakSkinOffset, axis) + offset;
      m_peakMarker->SetAxisLayout(axis, position, size);
    }
  }
  return S_OK;
}

PXRESULT LLevelMeter::SetClipLatching(bool on) {
  if (m_clipButton == nullptr) return E_FAIL;
  // Puts the light out even when the mode stays the same. The early return after it keeps a second
  // call with true from subscribing twice.
  m_clipButton->SetValue(0.0);
  if (on == m_clipLatching) return S_OK;
  m_clipLatching = on;
  const RCPtr<LNotificationDistributor> button(m_clipButton.Get());
  if (on) {
    m_handler->Subscribe(&LLevelMeter::OnClipButtonClicked, button, u"NID_LEFT_CLICK");
  } else {
    Unsubscribe(button, u"NID_LEFT_CLICK");
  }
  return S_OK;
}

// The button's value serves as the light's state, 1 for lit and 0 for dark.
bool LLevelMeter::IsClipLit() const { return m_clipButton != nullptr && m_clipButton->GetValue() >= 0.5; }

PXRESULT LLevelMeter::OnClipButtonClicked(const RCPtr<LNotificationDistributor>& source,
                                          const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  // A click on a dark light sends nothing. On a lit one the light goes out before the
  // notification, so listeners find it already cleared.
  if (IsClipLit()) {
    RCPtr<LControl> self(this);
    m_clipButton->SetValue(0.0);
    Notify(LNotification::Create(kNidClipLightUnlatched, nullptr));
  }
  return 1;
}

}  // namespace PX
