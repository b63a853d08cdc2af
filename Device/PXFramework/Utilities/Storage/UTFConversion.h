// Conversion between UTF-16 (the framework's wide text) and UTF-8 (its narrow
// text and everything sent to byte-oriented interfaces).
//
// Both directions work on half-open ranges and advance the caller's source and
// target pointers to where conversion stopped, so that a caller can tell how
// much was converted and resume or report. Nothing is ever read at or past
// sourceEnd, nor written at or past targetEnd.
//
//   const char16_t* src = text;  char* dst = bytes;
//   UTFResult r = ConvertUTF16toUTF8(&src, text + n, &dst, bytes + size, UTFMode::Lenient);
//
// Strict mode refuses lone surrogates in UTF-16 input and surrogate or
// out-of-range code points assembled from UTF-8; lenient mode encodes a lone
// surrogate as its own three-byte value and turns such code points into
// U+FFFD. Malformed UTF-8 (overlong forms, bad continuation bytes, five- and
// six-byte forms, the encoded surrogates ED A0..BF) is refused in both modes.
//
// The functions hold no state and may be called from any thread.
#pragma once

namespace PX {

enum class UTFResult {
  Ok,               // the whole source range was converted
  SourceExhausted,  // the range ends inside a sequence (or after a high surrogate)
  TargetExhausted,  // the next character does not fit; it was not consumed
  SourceIllegal,    // an illegal sequence starts at the source position
};

enum class UTFMode { Strict, Lenient };

UTFResult ConvertUTF16toUTF8(const char16_t** sourceStart, const char16_t* sourceEnd,
                             char** targetStart, char* targetEnd, UTFMode mode);

UTFResult ConvertUTF8toUTF16(const char** sourceStart, const char* sourceEnd,
                             char16_t** targetStart, char16_t* targetEnd, UTFMode mode);

}  // namespace PX
