# What the test command's batched compiles (TESSARO_UNITY) keep apart.
#
# Files compiled on their own: their private helpers or constants share a
# name with another file's in the same library, or they build objects when
# their library is loaded (kept out of the batches so that a module that
# does not use them does not take them in, as with single files).
set(TESSARO_UNITY_APART
  "Device/DeviceControl/GeneratedCode/Engine/Src/ParamValues.cpp"
  "Device/PXFramework/Application/Cursors.cpp"
  "Device/PXFramework/ControlBase/Control.cpp"
  "Device/PXFramework/ControlBase/ControlFactory.cpp"
  "Device/PXFramework/ControlBase/ControlFactoryLoader.cpp"
  "Device/PXFramework/ControlBase/ControlInput.cpp"
  "Device/PXFramework/ControlBase/Look.cpp"
  "Device/PXFramework/ControlBase/ScrollView.cpp"
  "Device/PXFramework/Controls/PopupSubmenu.cpp"
  "Device/PXFramework/Controls/ScrollBar.cpp"
  "Device/PXFramework/Controls/Slider.cpp"
  "Device/PXFramework/Controls/Splitters.cpp"
  "Device/PXFramework/Controls/TextBox.cpp"
  "Device/PXFramework/Controls/TextBoxEditing.cpp"
  "Device/PXFramework/Controls/ToolTip.cpp"
  "Device/PXFramework/Renderer/OpenGL/GLRendererDrawing.cpp"
  "Device/PXFramework/Renderer/Renderer.cpp"
  "Device/PXFramework/System/DebugOutput.cpp"
  "Device/PXFramework/System/File.cpp"
  "Device/PXFramework/System/RetriggerableThreader.cpp"
  "Device/PXFramework/Utilities/Storage/StringConstants.cpp"
  "Device/PXFramework/Utilities/Storage/VariantEx.cpp"
  "Device/Panel/Panel/UI/Common/BufferSizePanel.cpp"
  "Device/Panel/Panel/UI/Common/DriverStandardPropertiesPanel.cpp"
  "Device/Panel/Panel/UI/Common/SampleRatePanel.cpp"
  "Device/Panel/Panel/UI/Common/SystemLanguage.cpp"
  "Device/Panel/Panel/UI/MainControl.cpp"
  "Device/Streaming/Hardware/KernelStreaming/AudioPin.cpp"
  "Device/Streaming/Hardware/KernelStreaming/AudioPinRender.cpp"
  "Device/Streaming/Hardware/KernelStreaming/ControlFilter.cpp"
  "Device/Streaming/Hardware/KernelStreaming/KsAdapter.cpp"
  "Device/Streaming/Hardware/KernelStreaming/MidiClientProperties.cpp"
  "Device/Streaming/Hardware/KernelStreaming/MidiFilter.cpp"
  "Device/Streaming/Hardware/KernelStreaming/MidiPin.cpp"
  "Device/Streaming/Hardware/UsbAudioEngine/ChannelRingBufferWrite.cpp"
  "Device/Streaming/Hardware/UsbAudioEngine/StreamingEngineMidi.cpp"
  "Device/Streaming/Hardware/UsbAudioEngine/UsbAudioDevice.cpp"
  "Device/Streaming/Hardware/UsbAudioEngine/UsbTransport.cpp"
  "Platform/GdiPlus/Graphics.cpp"
  "Platform/Win32/MessageQueue.cpp"
  "Platform/Win32/SystemInfo.cpp"
)

# Libraries compiled file by file: the ASIO driver and the device library
# take only a few of their files, which batches would widen.
set(TESSARO_UNITY_WHOLE_FILES DeviceControl)
