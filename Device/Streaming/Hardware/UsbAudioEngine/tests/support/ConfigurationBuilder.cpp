/*
 * Appends USB descriptors to one growing byte buffer and, in Build, puts a configuration header in
 * front of them. The calls that add a piece return the builder so that they chain, and the order
 * of the calls is the order of the bytes, so an endpoint belongs to the interface added before it.
 * Two facts are kept on the side for Build: the interface count, and where an audio-control header
 * whose length is still open begins. Field values are not checked, so malformed descriptors can be
 * built too.
 */
#include "ConfigurationBuilder.h"

ConfigurationBuilder& ConfigurationBuilder::Raw(std::initializer_list<std::uint8_t> bytes) {
  body_.insert(body_.end(), bytes);
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Raw(const Bytes& bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Interface(std::uint8_t number, std::uint8_t alternate,
                                                      std::uint8_t endpoints, std::uint8_t cls,
                                                      std::uint8_t subclass, std::uint8_t protocol) {
  // Only alternate 0 can raise the count, which is the highest number plus one: adding interface 3
  // alone reports 4 interfaces.
  if (alternate == 0 && number + 1 > interfaces_) interfaces_ = static_cast<std::uint8_t>(number + 1);
  return Raw({9, 4, number, alternate, endpoints, cls, subclass, protocol, 0});
}

// The packet size goes out low byte first: 512 (0x0200) becomes 0x00, 0x02.
ConfigurationBuilder& ConfigurationBuilder::Endpoint(std::uint8_t address, std::uint8_t attributes,
                                                     std::uint16_t maxPacket, std::uint8_t interval) {
  return Raw({7, 5, address, attributes, static_cast<std::uint8_t>(maxPacket & 0xFF),
              static_cast<std::uint8_t>(maxPacket >> 8), interval});
}

ConfigurationBuilder& ConfigurationBuilder::Uac2General(std::uint8_t terminalLink, std::uint8_t channels) {
  return Raw({16, 0x24, 0x01, terminalLink, 0, 0x01, 0x01, 0, 0, 0, channels, 0, 0, 0, 0, 0});
}

ConfigurationBuilder& ConfigurationBuilder::Uac2Format(std::uint8_t subslot, std::uint8_t bits) {
  return Raw({6, 0x24, 0x02, 0x01, subslot, bits});
}

ConfigurationBuilder& ConfigurationBuilder::Uac1General(std::uint8_t terminalLink, std::uint8_t delay,
                                                        std::uint16_t formatTag) {
  return Raw({7, 0x24, 0x01, terminalLink, delay, static_cast<std::uint8_t>(formatTag & 0xFF),
              static_cast<std::uint8_t>(formatTag >> 8)});
}

ConfigurationBuilder& ConfigurationBuilder::Uac1Format(std::uint8_t channels, std::uint8_t subframe,
                                                       std::uint8_t bits, std::initializer_list<std::uint32_t> rates) {
  // No rates listed: a continuous range (count 0) from 8000 to 48000 Hz.
  static constexpr std::uint32_t kRange[] = {8000, 48000};
  const std::uint8_t count = static_cast<std::uint8_t>(rates.size());
  const std::uint32_t* first = rates.size() != 0 ? rates.begin() : kRange;
  const std::size_t n = rates.size() != 0 ? rates.size() : 2;
  // The length byte holds at most 82 rates (8 + 3 * 82 = 254). The default range has length 14, as
  // its two bounds follow although the count says 0.
  Bytes d{static_cast<std::uint8_t>(8 + 3 * n), 0x24, 0x02, 0x01, channels, subframe, bits, count};
  d.reserve(8 + 3 * n);
  for (const std::uint32_t* p = first; p != first + n; ++p) {
    // Three bytes per rate, low byte first: 44100 (0xAC44) becomes 0x44, 0xAC, 0x00.
    const std::uint32_t r = *p;
    d.push_back(static_cast<std::uint8_t>(r));
    d.push_back(static_cast<std::uint8_t>(r >> 8));
    d.push_back(static_cast<std::uint8_t>(r >> 16));
  }
  return Raw(d);
}

ConfigurationBuilder& ConfigurationBuilder::ClassEndpoint() { return Raw({8, 0x25, 0x01, 0, 0, 0, 0, 0}); }

ConfigurationBuilder& ConfigurationBuilder::AcHeader(std::uint16_t totalLength) {
  // SIZE_MAX tells Build to leave the given length alone, right or wrong. Only one position is
  // remembered, so a later header replaces it.
  acHeaderAt_ = totalLength == 0 ? body_.size() : SIZE_MAX;
  return Raw({9, 0x24, 0x01, 0x00, 0x02, 0x0A, static_cast<std::uint8_t>(totalLength & 0xFF),
              static_cast<std::uint8_t>(totalLength >> 8), 0});
}

ConfigurationBuilder& ConfigurationBuilder::ClockSource(std::uint8_t id, std::uint8_t attributes) {
  return Raw({8, 0x24, 0x0A, id, attributes, 0x07, 0, 0});
}

// The single input is fixed to entity 0x29, the clock source that Controller() adds.
ConfigurationBuilder& ConfigurationBuilder::ClockSelector(std::uint8_t id) {
  return Raw({8, 0x24, 0x0B, id, 1, 0x29, 0x03, 0});
}

ConfigurationBuilder::Bytes ConfigurationBuilder::Build(int totalLength) const {
  // Patching a copy keeps the builder reusable: more pieces can be added and Build called again.
  Bytes body = body_;
  if (acHeaderAt_ != SIZE_MAX) {
    // wTotalLength of the header: the class-specific descriptors up to the next interface.
    std::size_t end = acHeaderAt_;
    while (end < body.size() && body[end] >= 2 && body[end + 1] != 4) end += body[end];
    // For Controller() the header (9) and the clock source (8) give 17. A length byte below 2 also
    // ends the walk, which could otherwise stand still.
    const std::size_t length = end - acHeaderAt_;
    body[acHeaderAt_ + 6] = static_cast<std::uint8_t>(length);
    body[acHeaderAt_ + 7] = static_cast<std::uint8_t>(length >> 8);
  }
  // A given total changes only the field, never the bytes that follow. Controller() has a body of
  // 183 bytes, so its default total is 192.
  const std::size_t total = totalLength < 0 ? body.size() + 9 : static_cast<std::size_t>(totalLength);
  Bytes out;
  out.reserve(9 + body.size());
  for (std::uint8_t b : {std::uint8_t{9}, std::uint8_t{2}, static_cast<std::uint8_t>(total & 0xFF),
                         static_cast<std::uint8_t>(total >> 8), interfaces_, std::uint8_t{1}, std::uint8_t{0},
                         std::uint8_t{0x80}, std::uint8_t{250}}) {
    out.push_back(b);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The packet sizes hold 8 audio frames each: 4 channels * 4 bytes * 8 = 128, and 6 * 4 * 8 = 192.
ConfigurationBuilder ConfigurationBuilder::Controller() {
  ConfigurationBuilder b;
  b.Interface(0, 0, 0, 1, 1, 0x20).AcHeader().ClockSource(0x29, 0x03);
  b.Interface(1, 0, 0, 1, 2, 0x20);
  b.Interface(1, 1, 2, 1, 2, 0x20).Uac2General(0x01, 4).Uac2Format(4, 24);
  b.Endpoint(0x01, 0x05, 128).ClassEndpoint().Endpoint(0x81, 0x11, 4, 4);
  b.Interface(2, 0, 0, 1, 2, 0x20);
  b.Interface(2, 1, 1, 1, 2, 0x20).Uac2General(0x02, 6).Uac2Format(4, 24);
  b.Endpoint(0x82, 0x05, 192).ClassEndpoint();
  b.Interface(3, 0, 2, 1, 3, 0).Raw({7, 0x24, 0x01, 0x00, 0x01, 7, 0});
  b.Endpoint(0x03, 0x02, 512, 0).Raw({5, 0x25, 0x01, 1, 1});
  b.Endpoint(0x83, 0x02, 512, 0).Raw({5, 0x25, 0x01, 1, 3});
  return b;
}
