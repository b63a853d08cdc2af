// Streams: the least of the platform's stream interface that readers of
// in-memory data use (reading, seeking, the size), and the stream over a
// global memory block. Reference counted like the platform's interfaces: a
// stream starts with one reference and is gone at its last Release.
#pragma once

#include "HResult.h"
#include "WinBase.h"
#include "WinTypes.h"

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);

constexpr DWORD STATFLAG_NONAME = 1;

struct STATSTG {
  ULONGLONG cbSize;
};

struct IStream {
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Reads up to cb bytes; S_FALSE when fewer were left.
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) = 0;
  // Fills the size (the only field kept); the flag is ignored.
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;

 protected:
  virtual ~IStream() = default;
};

// A stream over the block (a new empty block for a null one). With
// fDeleteOnRelease the stream frees the block at its last release; the block
// must otherwise outlive the stream.
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm);
