/*
 * Finds a simulated card reader among several serial ports and runs one SELECT on each of its two
 * cards. The ports and both cards are set up before nativeSamInit searches for the reader. Each
 * slot then goes through detect, open, exchange and close, and the simulation stops only after
 * nativeSamDeinit. The checks compare the protocol and status bytes with what the cards were
 * given.
 */
#include <stdio.h>

#include <string>
#include <vector>

#include "demo.h"
#include "jvm_host.h"
#include "terminal.h"
#include "sam_sim.h"

// The card reader's ports (one at a time: see sam_sim.h).
static sam_sim::Ports sam_ports;

namespace {

// Stops at the end of the vector, so a count that is too large prints fewer bytes and reads
// nothing beyond. Each byte takes two digits and a space, which with the terminator fills the four
// chars of h.
std::string hex(const std::vector<uint8_t> &bytes, size_t from, size_t count) {
  std::string s;
  char h[4];
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) {
    snprintf(h, sizeof h, "%02X ", bytes[i]);
    s += h;
  }
  return s;
}

}  // namespace

// The contact card reader on /dev/ttyS3, behind a silent port and a receipt
// printer that answers the model query with its own model; a T=1 payment
// card in slot 1 and a T=0 SAM in slot 2.
bool demo_sam(JNIEnv *env, jclass native) {
  demo_section("contact card reader on /dev/ttyS0../dev/ttyS9");
  // Ports that are not set below keep the default setup of PortSetup.
  std::vector<sam_sim::PortSetup> ports(sam_sim::kPorts);
  ports[0].kind = sam_sim::Kind::kSilent;
  ports[1].kind = sam_sim::Kind::kOtherModel;
  ports[1].model = "PX80-RCPT";
  ports[3].kind = sam_sim::Kind::kReader;
  ports[3].model = "FH19CR-S2";
  sam_ports.start(sam_sim::Config{ports});

  const std::vector<uint8_t> fci = {0x6F, 0x1A, 0x84, 0x07, 0xA0, 0x00, 0x00, 0x09, 0x99, 0x01,
                                    0x01, 0xA5, 0x0F, 0x50, 0x0A, 'Q',  'M',  ' ',  'P',  'A',
                                    'Y',  ' ',  'A',  'P',  'P', 0x87, 0x01, 0x01, 0x90, 0x00};
  sam_sim::Card payment;
  payment.present = true;
  payment.atr = {0x3B, 0xE9, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 'Q',
                 'M',  '-',  'P',  'A',  'Y',  '-',  '0',  '1',  0xB7};
  payment.responses = {fci};
  sam_sim::Card sam;
  sam.present = true;
  sam.presence_status = 0x02;
  sam.atr = {0x3B, 0x68, 0x00, 0x00, 'Q', 'M', 'S', 'A', 'M', '0', '0', '1'};
  sam.responses = {{0x6A, 0x82}};
  sam_ports.set_card(1, payment);  // Java slot 1
  sam_ports.set_card(0, sam);      // Java slot 2

  const jint found = demo_int(env, native, "nativeSamInit");
  printf("nativeSamInit: %d%s\n", found, found == 0 ? " (reader found)" : "");
  bool ok = found == 0;
  // SELECT of the payment application
  const std::vector<uint8_t> select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                       0x00, 0x09, 0x99, 0x01, 0x01, 0x00};
  // Ends at the first slot that fails, and does not run at all when no reader was found. That is
  // why ok can be overwritten in the body without losing an earlier failure.
  for (int slot = 1; ok && slot <= 2; ++slot) {
    const jint present = demo_int(env, native, "nativeSamCardDetect", slot);
    printf("slot %d: detect %d\n", slot, present);
    jbyteArray atr = env->NewByteArray(64);
    const jint protocol = demo_int(env, native, "nativeSamCardOpen", slot, 0, atr);
    const auto a = terminal::byte_array(env, atr);
    // The array starts with the ATR length, high byte first, and the ATR follows from index 2. For
    // the 18-byte ATR of the payment card the two bytes are 0x00 0x12.
    const size_t len = static_cast<size_t>(a[0]) << 8 | a[1];
    printf("slot %d: open %d (T=%d), ATR %zu bytes: %s\n", slot, protocol, protocol, len,
           hex(a, 2, len).c_str());
    jbyteArray apdu = terminal::new_byte_array(env, select);
    jbyteArray resp = env->NewByteArray(256);
    const jint n = demo_int(env, native, "nativeSamCardExchange", slot, apdu,
                            static_cast<jint>(select.size()), resp, 256, 0);
    const auto r = terminal::byte_array(env, resp);
    printf("slot %d: SELECT %s-> %d bytes: %s\n", slot, hex(select, 0, select.size()).c_str(), n,
           n > 0 ? hex(r, 0, static_cast<size_t>(n)).c_str() : "");
    demo_void(env, native, "nativeSamCardClose", slot);
    const bool expected_protocol = slot == 1 ? protocol == 1 : protocol == 0;
    // n >= 2 is tested before r is indexed, which keeps n - 2 from going negative. The payment
    // answer of 30 bytes ends in 0x90 0x00, so 0x90 is at index 28; the SAM answers with just 0x6A
    // 0x82, so 0x6A is at index 0.
    ok = present > 0 && expected_protocol && n >= 2 &&
         (slot == 1 ? r[static_cast<size_t>(n) - 2] == 0x90 : r[0] == 0x6A);
    env->DeleteLocalRef(atr);
    env->DeleteLocalRef(apdu);
    env->DeleteLocalRef(resp);
  }
  demo_void(env, native, "nativeSamDeinit");
  sam_ports.stop();
  return ok;
}
