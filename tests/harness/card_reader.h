// The contact card reader the suites meet when they need a healthy one: the
// simulated two-slot reader on /dev/ttyS0 with a card (ATR 3B 00) in reader
// slot 1 (Java slot 1) and, with both_slots, in reader slot 0 too; an APDU
// is answered with `response`. For the folders that link sam_sim.
#pragma once

#include <stdint.h>

#include <vector>

#include "sam_sim.h"

// The card reader's ports, one for the program (one at a time: see sam_sim.h).
inline sam_sim::Ports sam_ports;

namespace th {

inline void start_card_reader(bool both_slots = false,
                              const std::vector<uint8_t> &response = {0x90, 0x00}) {
  sam_sim::PortSetup reader;
  reader.kind = sam_sim::Kind::kReader;
  sam_ports.start(sam_sim::Config{{reader}});
  sam_sim::Card card;
  card.present = true;
  card.atr = {0x3B, 0x00};
  card.fallback = response;
  if (both_slots) sam_ports.set_card(0, card);
  sam_ports.set_card(1, card);
}

}  // namespace th
