/*
 * Sends one line through the serial port natives to a thread on the other end of a pseudo-terminal
 * and expects it back in upper case. The thread gathers the incoming bytes, answers once and ends.
 * It works on the master side, while the natives open the port by its path.
 */
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "demo.h"
#include "jvm_host.h"
#include "terminal.h"

// A loopback peer on a pseudo-terminal at /dev/ttyDEMO0: it answers every line
// it receives with the line in upper case.
bool demo_serial(JNIEnv *env, jclass native) {
  demo_section("serial port /dev/ttyDEMO0 at 115200 8N1");
  terminal::Pty pty = terminal::place_pty("/dev/ttyDEMO0");
  std::thread peer([&] {
    const auto got = terminal::read_until_quiet(pty.master, 300, 3000);
    std::string reply(got.begin(), got.end());
    // toupper is defined only for EOF and unsigned char values, so a negative char must be
    // converted first.
    for (char &c : reply) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    terminal::write_all(pty.master, reply.data(), reply.size());
  });

  jstring path = env->NewStringUTF("/dev/ttyDEMO0");
  jobject port =
      demo_object(env, native, "nativeSerialPortOpen", path, 115200, 8, 1, jchar('N'), jchar('N'));
  bool ok = port != nullptr;
  if (ok) {
    const std::string text = "hello from the terminal\n";
    jbyteArray out = terminal::new_byte_array(env, std::vector<uint8_t>(text.begin(), text.end()));
    const jint sent =
        demo_int(env, native, "nativeSerialPortWrite", port, out, static_cast<jint>(text.size()));
    printf("sent %d bytes: %s", sent, text.c_str());
    jbyteArray in = env->NewByteArray(64);
    std::string answer;
    // The answer may arrive in pieces: reads of 10 and 14 bytes complete the 24 expected. The
    // limit of 20 reads ends the loop when the peer stays silent.
    for (int i = 0; i < 20 && answer.size() < text.size(); ++i) {
      const jint n = demo_int(env, native, "nativeSerialPortRead", port, in, 64);
      if (n > 0) {
        const auto bytes = terminal::byte_array(env, in);
        answer.append(bytes.begin(), bytes.begin() + n);
      }
    }
    printf("peer answered %zu bytes: %s", answer.size(), answer.c_str());
    demo_void(env, native, "nativeSerialPortClose", port);
    ok = answer == "HELLO FROM THE TERMINAL\n";
  }
  // The join is needed even when the open failed: destroying a joinable thread ends the process.
  // It also comes before close_pty because the thread uses pty.master.
  peer.join();
  terminal::close_pty(&pty);
  terminal::remove_path("/dev/ttyDEMO0");
  return ok;
}
