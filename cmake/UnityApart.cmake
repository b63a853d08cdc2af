# What the test command's batched compiles (TESSARO_UNITY) keep apart.
#
# Files compiled on their own: they build objects when their library is
# loaded (global strings), kept out of the batches so that a program that
# does not use them does not take them in, as with single files. A file whose
# private helper or constant shares a name with another file's of its library
# uses the one shared definition (in an internal header of its folder) when
# the two are the same, or keeps its own in a namespace of its own when they
# differ, rather than a place here or a second spelling of the same thing.
set(TESSARO_UNITY_APART
  "Device/PXFramework/Application/Cursors.cpp"
  "Device/PXFramework/Utilities/Storage/StringConstants.cpp"
)

# Libraries compiled file by file: the ASIO driver and the device library
# take only a few of their files, which batches would widen.
set(TESSARO_UNITY_WHOLE_FILES DeviceControl)
