// The tagged value in which every device parameter travels.
//
// The control panel and the ASIO driver hand pointers to Variant objects to
// the device service library and receive values in them, so the order and
// widths of the fields and the order of the virtual operations are part of
// that library's interface and do not change:
//
//   field         width   meaning
//   vtable        8       the operations below, in declaration order
//   payload       8       types 1-5: the value (bool in the first byte, int32
//                         and float in the first 4 bytes); 6-10: data pointer
//   size          8       payload bytes of types 6-10 (9: with its NUL); else 0
//   type          4       the type code (+ 4 bytes of padding)
//
// Type codes:
//   0 empty       1 bool        2 int32        3 int64       4 float
//   5 double      6 borrowed block, element access          7 borrowed block
//   8 owned bytes 9 owned UTF-8 string, NUL included        10 owned packed list
// A value of type 8 to 10 owns its payload, which comes from its own
// AllocateData and goes back through FreeData; types 6 and 7 only point at
// memory that their creator keeps alive.
//
//   PX::Variant rate;
//   rate.SetInt32(44100);
//   rate.GetDouble();                       // 44100.0
//   PX::Variant items[2];
//   items[0].SetInt32(4);
//   items[1].SetString("In 1");
//   PX::Variant list;
//   list.SetPackedList(items, 2);           // 10: one list of two records
//   PX::Variant second;
//   list.GetArrayItem(1, second);           // 0; second holds "In 1"
//
// The getters convert between types (see the table in Variant.cpp). Floating
// values are rounded half away from zero; a value outside the integer's range
// or NaN gives the most negative value of that width.
//
// Packed lists and single records come from outside: every read is checked
// (PackedRecord.h), and a malformed record is refused with an error result,
// never read past its end.
//
// Threads: not synchronised; copy a value (deeply, for owned payloads) when
// it crosses threads.
#pragma once

#include <cstdint>

#include "ObjectBase/Exception.h"
#include "Utilities/Storage/Array.h"

namespace PX {

class Variant {
 public:
  enum Type : std::int32_t {
    kEmpty = 0,
    kBool = 1,
    kInt32 = 2,
    kInt64 = 3,
    kFloat = 4,
    kDouble = 5,
    kBorrowedElements = 6,
    kBorrowedBlock = 7,
    kBytes = 8,
    kString = 9,
    kPackedList = 10,
  };

  // Empty.
  Variant() = default;
  // Types below 8 are copied as they are (a borrowed block stays borrowed);
  // owned payloads are copied into a payload of this object's own.
  Variant(const Variant& other);
  Variant& operator=(const Variant& other) {
    Assign(other);
    return *this;
  }

  // Frees an owned payload.
  virtual ~Variant();

  virtual bool GetBool() const;
  virtual std::int32_t GetInt32() const;
  virtual std::int64_t GetInt64() const;
  virtual float GetFloat() const;
  virtual double GetDouble() const;
  // The value's bytes and their number: 1 for a bool, 4 for an int32 or
  // float, 8 for an int64 or double (all pointing at the payload field), the
  // stored size for types 6 to 10; 0 and null when empty.
  virtual const void* GetData(std::uint32_t& size) const;
  // Types 1-5: one element at the payload field; 6, 8, 9: the size and the
  // data; 0, 7, 10: none.
  virtual const void* GetElements(std::uint32_t& count) const;
  // The text of a string value, else null.
  virtual const char* GetString() const;
  // Storage for an owned payload of size bytes (an array new here).
  virtual void* AllocateData(std::uint32_t size);
  // Gives back what AllocateData returned.
  virtual void FreeData(void* data);

  // Copies other (see the copy constructor); itself is left as it is. When
  // no storage can be had for an owned payload the value stays empty.
  // Returns the resulting type.
  std::int32_t Assign(const Variant& other);

  // Frees an owned payload; the value becomes empty.
  void Clear();

  void SetBool(bool value);
  void SetInt32(std::int32_t value);
  void SetDouble(double value);

