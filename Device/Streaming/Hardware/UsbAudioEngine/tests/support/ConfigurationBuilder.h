// Builds configuration descriptors byte by byte for the descriptor tests and
// the fuzz seeds: the controller's audio function by default, with each piece
// replaceable so that a test changes exactly the field it is about.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

class ConfigurationBuilder {
 public:
  using Bytes = std::vector<std::uint8_t>;

  ConfigurationBuilder& Raw(std::initializer_list<std::uint8_t> bytes);
  ConfigurationBuilder& Raw(const Bytes& bytes);
  ConfigurationBuilder& Interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints,
                                  std::uint8_t cls, std::uint8_t subclass, std::uint8_t protocol = 0);
  ConfigurationBuilder& Endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket,
                                 std::uint8_t interval = 1);
  // UAC2 audio-streaming general (16 bytes) and format type I (6 bytes).
  ConfigurationBuilder& Uac2General(std::uint8_t terminalLink, std::uint8_t channels);
  ConfigurationBuilder& Uac2Format(std::uint8_t subslot, std::uint8_t bits);
  // UAC1 general (7 bytes) and format type I with its rates (none = continuous 8000-48000).
  ConfigurationBuilder& Uac1General(std::uint8_t terminalLink, std::uint8_t delay, std::uint16_t formatTag);
  ConfigurationBuilder& Uac1Format(std::uint8_t channels, std::uint8_t subframe, std::uint8_t bits,
                                   std::initializer_list<std::uint32_t> rates);
  ConfigurationBuilder& ClassEndpoint();
  // Audio-control header with the given wTotalLength (0 = up to the next interface) and clock entities.
  ConfigurationBuilder& AcHeader(std::uint16_t totalLength = 0);
  ConfigurationBuilder& ClockSource(std::uint8_t id, std::uint8_t attributes);
  ConfigurationBuilder& ClockSelector(std::uint8_t id);

  // The configuration header is put in front; wTotalLength covers everything
  // unless totalLength is given.
  Bytes Build(int totalLength = -1) const;

  // The controller's audio function: AC (clock source 0x29, internal
  // programmable), interface 1 OUT 4 channels with a feedback endpoint,
  // interface 2 IN 6 channels, interface 3 MIDI with two bulk endpoints.
  static ConfigurationBuilder Controller();

 private:
  Bytes body_;
  std::size_t acHeaderAt_ = SIZE_MAX;
  std::uint8_t interfaces_ = 0;
};
