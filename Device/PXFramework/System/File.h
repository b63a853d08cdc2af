// A file opened through the C run-time's descriptors, with the framework's
// open flags and error messages.
//
//   PX::File settings(folder, u"Settings.ini", PX::File::ReadWrite | PX::File::Create);
//   char header[16];
//   int got = settings.Read(header, sizeof(header), 0);   // from the start
//   settings.Write("x", 1, -1);                           // at the position
//
// A file is opened by its constructor and never truncated on opening.
// Failures are thrown as Exception<std::runtime_error> with the messages
// below (e.g. "Runtime Error : open : PX::File::Open : Utilities\Storage\PXFile
// : Line 422"); Open on an open file and Close on a closed one are harmless.
//
// Sharing. The descriptor lives in a reference-counted holder; copies of a
// File share it, and only the last one to Close really closes it (and, with
// DeleteOnClose, deletes the file).
//
// Threads: a File is not synchronised; one thread uses it at a time.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class File {
 public:
  // Open flags (bits of the flags word).
  static constexpr std::uint32_t ReadWrite = 0x20000;      // else read-only
  static constexpr std::uint32_t Exclusive = 0x40000;      // with Create: fail when it exists
  static constexpr std::uint32_t Create = 0x80000;         // create when missing
  static constexpr std::uint32_t DeleteOnClose = 0x100000;  // delete when closed

  // Opens `folder` + "\" + `name`, or `folder` itself when `name` is empty.
  File(const WString& folder, const WString& name, std::uint32_t flags);
  File(const File& other) = default;
  File& operator=(const File&) = delete;
  virtual ~File();

  // 1 when already open, 0 when opened; throws "invalid pathname" for an
  // empty folder and name, "open" when the file cannot be opened.
  virtual PXRESULT Open(const WString& folder, const WString& name, std::uint32_t flags);
  // Closes the descriptor unless another copy still holds it. Returns 0.
  virtual PXRESULT Close();
  // Reads up to `count` bytes at `offset` (-1: the current position);
  // returns the bytes read (0 at the end). Throws "lseek" or "read".
  virtual int Read(void* buffer, std::int32_t count, std::int32_t offset);
  // Writes `count` bytes at `offset` (-1: the current position); returns the
  // bytes written. Throws "file is read only", "lseek" or "write".
  virtual int Write(const void* data, std::int32_t count, std::int32_t offset);
  // Moves to `offset` from `whence` (SEEK_SET, SEEK_CUR, SEEK_END); the new
  // position, or -1.
  virtual int Seek(std::int32_t offset, std::int32_t whence);

  // The size in bytes; throws "fstat".
  int GetLength();

  bool IsOpen() const { return m_descriptor != nullptr; }
  const WString& GetName() const { return m_name; }
  const WString& GetPath() const { return m_path; }
  // The shared descriptor holder (null while closed).
  const RCPtr<LHolder<int>>& GetDescriptorHolder() const { return m_descriptor; }

 private:
  int Descriptor() const { return m_descriptor != nullptr ? m_descriptor->GetValue() : -1; }

  RCPtr<LHolder<int>> m_descriptor;
  WString m_name;
  WString m_path;
  std::uint32_t m_flags = 0;
};

}  // namespace PX
