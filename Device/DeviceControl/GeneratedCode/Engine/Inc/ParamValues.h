// Parameter records and the packed lists that carry them to and from the
// device service library.
//
// Every parameter crosses as a packed value list (Variant type 10, see
// PackedRecord.h for the record format). The records nest:
//
//   ParamDescriptor  [int32 id][qualifier]                  a list of 2
//   ParamValue       [value][int32 id][qualifier]           a list of 3, value first
//   ParamRange       [int32 first id][int32 count]          a list of 2
//
// and ParamDescriptors, ParamValues and ParamRanges are lists whose every
// top-level record is one such nested list. Example, the descriptor list
// {id 4, no qualifier} (40 bytes):
//
//   28 00 00 00 00 00 00 00 0A 00 00 00     entry: length 40, type 10
//   10 00 00 00 00 00 00 00 02 00 00 00 04 00 00 00     id 4
//   0C 00 00 00 00 00 00 00 00 00 00 00     empty qualifier
//
//   PX::ParamDescriptor rate(4);
//   PX::ParamDescriptors request;
//   request.SetDescriptors(&rate, 1);        // 0
//   ...
//   PX::Variant value, qualifier;
//   std::int32_t id;
//   values.GetParamValue(0, value, id, qualifier);   // 0, -4 or -7
//
// The list classes add no data and no virtual operation to Variant: the
// library reads and fills them in place as Variants. Lists that arrive from
// the library are read through the foundation's checked reader; a malformed
// entry is refused, never read past its end. The library and the service
// behind it produce and consume exactly these bytes: their stand-ins
// (Platform/Parlink) use this code, in the library ParamValues, which holds
// nothing else of the device model.
//
// Threads: not synchronised, like Variant.
#pragma once

#include <cstdint>

#include "Utilities/Storage/Variant.h"

namespace PX {

// Results of the list operations besides 0.
inline constexpr std::int32_t kParamNoEntry = -4;      // no such entry, or nothing to fill from
inline constexpr std::int32_t kParamBadEntry = -7;     // the entry is not a record of the expected shape

// One parameter: its id and, for parameters that need one, a qualifier.
struct ParamDescriptor {
  std::int32_t id = 0;
  Variant qualifier;

  ParamDescriptor() = default;
  explicit ParamDescriptor(std::int32_t parameterId) : id(parameterId) {}
  ParamDescriptor(std::int32_t parameterId, const Variant& parameterQualifier)
      : id(parameterId), qualifier(parameterQualifier) {}

  // out = [int32 id][qualifier].
  void Pack(Variant& out) const;
};

// One parameter and its value.
struct ParamValue {
  ParamDescriptor descriptor;
  Variant value;
};

// A block of parameter ids: first, first + 1, ..., first + count - 1.
struct ParamRange {
  std::int32_t first = 0;
  std::int32_t count = 0;

  // out = [int32 first][int32 count].
  void Pack(Variant& out) const;
};

static_assert(sizeof(ParamDescriptor) == 40, "{int32 id, Variant qualifier}, the library's layout");

// out = [value][int32 id][qualifier].
void PackParamValue(std::int32_t id, const Variant& qualifier, const Variant& value, Variant& out);

// The order of qualifiers: empty first; numbers (types 1-5) of different
// types by value; values of the same type by value (bools and owned bytes
// and strings by their bytes, shorter first; lists record by record, then
// fewer records first); any other pair by byte image, shorter first.
bool VariantLess(const Variant& a, const Variant& b);

class ParamRanges;

// A list of packed ParamDescriptors.
class ParamDescriptors : public Variant {
 public:
  ParamDescriptors() = default;
  // A list received as a plain Variant (copied deeply).
  explicit ParamDescriptors(const Variant& list) : Variant(list) {}

  // This list = the descriptors in order: 0, or kParamNoEntry (list
  // unchanged) for null items or count 0.
  std::int32_t SetDescriptors(const ParamDescriptor* items, std::uint32_t count);

  // Entry index: id = -1 and qualifier emptied first; 0 with both read,
  // kParamNoEntry when there is no such entry, kParamBadEntry when the entry
  // is not a sound list of exactly two records.
  std::int32_t GetDescriptor(std::uint32_t index, std::int32_t& id, Variant& qualifier) const;

  // This list = one descriptor {id, no qualifier} per id of the ranges,
  // range after range, ids ascending from each range's first. A range entry
  // that does not read adds nothing. 0, or kParamNoEntry (list unchanged)
  // when the ranges name no id.
  std::int32_t SetFromRanges(const ParamRanges& ranges);
};

// A list of packed ParamValues.
class ParamValues : public Variant {
 public:
  ParamValues() = default;
  explicit ParamValues(const Variant& list) : Variant(list) {}

  // This list = the one value of the descriptor.
  void SetSingle(const ParamDescriptor& descriptor, const Variant& value);

  // This list = the values in order: 0, or kParamNoEntry (list unchanged)
  // for null items or count 0.
  std::int32_t SetFromArray(const ParamValue* items, std::uint32_t count);

  // Entry index into its three parts. value is emptied and id set to -1
  // first; 0 with all three read; kParamNoEntry when there is no such entry;
  // kParamBadEntry (qualifier untouched) when the entry is not a sound list
  // of exactly three records.
  std::int32_t GetParamValue(std::uint32_t index, Variant& value, std::int32_t& id, Variant& qualifier) const;

  // Qualified values: a list kept sorted by id (signed) and, for equal ids,
  // by qualifier (VariantLess), one entry per (id, qualifier). The parameter
  // cache keeps the values of a qualified parameter so.
  //
  // Sets the value of (descriptor id, descriptor qualifier), inserting the
  // entry at its place when absent: 0 when the list changed, 1 when it held
  // that value already, or the negative result of an entry that did not
  // read (list unchanged).
  std::int32_t SetQualifiedValue(const ParamDescriptor& descriptor, const Variant& value);
  // The value of (descriptor id, descriptor qualifier): 0 when found, 1
  // (value empty) when absent, or the negative result of an entry that did
  // not read before it (value empty).
  std::int32_t FindQualifiedValue(const ParamDescriptor& descriptor, Variant& value) const;
};

// A list of packed ParamRanges.
class ParamRanges : public Variant {
 public:
  ParamRanges() = default;
  explicit ParamRanges(const Variant& list) : Variant(list) {}

  // This list = the ranges in order: 0, or kParamNoEntry (list unchanged)
  // for null items or count 0.
  std::int32_t SetRanges(const ParamRange* items, std::uint32_t count);

  // Entry index: 0 with both read; kParamNoEntry with range {-1, 0} when
  // there is no such entry; kParamBadEntry (range not written) when the entry
  // is not a sound list of exactly two records.
  std::int32_t GetRange(std::uint32_t index, ParamRange& range) const;
};

static_assert(sizeof(ParamDescriptors) == sizeof(Variant) && sizeof(ParamValues) == sizeof(Variant) &&
                  sizeof(ParamRanges) == sizeof(Variant),
              "the lists are Variants to the library");

}  // namespace PX
