// The device view ("viewDevice", class "ControlPanel.View.Device"): the
// product, whether the hardware is attached and streaming, the installed
// driver package's version and the link to the support page. It holds the
// driver standard properties panel.
//
// As a parameter module it is the device of the panel's mirror tree: it
// owns the versions module (F, F + 1) and the audio-status module (F + 9,
// F + 10), whose values come back to it through SetParamValueChild.
//
// Every child the skin may leave out is looked up once in Initialize; the
// first missing one stops the look-ups, and everything that uses a child
// leaves an unset one alone.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/ScrollView.h"
#include "Device.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LLabel;
class LButton;
class LDriverStandardPropertiesPanel;

class LDeviceView : public LNotificationLevel<LDeviceView, LScrollView, HearsAlways>, public IDevice {
 public:
  LDeviceView(const RCPtr<LControl>& parent, const WString& name);
  ~LDeviceView() override;

  PXRESULT Initialize() override;
  PXRESULT ReleaseCircularReferences() override;

  // The attached-state control's text and value (1 attached, 0 not); the
  // driver standard properties panel is told too.
  void SetAttachedState(bool attached);

  // Offset 9 from the first id: streaming text and value; 0, 1 and 10:
  // nothing; any other id is a logic error.
  std::int32_t SetParamValueChild(const ParamDescriptor& descriptor, const Variant& value) override;

  using IDevice::GetAudioStatus;
  using IDevice::GetDriverStandardProperties;
  using IDevice::GetVersions;
  RCPtr<LVersions> GetVersions() override { return m_versions; }
  // The driver standard properties panel, or none without it.
  RCPtr<IDriverStandardProperties> GetDriverStandardProperties() override;
  RCPtr<LAudioStatus> GetAudioStatus() override { return m_audioStatus; }

  // Whether the application may end now: always.
  bool CanExit() const { return true; }

  // The installed package's version as the installer recorded it: the
  // "DisplayVersion" of the Uninstall entry named by the package key's
  // "ProductCode". False when a key or value is missing; a value that is not
  // text gives an empty text.
  static bool ReadInstalledVersion(WString& version);

  LDriverStandardPropertiesPanel* GetDriverStandardPropertiesPanel() const {
    return m_panelDriverStandardProperties.Get();
  }
  LControl* GetStreamingStatusControl() const { return m_streamingStatus.Get(); }
  LControl* GetAttachedStateControl() const { return m_attachedState.Get(); }
  LLabel* GetVersionNumberLabel() const { return m_labelVersionNumber.Get(); }
  LButton* GetSupportButton() const { return m_buttonSupport.Get(); }

 private:
  void FindChildren();
  WString ApplicationString(const char16_t* key) const;
  // "NID_LEFT_CLICK" of the support button. 1.
  PXRESULT OnSupportClick(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  RCPtr<LDriverStandardPropertiesPanel> m_panelDriverStandardProperties;
  RCPtr<LVersions> m_versions;
  RCPtr<LAudioStatus> m_audioStatus;
  RCPtr<LLabel> m_labelProductName;
  RCPtr<LControl> m_streamingStatus;
  RCPtr<LControl> m_attachedState;
  RCPtr<LLabel> m_labelVersionNumber;
  RCPtr<LButton> m_buttonSupport;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LDeviceView, "class PX::LDeviceView");
