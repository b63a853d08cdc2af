// The device module: the container of the three leaves. It owns no ids;
// GetParamModule routes ids 0-1 to the versions, 2-8 to the driver standard
// properties and 9-10 to the audio status (relative to its first id).
//
//   RCPtr<LDevice> device = LDevice::Create();       // with its three leaves
//   device->SetFirstParamID(nullptr, 0, 0);          // numbers them 0, 2, 9
//   device->GetParamModule(4);                       // the driver standard properties
//
// See RootModuleInterface.h for how modules route values.
#pragma once

#include "AudioStatus.h"
#include "DriverStandardProperties.h"
#include "RootModuleInterface.h"
#include "Versions.h"

namespace PX {

class IDevice : public LParameterizedModule {
 public:
  // Stores the fields, then numbers the children: versions at first + 0,
  // driver standard properties at + 2, audio status at + 9.
  void SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option) override;
  using LParameterizedModule::GetParamModule;
  RCPtr<LParameterizedModule> GetParamModule(std::int32_t id) override;
  // Passed to the children in order.
  void OnHardwareAttached() override;
  void OnModuleHook2() override;

  ConstRCPtr<IVersions> GetVersions() const;
  virtual RCPtr<LVersions> GetVersions() = 0;
  ConstRCPtr<IDriverStandardProperties> GetDriverStandardProperties() const;
  // The generated leaf, or a panel of the user interface that implements
  // the same parameters.
  virtual RCPtr<IDriverStandardProperties> GetDriverStandardProperties() = 0;
  ConstRCPtr<IAudioStatus> GetAudioStatus() const;
  virtual RCPtr<LAudioStatus> GetAudioStatus() = 0;

 protected:
  IDevice() : LParameterizedModule(0) {}
};

class LDevice : public IDevice {
 public:
  // A device module with its three leaves.
  static RCPtr<LDevice> Create();

  void SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option) override;

  using IDevice::GetAudioStatus;
  using IDevice::GetDriverStandardProperties;
  using IDevice::GetVersions;
  RCPtr<LVersions> GetVersions() override { return m_versions; }
  RCPtr<IDriverStandardProperties> GetDriverStandardProperties() override {
    return RCPtr<IDriverStandardProperties>(m_properties.Get());
  }
  RCPtr<LAudioStatus> GetAudioStatus() override { return m_audioStatus; }

  // Creates the leaves: versions, driver standard properties, audio status.
  virtual void CreateChildren();

 private:
  LDevice() = default;

  RCPtr<LVersions> m_versions;
  RCPtr<LDriverStandardProperties> m_properties;
  RCPtr<LAudioStatus> m_audioStatus;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::IDevice, "class PX::IDevice");
PX_DEFINE_TYPE_NAME(PX::LDevice, "class PX::LDevice");