  // The value of the given type from size bytes at data, returning the
  // resulting type. Types 1-5 need exactly their size (1, 4, 8, 4, 8); type 9
  // takes the text up to its first NUL, which must lie within size; types 6,
  // 7 and 8 become owned bytes (type 8); type 10 an owned copy of the list.
  // Anything else (an unknown type, a size that does not fit, null data with
  // a size) leaves the value empty and returns 0.
  std::int32_t SetValue(std::int32_t type, const void* data, std::uint32_t size);

  // An owned copy of text and its NUL; 9, or 0 (empty) for null text.
  std::int32_t SetString(const char* text);

  // An owned copy of size bytes; 8, or 0 (empty) for null data with a size.
  std::int32_t SetData(const void* data, std::uint32_t size);

  // A packed list of the items in order (PackedRecord.h), made with one
  // allocation. An empty borrowed block writes no record. Returns 10.
  std::int32_t SetPackedList(const Variant* items, std::uint32_t count);
  std::int32_t SetPackedList(const Variant* const* items, std::uint32_t count);

  // Number of records of a packed list, up to the first whose length does not
  // fit; 0 for any other value.
  std::uint32_t GetArrayCount() const;

  // Record index of a packed list into out, which is emptied first (see
  // UnpackItem). 0, or -1 when this is not a list, index is past its
  // records, or the record is malformed (out then stays empty).
  std::int32_t GetArrayItem(std::uint32_t index, Variant& out) const;

  // This value from the record at data (available bytes there): 0, or E_FAIL
  // with the value unchanged when the record is malformed or is a block
  // (types 6 to 8) without bytes. A 12-byte record of type 0 reads as an
  // empty value, of type 10 as an empty list; a borrowed block arrives as
  // owned bytes.
  PXRESULT Unpack(const void* data, std::uint32_t available);

  // The record at data as a packed item (of a list, or stored alone): as
  // Unpack, except that a block without bytes, which the packer writes for
  // an empty owned block, gives an empty value and 0. Lists and values that
  // were stored or sent hold such items.
  PXRESULT UnpackItem(const void* data, std::uint32_t available);

  std::int32_t GetType() const { return m_type; }
  // Bytes of an owned or borrowed payload.
  std::uint32_t GetSize() const { return static_cast<std::uint32_t>(m_size); }

  // Same type and equal values: floating values by value (NaN is unequal to
  // itself), borrowed blocks by address and size, owned payloads by bytes.
  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }

 protected:
  // A borrowed block (type 6 or 7) of size bytes at data, which the caller
  // keeps alive; anything else leaves the value empty. Returns the type.
  std::int32_t SetBorrowed(std::int32_t type, const void* data, std::uint32_t size);

  // Takes over data, size bytes from this object's AllocateData (null when
  // size is 0), as the owned payload of type.
  void AdoptPayload(std::int32_t type, void* data, std::uint32_t size);

  bool OwnsPayload() const { return m_type >= kBytes && m_type <= kPackedList; }
  const std::uint8_t* PayloadData() const { return static_cast<const std::uint8_t*>(m_payload.data); }
  std::uint64_t PayloadBits() const { return m_payload.bits; }

  // Frees an owned payload through FreeData and empties the fields, without
  // any other change.
  void FreePayload();

 private:
  union Payload {
    std::uint8_t byte;
    std::int32_t int32;
    std::int64_t int64;
    float single;
    double real;
    void* data;
    std::uint64_t bits;
  };

  // True when data points into this object or its owned payload.
  bool Overlaps(const void* data) const;
  // Copies size bytes into a new owned payload of type; false (value empty)
  // when no storage results.
  bool CopyPayload(std::int32_t type, const void* data, std::uint32_t size);
  template <class ITEM>
  std::int32_t Pack(const ITEM* items, std::uint32_t count);

  Payload m_payload{.bits = 0};
  std::uint64_t m_size = 0;
  std::int32_t m_type = kEmpty;
};

static_assert(sizeof(Variant) == 32, "the 64-bit layout shared with the device service library");

// The record at data (remaining bytes there) into out; 0 or E_FAIL.
inline PXRESULT UnpackVariant(Variant& out, const void* data, std::uint32_t remaining) {
  return out.Unpack(data, remaining);
}

}  // namespace PX
