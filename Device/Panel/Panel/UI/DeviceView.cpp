/*
 * Connects the skin's child controls to the device's state and to the installed package's version.
 * Initialize looks up the children, creates the two modules and fills the version label; after
 * that SetAttachedState and SetParamValueChild push device changes into the controls, with texts
 * from the application's string table. The child pointers are the shared state: they may be unset
 * after a failed look-up and are null again after ReleaseCircularReferences, so each use tests
 * them first.
 */
#include "DeviceView.h"

#include <stdexcept>

#include "Application/Cursors.h"
#include "Application/FrameworkApp.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "Controls/Button.h"
#include "Controls/Label.h"
#include "ProductRegistry.h"
#include "System/FileUtilities.h"
#include "System/RegistryKey.h"

namespace PX {

namespace {

constexpr const char* kSource = "UI\\DeviceView";
constexpr const char16_t* kUninstallKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The text of a value read from the registry: UTF-8 of a string, else empty.
WString RegistryText(const VariantEx& value) {
  // The type is tested first, so GetString is asked only of a string value, and a null pointer
  // never reaches WString.
  if (value.GetType() != Variant::kString || value.GetString() == nullptr) return WString();
  return WString(value.GetString());
}

}  // namespace

LDeviceView::LDeviceView(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

LDeviceView::~LDeviceView() = default;

PXRESULT LDeviceView::Initialize() {
  const PXRESULT result = LScrollView::Initialize();
  if (SUCCEEDED(result)) {
    // Must come before FindChildren, which subscribes to the support button through m_handler.
    CreateHandler();
    try {
      FindChildren();
    } catch (const Exception<std::runtime_error>&) {
      // A skin without one of the view's children: the later ones stay unset.
    }
  }
  // Created even when the base start-up failed or a child was missing, so the getters do not
  // depend on the skin.
  m_versions = LVersions::Create();
  m_audioStatus = LAudioStatus::Create();
  WString version;
  // Runs after FindChildren because that sets the label. A failed read leaves the label's text as
  // the skin made it.
  if (ReadInstalledVersion(version) && m_labelVersionNumber != nullptr) m_labelVersionNumber->SetText(version);
  return result;
}

// The order of the look-ups decides what survives a gap in the skin. Without labelVersionNumber,
// for example, the panel, the product name and both state controls stay set, while the support
// button is never looked up and gets no click subscription.
void LDeviceView::FindChildren() {
  // The cast makes a child of the right name but another class count as missing.
  m_panelDriverStandardProperties = RCPtr<LDriverStandardPropertiesPanel>(
      dynamic_cast<LDriverStandardPropertiesPanel*>(FindChild(u"panelDriverStandardProperties")));
  if (m_panelDriverStandardProperties == nullptr) {
    ThrowNullPointer("LDeviceView couldn't find panelDriverStandardProperties", {"PX::LDeviceView::Initialize", kSource, 37});
  }
  m_labelProductName = RCPtr<LLabel>(dynamic_cast<LLabel*>(FindChild(u"labelProductName")));
  if (m_labelProductName == nullptr) {
    ThrowNullPointer("LDeviceView couldn't find labelProductName", {"PX::LDeviceView::Initialize", kSource, 40});
  }
  // A skin may use a label or a button here; the label's name is tried first. The pointer is
  // therefore a plain LControl, and the attached state below works the same way.
  LControl* streaming = FindChild(u"labelStreamingStatus");
  if (streaming == nullptr) streaming = FindChild(u"buttonStreamingStatus");
  if (streaming == nullptr) {
    ThrowNullPointer("LDeviceView couldn't find StreamingStatus control", {"PX::LDeviceView::Initialize", kSource, 48});
  }
  m_streamingStatus = RCPtr<LControl>(streaming);
  m_streamingStatus->SetEnabled(false);
  LControl* attached = FindChild(u"labelAttachedState");
  if (attached == nullptr) attached = FindChild(u"buttonHardwareAttachedState");
  if (attached == nullptr) {
    ThrowNullPointer("LDeviceView couldn't find HardwareAttachedState control",
                     {"PX::LDeviceView::Initialize", kSource, 57});
  }
  m_attachedState = RCPtr<LControl>(attached);
  m_attachedState->SetEnabled(false);
  m_labelVersionNumber = RCPtr<LLabel>(dynamic_cast<LLabel*>(FindChild(u"labelVersionNumber")));
  if (m_labelVersionNumber == nullptr) {
    ThrowNullPointer("LDeviceView couldn't find labelVersionNumber", {"PX::LDeviceView::Initialize", kSource, 61});
  }
  m_buttonSupport = RCPtr<LButton>(dynamic_cast<LButton*>(FindChild(u"buttonSupport")));
  if (m_buttonSupport == nullptr) {
    ThrowNullPointer("LSupportPanel couldn't find buttonSupport", {"PX::LDeviceView::Initialize", kSource, 64});
  }
  ThrowIfFailed(m_handler->Subscribe(&LDeviceView::OnSupportClick, RCPtr<LNotificationDistributor>(m_buttonSupport.Get()),
                                     u"NID_LEFT_CLICK"),
                {"PX::LDeviceView::Initialize", kSource, 65});
  m_buttonSupport->SetCursor(GetUICursor(UI_CURSOR_HAND));
}

// Two reads in sequence: the package key yields the product code, and that code names the subkey
// of the Uninstall key to read next. The output is assigned only after both reads succeed, so on
// false the caller's text is untouched.
bool LDeviceView::ReadInstalledVersion(WString& version) {
  VariantEx productCode;
  if (FAILED(LRegistryKey::Create(LRegistryKey::LocalMachine, WString(kPackageKey), 0)
                 ->GetValue(kProductCodeValue, productCode))) {
    return false;
  }
  // This platform has one registry view, so there is no 32-bit process on a
  // 64-bit system to look past.
  const WString path = WString(kUninstallKey) + WString(u"\\") + RegistryText(productCode);
  VariantEx displayVersion;
  if (FAILED(LRegistryKey::Create(LRegistryKey::LocalMachine, path, 0)->GetValue(u"DisplayVersion", displayVersion))) {
    return false;
  }
  version = RegistryText(displayVersion);
  return true;
}

// Without the application object or its string table the text is empty, so callers need no check
// of their own.
WString LDeviceView::ApplicationString(const char16_t* key) const {
  WString text;
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetApplicationStrings() != nullptr) {
    TheFrameworkApp->GetApplicationStrings()->GetString(key, text);
  }
  return text;
}

// The two targets are tested separately: a skin without an attached-state control can still have
// the panel, which must hear of the change.
void LDeviceView::SetAttachedState(bool attached) {
  if (m_attachedState != nullptr) {
    m_attachedState->SetText(ApplicationString(attached ? u"ATTACHED_STATE_ATTACHED" : u"ATTACHED_STATE_NOT_ATTACHED"));
    m_attachedState->SetValue(attached ? 1.0 : 0.0);
  }
  if (m_panelDriverStandardProperties != nullptr) m_panelDriverStandardProperties->SetAttached(attached);
}

RCPtr<IDriverStandardProperties> LDeviceView::GetDriverStandardProperties() {
  return RCPtr<IDriverStandardProperties>(m_panelDriverStandardProperties.Get());
}

std::int32_t LDeviceView::SetParamValueChild(const ParamDescriptor& descriptor, const Variant& value) {
  // Ids count from this device's first id. If that is 20, id 29 is the streaming state, 21 is
  // accepted without effect and 22 throws.
  switch (descriptor.id - GetFirstParamID()) {
    case 0:
    case 1:
    case 10: return 0;
    case 9: {
      const bool streaming = value.GetBool();
      if (m_streamingStatus != nullptr) {
        m_streamingStatus->SetText(
            ApplicationString(streaming ? u"STREAMING_STATUS_STREAMING" : u"STREAMING_STATUS_NOT_STREAMING"));
        m_streamingStatus->SetValue(streaming ? 1.0 : 0.0);
      }
      return 0;
    }
    // No return follows the switch, so this branch has to leave by an exception.
    default: ThrowError<std::logic_error>({"PX::LDeviceView::SetParamValueChild", kSource, 174});
  }
}

PXRESULT LDeviceView::OnSupportClick(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>&) {
  // The cast gives both sides the same base type, so the comparison is of object identity. Once
  // the button has been released, a late click opens nothing.
  if (m_buttonSupport != nullptr && source.Get() == static_cast<LNotificationDistributor*>(m_buttonSupport.Get())) {
    OpenWithShell(ApplicationString(u"URL_SUPPORT"));
  }
  return 1;
}

// Drops the child controls before the base class releases its own references. The versions and
// audio-status modules are kept, so their getters still answer afterwards.
PXRESULT LDeviceView::ReleaseCircularReferences() {
  m_panelDriverStandardProperties = nullptr;
  m_labelProductName = nullptr;
  m_streamingStatus = nullptr;
  m_attachedState = nullptr;
  m_labelVersionNumber = nullptr;
  m_buttonSupport = nullptr;
  return LScrollView::ReleaseCircularReferences();
}

}  // namespace PX
